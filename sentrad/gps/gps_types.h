// Records of the GPS service: outputs (targets, servers, clients), GPTXT settings,
// dead-reckoning options and the service itself.
#pragma once

#include "config/action.h"
#include "runtime/child.h"
#include "ubx/ubx_types.h"

#include <netinet/in.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct gps_service;
struct gps_ingest;
struct sentrad_context;
struct gps_class;

// Output flag bits.
enum : unsigned {
    GPS_TARGET_INIT_SENT = 0x01, // TCP: tcp_init_str sent on this connection
    GPS_TARGET_MARK = 0x02,      // seen in the configuration being read
    GPS_TARGET_CLIENT = 0x04,    // accepted client of a TCP server
    GPS_TARGET_ROOTWARN = 0x08,  // file: root-partition warnings logged
    GPS_TARGET_UDP = 0x10,
    GPS_TARGET_TCP = 0x20,
    GPS_TARGET_SERIAL = 0x40,
    GPS_TARGET_FILE = 0x80,
    GPS_TARGET_TO_RECEIVER = 0x100, // data read from the output goes to the receiver
    GPS_TARGET_CONTROL = 0x200,     // data read may carry TSCTL:/SHELL: lines
    GPS_TARGET_KINDS = 0xF0,
};

// Connection state of a TCP target; the numbers stay fixed. An accepted client is marked
// GPS_TCP_CREATED: the server side writes to it, not the target's machine.
enum gps_tcp_state : int {
    GPS_TCP_CLOSED = 0,
    GPS_TCP_CREATED = 1,     // socket made
    GPS_TCP_NONBLOCKING = 2, // made non-blocking
    GPS_TCP_CONNECTING = 3,  // connect() under way
    GPS_TCP_CONNECTED = 4,   // the only state that sends
    GPS_TCP_CLOSING = 5,     // the next message closes it
};

// One output, server or accepted client.
struct gps_target {
    unsigned flags = 0;
    int fd = 0;               // > 0 open, 0 closed (reopen pending), -1 failed
    gps_tcp_state state = GPS_TCP_CLOSED;
    int control_pipe[2] = {0, 0};
    int last_failure = 0;     // seconds of the last failed or closed TCP connection
    sockaddr_in remote{};     // UDP/TCP peer (or the client's peer)
    int speed = 0;            // serial: line speed
    long limit = 0;           // file: size limit in bytes
    int count = 0;            // file: rotated files kept
    std::string path;         // serial device or file path
    std::optional<std::string> command; // file: compression of a rotated file
    sockaddr_in local{};      // bound address
    std::optional<std::string> identifier; // filter chain
    gps_service *parent = nullptr;
    std::string pending;          // client: whole messages its socket has not taken yet
    std::size_t pending_sent = 0; // bytes of them already sent
    unsigned pending_since = 0;   // loop tick of the last byte the full socket took
    bool refusing = false;        // server: full of clients, refusal already logged

    unsigned kind() const { return flags & GPS_TARGET_KINDS; }
};

// GPTXT file: the latest sentence of every kind for local readers.
struct gptxt_entry {
    std::string key, sentence;
    int stored = 0;
};
struct gptxt_settings {
    int last_add = 0, last_write = 0;
    std::optional<std::string> path; // gptxt_file
    int writeout = 0;                // seconds; <= 0 disables
    int clean = 0;                   // seconds
    std::list<gptxt_entry> entries;  // newest first
};

// Fix health: RMC sentences counted in rounds of 10.
struct gps_health {
    int rmc = 0;           // RMC sentences in this round
    int with_position = 0; // of them with a latitude
    int failures = 0;      // consecutive rounds with a fix that came and went
};

// Dead-reckoning health-check options.
struct ekf_options {
    int bufsize = 0;
    int minpulses = 0;
    std::vector<int> ticks;  // ring of ESF tick counts per EKF period, -1 invalid
    std::vector<int> pulses; // ring of EKF pulse counts per period, -1 invalid
    int index = 0;
    bool drop_armed = false;
    int hyster_high = 0, hyster_low = 0;
    int counter_high = 0, counter_low = 0;
    unsigned restart_level = 0;
};

struct gps_service {
    child_owner owner; // first: the gpsd child; also the owner of in-band command children
    sentrad_context *parent = nullptr; // set by the configuration reader
    int fd = -1;       // receiver; > 0 while reading
    bool start = false;
    int bufsize = 0;
    long queue_limit = 0; // gps_queue_limit: bytes the message queue may hold; <= 0 default
    gpio_action_list gptxt_items; // periodic GPTXT items, N = interval in seconds
    int sync_pipe[2] = {-1, -1};
    std::string device;
    int gpio_on = 0;
    int baudrate = 0;
    bool run_gpsd = false;
    int gpsd_port = 0;
    int gpsd_debug = 0;
    gps_ingest *ingest = nullptr;
    gps_class *classes = nullptr;
    std::list<gps_target> targets; // newest first; addresses stay valid
    std::list<gps_target> servers;
    int tcp_retry = 0;             // seconds between two TCP connection attempts
    bool reopen_scheduled = false;
    bool outputs_started = false;  // the set-up opened the outputs; re-reads reopen them
    std::optional<std::string> tcp_init_str;
    std::unique_ptr<gptxt_settings> gptxt; // allocated once at start-up, survives re-reads
    std::optional<std::string> assist_now;
    bool dr_invert_direction = false;
    ekf_options ekf;
    bool odometer = false; // a filter rule uses distances
    ubx_state ubx;         // UBX engine
    gps_health health;
};
