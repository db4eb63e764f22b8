// Firewall log: listens on the NFLOG group with libnetfilter_log and runs the firewall
// script for every packet the packet filter logs there, one run at a time.
#include "nflog/nflog.h"

#include "nflog/nflog_line.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <libnetfilter_log/libnetfilter_log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>

#include <cerrno>
#include <vector>

namespace {

// One netlink message carries one packet: up to the 0xFFFF bytes of the copy range plus
// the attributes around it. A message that does not fit is dropped with a log line, never
// handed on cut.
constexpr std::size_t read_size = 0x10000 + 4096;
std::vector<char> read_buffer;

const gpio_action *firewall_script(const nflog_record &rec)
{
    for (const gpio_action &action : rec.scripts)
        if (!action.is_function() && !action.command.empty())
            return &action;
    return nullptr;
}

std::string interface_name(unsigned index)
{
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(index, name))
        return std::to_string(index); // gone meanwhile: its number is all there is
    return name;
}

int packet_callback(nflog_g_handle *, nfgenmsg *, nflog_data *nfa, void *data)
{
    nflog_record *rec = static_cast<nflog_record *>(data);
    const gpio_action *script = firewall_script(*rec);
    if (!script)
        return 0;

    nflog_packet_view packet;
    const char *prefix = nflog_get_prefix(nfa);
    packet.prefix = prefix ? prefix : "";
    std::string indev, outdev;
    if (const unsigned index = nflog_get_indev(nfa); index > 0)
        indev = interface_name(index);
    if (const unsigned index = nflog_get_outdev(nfa); index > 0)
        outdev = interface_name(index);
    packet.indev = indev;
    packet.outdev = outdev;
    packet.hwhdr = reinterpret_cast<const unsigned char *>(nflog_get_msg_packet_hwhdr(nfa));
    packet.hwhdr_len = packet.hwhdr ? nflog_get_msg_packet_hwhdrlen(nfa) : 0;
    timeval stamp{};
    if (nflog_get_timestamp(nfa, &stamp) != 0)
        gettimeofday(&stamp, nullptr);
    packet.sec = stamp.tv_sec;
    packet.usec = stamp.tv_usec;
    if (const nfulnl_msg_packet_hdr *header = nflog_get_msg_packet_hdr(nfa)) {
        packet.has_packet_hdr = true;
        packet.hw_protocol = ntohs(header->hw_protocol);
    }
    char *payload = nullptr;
    const int length = nflog_get_payload(nfa, &payload);
    if (length > 0 && payload) {
        packet.payload = reinterpret_cast<const unsigned char *>(payload);
        packet.payload_len = static_cast<std::size_t>(length);
    }

    const std::optional<std::string> line = gpio_nflog_build_line(packet, rec->payload_length, script->command);
    if (!line) {
        syslog(LOG_WARNING, "NFLOG: command line too long, packet skipped\n");
        return 0;
    }
    rec->owner.exit_callback = nullptr;
    exec_single(&rec->owner, line->c_str(), 1); // a running script refuses (and logs) this one
    return 0;
}

void read_handler(int fd, void *data)
{
    nflog_record *rec = static_cast<nflog_record *>(data);
    const ssize_t n = recv(fd, read_buffer.data(), read_buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            syslog(LOG_ERR, "Failed to read from NFLOG: %m\n");
        return;
    }
    if (static_cast<std::size_t>(n) > read_buffer.size()) {
        syslog(LOG_WARNING, "NFLOG: message of %zd bytes too long, dropped\n", n);
        return;
    }
    nflog_handle_packet(rec->handle, read_buffer.data(), static_cast<int>(n));
}

} // namespace

int gpio_nflog_setup(sentrad_context *ctx)
{
    nflog_record &rec = ctx->nflog;
    if (!rec.start)
        return 0;
    int group = rec.group == 0 ? 7 : rec.group;
    group &= 0x1f;

    rec.handle = nflog_open();
    if (!rec.handle) {
        syslog(LOG_ERR, "Failed to open NFLOG\n");
        return -1;
    }
    bool ok = false;
    if (nflog_bind_pf(rec.handle, AF_INET) < 0) {
        syslog(LOG_ERR, "Failed to bind NFLOG to protocol\n");
    } else if (!(rec.group_handle = nflog_bind_group(rec.handle, static_cast<uint16_t>(group)))) {
        syslog(LOG_ERR, "Failed to bind NFLOG to group %d\n", group);
    } else if (nflog_set_mode(rec.group_handle, NFULNL_COPY_PACKET, 0xFFFF) < 0) {
        syslog(LOG_ERR, "Failed to set mode on NFLOG\n");
    } else {
        ok = true;
    }
    if (ok) {
        try {
            read_buffer.resize(read_size);
        } catch (const std::bad_alloc &) {
            syslog(LOG_ERR, "Out of memory: %s\n", "gpio_nflog_start");
            ok = false;
        }
    }
    if (ok) {
        nflog_callback_register(rec.group_handle, packet_callback, &rec);
        rec.fd = nflog_fd(rec.handle);
        // The scripts must not inherit the log socket.
        fcntl(rec.fd, F_SETFD, FD_CLOEXEC);
        if (sys_add_fd(rec.fd, read_handler, &rec) != 0) {
            syslog(LOG_ERR, "Failed to register NFLOG socket %d\n", rec.fd);
            ok = false;
        }
    }
    if (!ok) {
        if (rec.group_handle)
            nflog_unbind_group(rec.group_handle); // frees the library's record of the binding
        nflog_close(rec.handle);
        rec.handle = nullptr;
        rec.group_handle = nullptr;
        rec.fd = -1;
        return -1;
    }
    return 0;
}

void gpio_nflog_teardown(sentrad_context *ctx)
{
    nflog_record &rec = ctx->nflog;
    if (!rec.handle)
        return;
    if (rec.fd >= 0)
        sys_remove_fd(rec.fd);
    if (rec.group_handle)
        nflog_unbind_group(rec.group_handle); // frees the library's record of the binding
    nflog_close(rec.handle); // the kernel forgets the group binding with the socket
    rec.handle = nullptr;
    rec.group_handle = nullptr;
    rec.fd = -1;
}
