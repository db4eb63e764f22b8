// quarn from start to exit: options, PID file, configuration, the position listener,
// the protocol object with its connection, then the event loop until SIGHUP.
#pragma once

int quarn_main(int argc, char *argv[]); // the process exit status
