// The receiver admin commands: firmware versions, AssistNow, restart, line speed, NMEA
// output rates and saving the receiver's configuration.
#include "ubx/ubx.h"

#include "admin/admin_request.h"
#include "gps/gps_types.h"
#include "gps/serial.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "ubx/ubx_internal.h"

#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Each entry's position is the NMEA message id within class 0xF0: the index becomes the id byte of
// the CFG-MSG payloads below, and the "-----" entries are ids that name lookups skip.
const char *const ubx_nmea_names[UBX_NMEA_NAMES] = {
    "gpgga", "gpgll", "gpgsa", "gpgsv", "gprmc", "gpvtg", "gpgrs", "gpgst",
    "gpzda", "gpgbs", "gpdtm", "-----", "-----", "gpgns", "gpths", "gpvlw",
};

namespace {

constexpr unsigned char class_cfg = 0x06, class_mon = 0x0A, class_nmea = 0xF0;
constexpr unsigned char id_msg = 0x01, id_rst = 0x04, id_prt = 0x00, id_cfg = 0x09, id_ver = 0x04;
constexpr unsigned one_second = 4; // ticks

// The written count is not checked, so a short or failed write to the requester just loses that
// part of the reply.
void reply(const admin_request *request, const char *data, std::size_t length)
{
    (void)!write(request->reply_fd, data, length);
}

void reply(const admin_request *request, const char *text) { reply(request, text, std::strlen(text)); }

// Every command reaches the GPS service through the daemon context carried by its request.
gps_service *service_of(const admin_request *request) { return &request->context->gps; }

// The receiver's fields are little-endian, low byte first: put_u16(0x0007) appends 07 00, and
// put_u32(115200) appends 00 C2 01 00.
void put_u16(std::vector<unsigned char> &p, unsigned v) { p.insert(p.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put_u32(std::vector<unsigned char> &p, unsigned long v)
{
    p.insert(p.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Goes through ubx_send, so every class 0x06 message built here is tracked until the receiver
// acknowledges it.
void send(gps_service *service, unsigned char cls, unsigned char id, const std::vector<unsigned char> &payload)
{
    ubx_send(service, cls, id, payload.data(), payload.size());
}

// Indexes of the NMEA names that agree with `type` case-insensitively over the shorter of
// the two lengths ("gpg" names every GPG... message). The unused ids never match, and
// neither does an empty type.
std::vector<int> matching_names(const std::string &type)
{
    std::vector<int> found;
    if (type.empty())
        return found;
    for (int i = 0; i < UBX_NMEA_NAMES; ++i) {
        const char *name = ubx_nmea_names[i];
        if (name[0] == '-')
            continue;
        // A type longer than a name is compared only over the name's length. For example, "gpggax"
        // still matches index 0, and "gpg" matches indexes 0, 1, 2, 3, 6, 7, 9 and 13.
        const std::size_t n = std::min(type.size(), std::strlen(name));
        if (strncasecmp(type.c_str(), name, n) == 0)
            found.push_back(i);
    }
    return found;
}

// Runs one second after the MON-VER poll and reports whatever version strings the engine holds at
// that moment. If the software version is missing, it reports "(not available)". It owns the
// request and deletes it.
void version_answer(void *data)
{
    sys_timer_cancel(version_answer, data);
    auto *request = static_cast<admin_request *>(data);
    const ubx_state &state = service_of(request)->ubx;
    char text[256];
    if (state.sw_version)
        std::snprintf(text, sizeof text,
                      "GPS Software versions:\nSoftware version: %s\nHardware version: %s\nROM version:      %s\n",
                      state.sw_version->c_str(), state.hw_version ? state.hw_version->c_str() : "",
                      state.rom_version ? state.rom_version->c_str() : "");
    else
        std::snprintf(text, sizeof text, "GPS Software versions:\n(not available)\n");
    reply(request, text);
    delete request;
}

// Carries the request together with the matched indexes to the delayed answer, which deletes both.
struct query {
    admin_request *request;
    std::vector<int> names;
};

// Runs one tick after the polls. For each matched index, element 1 of the stored answer is checked
// against the table before it is used as a name, and element 3 is printed as the interval. Without
// any stored answers, nothing is replied, but both allocations are still freed.
void query_answer(void *data)
{
    sys_timer_cancel(query_answer, data);
    auto *q = static_cast<query *>(data);
    const ubx_state &state = service_of(q->request)->ubx;
    if (state.rates) {
        for (int index : q->names) {
            const ubx_rate_answer &entry = (*state.rates)[index];
            char text[60];
            if (entry[1] < UBX_NMEA_NAMES)
                std::snprintf(text, sizeof text, "Message interval of '%s': %ds\n", ubx_nmea_names[entry[1]],
                              entry[3]);
            else
                std::snprintf(text, sizeof text, "Rate query failed: %d/%d\n", entry[1], entry[3]);
            reply(q->request, text);
        }
    }
    delete q->request;
    delete q;
}

// Follows a CFG-PRT a second later by setting the local line to service->baudrate. If that fails,
// the descriptor leaves the loop and is closed, and fd becomes -1, so later ubx_send calls write
// nothing.
void apply_baud(void *data)
{
    sys_timer_cancel(apply_baud, data);
    auto *service = static_cast<gps_service *>(data);
    if (service->fd <= 0)
        return;
    if (gpio_gps_serial_attributes(service->fd, service->baudrate) != 0) {
        syslog(LOG_ERR, "tcsetattr");
        sys_remove_fd(service->fd);
        close(service->fd);
        service->fd = -1;
    }
}

} // namespace

// Shutting down first stops the transfer and every timer bound to this service before its state is
// replaced by a default one.
void gpio_ubx_init(gps_service *service)
{
    gpio_ubx_shutdown(service);
    service->ubx = ubx_state();
}

// Stops, in turn, the AssistNow transfer, the pending acknowledgements, the two dead-reckoning
// watchdogs and any pending line-speed switch.
void gpio_ubx_shutdown(gps_service *service)
{
    gpio_ubx_assist_stop(service);
    gpio_ubx_pending_clear(service);
    gpio_ubx_dr_stop(service);
    sys_timer_cancel(apply_baud, service);
}

void gpio_ubx_cmd_version(void *data)
{
    // Each command is a one-shot timer callback, so it first cancels its own timer for this
    // request.
    sys_timer_cancel(gpio_ubx_cmd_version, data);
    auto *request = static_cast<admin_request *>(data);
    ubx_send(service_of(request), class_mon, id_ver, nullptr, 0);
    // On success, ownership of the request passes to version_answer; only a failed timer leaves it
    // to be deleted here.
    if (!sys_timer_create(one_second, 0, version_answer, request)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_cmd_version");
        delete request;
    }
}

void gpio_ubx_cmd_assist_file(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_assist_file, data);
    auto *request = static_cast<admin_request *>(data);
    gps_service *service = service_of(request);
    // The path is only stored here; it is opened and checked at "assist_load". Without an
    // argument, the current path is reported, or an empty one if none is set.
    if (request->argument) {
        service->assist_now = std::move(request->argument);
    } else {
        char text[256];
        std::snprintf(text, sizeof text, "INFO: AssistNow file: %s\n",
                      service->assist_now ? service->assist_now->c_str() : "");
        reply(request, text);
    }
    delete request;
}

void gpio_ubx_cmd_assist_load(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_assist_load, data);
    auto *request = static_cast<admin_request *>(data);
    gps_service *service = service_of(request);
    // ubx_assist_start_for duplicates the reply descriptor, so the transfer's texts can still
    // reach the requester after this request is deleted.
    if (service->assist_now)
        ubx_assist_start_for(service, request->reply_fd);
    else
        reply(request, "ERR: No AssistNow file configured\n");
    delete request;
}

void gpio_ubx_cmd_restart(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_restart, data);
    auto *request = static_cast<admin_request *>(data);
    const char *type = "hot";
    // Any argument other than "warm" or "cold", and no argument at all, gives a hot restart with
    // mask 0. For "cold", the payload is FF FF 02 00.
    unsigned mask = 0x0000;
    if (request->argument == "warm") {
        type = "warm";
        mask = 0x0001;
    } else if (request->argument == "cold") {
        type = "cold";
        mask = 0xFFFF;
    }
    syslog(LOG_INFO, "Resetting GPS receiver, type %s\n", type);
    std::vector<unsigned char> payload;
    put_u16(payload, mask);
    payload.insert(payload.end(), {0x02, 0x00}); // hardware reset at once; reserved
    send(service_of(request), class_cfg, id_rst, payload);
    reply(request, "GPS receiver reset", sizeof "GPS receiver reset"); // with its NUL
    delete request;
}

void gpio_ubx_cmd_baud(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_baud, data);
    auto *request = static_cast<admin_request *>(data);
    gps_service *service = service_of(request);
    // atoi gives 0 for a missing or non-numeric argument, and 0 is rejected below. Trailing text
    // is ignored, so "9600x" is taken as 9600.
    const int baud = request->argument ? std::atoi(request->argument->c_str()) : 0;
    static const int accepted[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
    char text[127];
    if (std::find(std::begin(accepted), std::end(accepted), baud) == std::end(accepted)) {
        std::snprintf(text, sizeof text, "Invalid baud rate %d\n", baud);
        reply(request, text);
        delete request;
        return;
    }
    // Stored before the message is sent so that the delayed apply_baud uses this rate.
    service->baudrate = baud;
    std::vector<unsigned char> payload = {1, 0}; // UART 1; reserved
    put_u16(payload, 0);                         // no TX-ready pin
    put_u32(payload, 0x000008D0);                // 8 data bits, no parity, 1 stop bit
    put_u32(payload, static_cast<unsigned long>(baud));
    put_u16(payload, 0x0007); // in: UBX, NMEA, RTCM
    put_u16(payload, 0x0007); // out: the same
    put_u16(payload, 0);      // flags
    put_u16(payload, 0);      // reserved
    // The payload is 20 bytes: 2 + 2 + 4 + 4 + 2 + 2 + 2 + 2.
    send(service, class_cfg, id_prt, payload);
    std::snprintf(text, sizeof text,
                  "GPS rate changed to %d.\nCall gps_save and adjust config file to make it permanent.", baud);
    reply(request, text);
    // The receiver answers at the old rate and then switches; our side follows a second
    // later.
    sys_timer_cancel(apply_baud, service);
    if (!sys_timer_create(one_second, 0, apply_baud, service))
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_cmd_baud");
    delete request;
}

void gpio_ubx_cmd_nmearate(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_nmearate, data);
    auto *request = static_cast<admin_request *>(data);
    const std::string argument = request->argument.value_or("");
    // The type ends at the first space. Without a rate the rate is 1, so "gpgsv 5" sets 5 and
    // "gpgsv" sets 1. A non-numeric rate gives 0, and the cast keeps only the low byte, so 300
    // becomes 44.
    const std::size_t space = argument.find(' ');
    const std::string type = argument.substr(0, space);
    const unsigned char rate =
        space == std::string::npos ? 1 : static_cast<unsigned char>(std::strtol(argument.c_str() + space + 1, nullptr, 10));
    const std::vector<int> names = matching_names(type);
    char text[60];
    for (int index : names) {
        // Only port 1, the receiver's first UART, gets the rate; the others are off.
        send(service_of(request), class_cfg, id_msg,
             {class_nmea, static_cast<unsigned char>(index), 0, rate, 0, 0, 0, 0});
        std::snprintf(text, sizeof text, "GPS rate for '%s' set to %d\n", ubx_nmea_names[index], rate);
        reply(request, text);
    }
    // An empty or unmatched type replies with the whole argument, for example "Unknown message ''"
    // when there is no argument.
    if (names.empty()) {
        std::snprintf(text, sizeof text, "Unknown message '%s'\n", argument.c_str());
        reply(request, text);
    }
    delete request;
}

void gpio_ubx_cmd_nmeaquery(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_nmeaquery, data);
    auto *request = static_cast<admin_request *>(data);
    if (!request->argument) {
        reply(request, "No msg type specified\n");
        delete request;
        return;
    }
    // The whole argument is matched, rate text included. Because the comparison covers only the
    // shorter length, "gpgga 5" still matches gpgga.
    auto *q = new (std::nothrow) query{request, matching_names(*request->argument)};
    if (!q) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_cmd_nmeaquery");
        delete request;
        return;
    }
    if (q->names.empty()) {
        char text[60];
        std::snprintf(text, sizeof text, "Unknown msg '%s'\n", request->argument->c_str());
        reply(request, text);
        delete request;
        delete q;
        return;
    }
    // The two-byte CFG-MSG payload (class and id only) polls the current rates instead of setting
    // them.
    for (int index : q->names)
        send(service_of(request), class_cfg, id_msg, {class_nmea, static_cast<unsigned char>(index)});
    // On success, query_answer owns both q and the request and deletes them.
    if (!sys_timer_create(1, 0, query_answer, q)) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_ubx_cmd_nmeaquery");
        delete request;
        delete q;
    }
}

void gpio_ubx_cmd_save(void *data)
{
    sys_timer_cancel(gpio_ubx_cmd_save, data);
    auto *request = static_cast<admin_request *>(data);
    std::vector<unsigned char> payload;
    // The 13-byte payload holds three 32-bit masks followed by a one-byte device mask.
    put_u32(payload, 0);          // clear nothing
    put_u32(payload, 0x0000FFFF); // save every section
    put_u32(payload, 0);          // load nothing
    payload.push_back(0x07);      // battery-backed RAM, flash, EEPROM
    send(service_of(request), class_cfg, id_cfg, payload);
    reply(request, "GPS configuration saved.", sizeof "GPS configuration saved."); // with its NUL
    delete request;
}
