/*
 * Runs the client protocol over one tcp_connection. set_id sends the init, an IA0 answer triggers
 * login, and LA0 sets LOGGED_IN. A CLOSED or CLOSING report drops the state back to INIT_SENT. The
 * 1-second timer resends init or login while unanswered and, every interval seconds, sends the
 * latest fix or a keep-alive.
 */
#include "vesko.h"

#include "clock.h"
#include "frames.h"
#include "log.h"
#include "nonce.h"
#include "position.h"
#include "quarnmsg.h"
#include "request.h"
#include "uuid.h"

#include <strtools.h>
#include <usl_daemon.h>

#include <syslog.h>

#include <stdexcept>
#include <vector>

vesko::vesko(const std::string &host, int port, const std::string &source_address, int source_port,
             vesko_settings settings)
    : settings_(std::move(settings)), connection_(host, port, source_address, source_port, settings_.retry)
{
    connection_.attach(this);
    connection_.set_state_callback(&vesko::on_state, this);
    timer_ = usl_daemon::instance().create_timer(1, 1, &vesko::on_timer, nullptr, this);
}

vesko::~vesko()
{
    usl_daemon::instance().delete_timer(timer_);
    connection_.detach(this);
    connection_.set_state_callback(nullptr, nullptr);
}

void vesko::send_or_log(const std::string &text)
{
    try {
        connection_.send(text);
    } catch (const std::exception &e) {
        qlog(LOG_ERR, "Sending messages failed: %s\n", e.what());
    }
}

void vesko::set_id(const std::string &id)
{
    id_ = id;
    init_ = init_message(id_);
    state_ = INIT_SENT;
    init_resends_ = 0;
    send_or_log(init_);
}

void vesko::login()
{
    const vesko_settings &c = settings_;
    // The log tells which one is missing; a set password itself never goes to the log.
    if (c.username.empty() || c.password.empty())
        qlog(LOG_WARNING, "No username ('%s') or password('%s')\n", c.username.c_str(),
             c.password.empty() ? "" : "***");
    if (id_.empty())
        throw std::runtime_error("Login: Not initialized");
    const std::string text = login_message(id_, c.username, c.password, make_nonce());
    // The state changes before the send, so if it throws the timer still retries the login.
    state_ = LOGIN_SENT;
    init_resends_ = 0;
    connection_.send(text);
}

void vesko::on_timer(void *, void *self) { static_cast<vesko *>(self)->tick(); }

void vesko::on_state(int state, const char *, void *self)
{
    // init_resends_ is not reset here, so once three resends are used, tick only re-drives the
    // init while the link is down.
    if (state == tcp_connection::CLOSED || state == tcp_connection::CLOSING)
        static_cast<vesko *>(self)->state_ = INIT_SENT;
}

void vesko::tick()
{
    ++ticks_;
    // Example: interval 10 returns on ticks 1 to 9 and acts on the tenth; a server position
    // request skips the wait.
    if (ticks_ < settings_.interval && !immediate_)
        return;
    ticks_ = 0;

    if (state_ == INIT_SENT) {
        if (init_resends_ < 3) {
            qlog(LOG_INFO, "Resending init string\n");
            ++init_resends_;
            if (!init_.empty())
                send_or_log(init_);
        } else if (!init_.empty() && connection_.state() != tcp_connection::CONNECTED) {
            // The resends are used up but the link is down: keep reconnecting, or a
            // server that stays away a little longer would lose this client for good.
            // The init waits in the pending queue (once) and goes out on connect.
            send_or_log(connection_.queued(init_) ? std::string() : init_);
        }
    } else if (state_ == LOGIN_SENT) {
        qlog(LOG_INFO, "Resending login\n");
        try {
            login();
        } catch (const std::exception &e) {
            qlog(LOG_ERR, "Sending messages failed: %s\n", e.what());
        }
    }

    if (latest_) {
        report_position();
    } else if (!immediate_ && state_ == LOGGED_IN) {
        send_or_log(keepalive_message());
    }
}

void vesko::report_position()
{
    const vesko_settings &c = settings_;
    const position_values v = position_from(*latest_, c.coordinates);
    // The last field is 0 for a requested report and 1 for a periodic one.
    const std::string record = position_record(id_, quarn_now().tv_sec, v, immediate_ ? 0 : 1);
    latest_.reset();
    const std::string air = air_message(air_sequence_, record);
    // The sequence runs 1 to 255, then 256 wraps to 0.
    if (++air_sequence_ > 255)
        air_sequence_ %= 256;
    const std::string uuid = new_uuid();
    const std::string ms = ms_message(uuid, air);
    // Stored before the login check, so a fix made while logged out is kept, and the smallest UUID
    // is resent after login.
    if (c.retransmit)
        store_.insert(uuid, ms);
    if (state_ == LOGGED_IN)
        send_or_log(ms);
    immediate_ = false;
}

void vesko::update(message &m)
{
    // The concrete message type decides: a fix is copied for the next report, replacing any older
    // one.
    if (auto *fix = dynamic_cast<nmea *>(&m)) {
        try {
            latest_ = std::make_unique<nmea>(*fix);
        } catch (const std::exception &e) {
            qlog(LOG_ERR, "Saving position data failed: %s", e.what());
        }
        return;
    }
    if (auto *text = dynamic_cast<quarnmsg *>(&m)) {
        received_ = text->data();
        try {
            // A refusal from the server throws; it is logged, and the connection is left as it is.
            process(received_);
        } catch (const std::exception &e) {
            qlog(LOG_ERR, "Sending messages failed: %s\n", e.what());
        }
    }
}

namespace {
bool starts(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
}

void vesko::process(const std::string &received)
{
    std::vector<std::string> items;
    tokenize(received, items, ",");
    // received may be received_ itself, so it is copied before received_ is cleared; the tokens
    // were already taken.
    const std::string whole = received;
    received_.clear();
    if (items.empty())
        return;
    const std::string &first = items[0];
    const std::string &H = vesko_head;

    // Acceptances are also recognised without the head; refusals only with it.
    if (first == H + "IA0" || first == "IA0") {
        qlog(LOG_INFO, "QUARN Init successful");
        login();
    } else if (first == H + "IN0") {
        throw std::runtime_error("Init failed");
    } else if (first == H + "LA0" || first == "LA0") {
        qlog(LOG_INFO, "QUARN Login successful");
        state_ = LOGGED_IN;
        // Only the entry with the smallest UUID is resent per login.
        if (const std::string *stored = store_.first())
            connection_.send(*stored);
    } else if (first == H + "LN0") {
        throw std::runtime_error("Login failed");
    } else if (first == H + "AA0") {
        // keep-alive acknowledged
    } else if (first == H + "AN0") {
        throw std::runtime_error("Keep alive nacked");
    } else if (starts(first, H + "MA") || starts(first, "MA")) {
        // The second field names the acknowledged UUID.
        if (settings_.retransmit && items.size() >= 2)
            store_.remove(items[1]);
    } else if (starts(first, H + "MN")) {
        throw std::runtime_error("POS message nacked");
    } else if (starts(first, H + "MS") || starts(first, "MS")) {
        // immediate_ and the interval are passed by reference, so the request can set them
        // directly; the next tick then reports at once.
        const int result = check_server_request(whole, id_, immediate_, settings_.interval);
        connection_.send(request_answer(whole, result));
    }
}
