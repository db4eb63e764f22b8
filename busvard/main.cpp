// busvard: vehicle values from a CAN adapter on a serial line into sentrad's GPS stream.
#include "adapters.h"
#include "ccontrol.h"
#include "config.h"
#include "copier.h"
#include "detection.h"
#include "logger.h"
#include "options.h"
#include "pidfile.h"
#include "usl_daemon.h"

#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace canbus;

namespace {

std::string base_name(const char *path)
{
    // A null path gives "busvard"; "/usr/sbin/busvard" gives "busvard"; a name without a slash is
    // returned whole.
    const std::string p = path ? path : "busvard";
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The source, by configuration or by probing the port until an adapter answers.
std::unique_ptr<serial> set_up_source(config &cfg)
{
    // Probes until an adapter answers, with a fresh detection each round. Every round after the
    // first waits 10 s first, so a port with nothing on it keeps the program here.
    for (bool first = true; cfg.source_type == "auto" || cfg.source_type == "unknown"; first = false) {
        if (!first)
            sleep(10);
        detection probe;
        cfg.source_type = probe.detect(cfg.serial_device, cfg.baud_rate);
    }
    std::unique_ptr<serial> source = make_adapter(cfg.source_type, cfg.messages);
    // The probe is destroyed by now; the chosen adapter opens the port anew and registers it with
    // the event loop.
    source->set_device(cfg.serial_device);
    source->set_baud_rate(cfg.baud_rate);
    source->open_port();
    source->watch();
    return source;
}

} // namespace

int main(int argc, char **argv)
{
    // A peer that vanishes must never end the bridge; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Line-buffered stdout, so log lines show up at once even when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    config cfg;
    cfg.program = base_name(argc > 0 ? argv[0] : nullptr);
    // A false result shows the usage text and ends with status 0.
    if (!parse_options(cfg, argc, argv)) {
        usage(std::cout, cfg.program);
        return 0;
    }

    // Static: a std::exit() further down removes the file as a return from main does.
    static pidfile lock(cfg.lock_path(), {.newline = true, .own_unwritten = false});
    if (const pid_t other = lock.claim()) {
        std::cerr << "Lockfile exists (pid = " << other << "), exiting" << std::endl;
        return 0;
    }
    openlog(cfg.program.c_str(), LOG_PID, LOG_DAEMON);

    try {
        cfg.load();
    } catch (const std::exception &e) {
        std::cerr << "Config failed: " << e.what() << std::endl;
        return 1;
    }
    // A configuration that says not to start ends quietly with status 0.
    if (!cfg.start)
        return 0;
    if (cfg.dump_only) {
        cfg.dump(std::cerr);
        return 0;
    }

    std::unique_ptr<serial> source;
    try {
        source = set_up_source(cfg);
    } catch (const std::exception &e) {
        std::cerr << "Source setup failed: " << e.what() << std::endl;
        return 0;
    }

    std::vector<std::unique_ptr<ccontrol>> outputs;
    // An output whose open() throws is reported and skipped; the remaining outputs still
    // subscribe.
    for (const auto &[name, tmpl] : cfg.formats) {
        auto output = std::make_unique<ccontrol>(name, tmpl, ccontrol::admin_socket, cfg.messages);
        try {
            output->open();
        } catch (const std::exception &e) {
            std::cerr << "NMEA setup failed for " << name << ":" << e.what() << std::endl;
            continue;
        }
        output->subscribe(*source);
        outputs.push_back(std::move(output));
    }

    std::vector<std::unique_ptr<copier>> copiers;
    // Each copier takes its remote and protocol from the remote pair, and a local setting only
    // when that is non-empty. A copier whose setup throws is skipped.
    for (const auto &[remote, local] : cfg.copiers) {
        try {
            auto c = std::make_unique<copier>();
            c->remote(remote.first);
            c->protocol(remote.second);
            if (!local.second.empty())
                c->local(local.second);
            c->subscribe(*source);
            copiers.push_back(std::move(c));
        } catch (const std::exception &e) {
            std::cerr << "Copier setup failed for " << "(" << remote.second << "," << remote.first
                      << "): " << e.what() << std::endl;
        }
    }

    std::unique_ptr<logger> console;
    if (cfg.logging) {
        console = std::make_unique<logger>();
        console->subscribe(*source);
    }

    // One-message mode feeds a fixed frame through the adapter's parser, so every subscriber sees
    // it, and then exits without polling.
    if (cfg.one_message) {
        source->test_message();
        return 0;
    }
    source->start_polling();
    // Runs until the event loop returns. The locals then go in reverse order: the logger, copiers
    // and outputs before the source they subscribed to.
    usl_daemon::instance().eventloop();
    syslog(LOG_INFO, "canbus: terminating");
    return 0;
}
