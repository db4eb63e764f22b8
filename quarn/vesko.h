// The tracking-server protocol: init, login, positions or keep-alives every interval,
// answers to the server's requests, and (optionally) keeping position messages until
// the server acknowledges them.
//
// Observes the position readers (`nmea`) and the connection (`quarnmsg`); a 1-second
// timer drives everything else. Owns the connection to the server.
#pragma once

#include "nmea.h"
#include "retransmit_store.h"
#include "tcp_connection.h"

#include <memory>
#include <string>

// What the protocol and its connection are made with.
struct vesko_settings {
    std::string username, password;
    int interval = 10;     // seconds between reports; the server may change it
    bool retransmit = false;
    std::string coordinates = "WGS84 microdegrees";
    int retry = 5;         // seconds between connection attempts
};

class vesko : public observer {
public:
    enum { IDLE = 0, INIT_SENT = 1, LOGIN_SENT = 2, LOGGED_IN = 3 };

    vesko(const std::string &host, int port, const std::string &source_address, int source_port,
          vesko_settings settings = {});
    ~vesko() override;
    vesko(const vesko &) = delete;
    vesko &operator=(const vesko &) = delete;

    void set_id(const std::string &id); // builds and sends the init message
    void update(message &m) override;
    void tick();                        // the 1-second timer
    void login();                       // throws "Login: Not initialized" without an id

    int state() const { return state_; }
    int interval() const { return settings_.interval; }
    int air_sequence() const { return air_sequence_; }
    bool immediate() const { return immediate_; }
    bool has_position() const { return latest_ != nullptr; }
    const retransmit_store &store() const { return store_; }
    tcp_connection &connection() { return connection_; }
    const std::string &init_text() const { return init_; }

private:
    void process(const std::string &text);
    void report_position();
    void send_or_log(const std::string &text); // timer and start-up: failures are logged
    static void on_timer(void *, void *self);
    static void on_state(int state, const char *name, void *self);

    vesko_settings settings_;
    int air_sequence_ = 1;
    int ticks_ = 0;
    bool immediate_ = false;
    std::string id_;
    unsigned int timer_ = 0;
    std::unique_ptr<nmea> latest_;
    retransmit_store store_;
    tcp_connection connection_;
    std::string received_;
    int state_ = IDLE;
    std::string init_;
    int init_resends_ = 0;
};
