/*
 * Defines the daemon's process-wide state declared in context.h, with its starting values.
 */
#include "runtime/context.h"

bool sentrad_running = false;
bool sentrad_terminating = false;
std::string sentrad_config_path = "/etc/tessaro.conf";
sentrad_context *sentrad_ctx = nullptr;
int sentrad_sms_fd = -1;
std::string sentrad_program_name = "sentrad";
