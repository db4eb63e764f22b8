/*
 * Entry point only: passes the arguments to quarn_main and returns its result.
 */
#include "startup.h"

int main(int argc, char *argv[]) { return quarn_main(argc, argv); }
