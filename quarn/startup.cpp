/*
 * Runs the daemon: parses options, claims the PID file and loads the configuration. It then builds
 * the position listener and the protocol for the first target, and hands control to the event loop
 * until it returns.
 */
#include "startup.h"

#include "config.h"
#include "gprmc.h"
#include "log.h"
#include "pidfile.h"
#include "vesko.h"

#include <usl_daemon.h>

#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <memory>

int quarn_main(int argc, char *argv[])
{
    // A server that vanishes mid-write must cost a reconnect, never the process.
    signal(SIGPIPE, SIG_IGN);

    config cfg;
    // Usage and dump print and exit with status 0 before anything is opened or claimed.
    switch (cfg.parse_args(argc, argv)) {
    case config::action::usage:
        cfg.print_usage();
        return 0;
    case config::action::dump:
        cfg.print_dump();
        return 0;
    case config::action::run:
        break;
    }
    openlog(cfg.myself.c_str(), LOG_PID, LOG_DAEMON);

    pidfile pid(cfg.pid_file_path(), {.newline = false, .own_unwritten = true});
    // A nonzero result is the PID of a running instance; this one exits with status 0.
    if (const pid_t other = pid.claim()) {
        qlog(LOG_INFO, "QUARN daemon already running with pid %d\n", static_cast<int>(other));
        return 0;
    }

    try {
        cfg.load();
    } catch (const std::exception &e) {
        qlog(LOG_ERR, "%s\n", e.what());
        std::fprintf(stderr, "%s: %s\n", cfg.myself.c_str(), e.what());
        return 1;
    }
    // An empty target set exits with status 1, like a load failure, since there is no server to
    // report to.
    if (cfg.targets.empty()) {
        qlog(LOG_ERR, "No target configured in %s\n", cfg.config_file.c_str());
        std::fprintf(stderr, "%s: no target configured in %s\n", cfg.myself.c_str(), cfg.config_file.c_str());
        return 1;
    }

    auto listener = std::make_unique<gprmc>(cfg.listen_address, cfg.listen_port);
    listener->create_listener();

    // Only the first configured target is used.
    const auto target = *cfg.targets.begin();
    auto protocol = std::make_unique<vesko>(target.first, target.second, cfg.source_address, cfg.source_port,
                                            vesko_settings{cfg.username, cfg.password, cfg.interval, cfg.retransmit,
                                                           cfg.coordinates, cfg.retry});
    // Positions produced by the listener's readers reach the protocol as observer updates.
    listener->set_reader_observer(protocol.get());
    protocol->set_id(cfg.id);

    qlog(LOG_INFO, "QUARN starting eventloop");
    usl_daemon::instance().eventloop();
    qlog(LOG_INFO, "QUARN daemon terminating");

    protocol.reset();
    listener.reset();
    return 0;
}
