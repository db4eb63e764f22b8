// The connection table ("connections", "add_connection", SIGUSR2): one line per
// output in list order, then one per server, between two rules of 71 "=".
#include "gps/gps.h"

#include "gps/gps_types.h"
#include "kvf_filter.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// snprintf cuts any longer line to 127 characters, so a file line with a long path or command
// loses its end.
constexpr int line_size = 128;

// Descriptor 0 sends the line to syslog at LOG_INFO instead, which is how the output reopen logs
// the table; a short or failed write is neither retried nor reported.
void emit(int fd, const char *line)
{
    if (fd == 0) {
        syslog(LOG_INFO, "%s", line);
        return;
    }
    const ssize_t ignored = write(fd, line, std::strlen(line));
    (void)ignored;
}

// "<kind> <fd> <local>:<port> <dirs>> <remote>:<port> <id><:><profile>"; a server
// without identifier ends in a single space.
void socket_line(int fd, const char *tag, const gps_target &t, bool server)
{
    char local[INET_ADDRSTRLEN], remote[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &t.local.sin_addr, local, sizeof local);
    inet_ntop(AF_INET, &t.remote.sin_addr, remote, sizeof remote);
    // Without identifier the id column reads "(no ID)" followed by this text, so a server line
    // ends in "(no ID) " and a target line in "(no ID)"; with an identifier this becomes its
    // profile number, giving e.g. "abc:3".
    std::string profile = server ? " " : "";
    if (t.identifier)
        profile = std::to_string(kvf_getprofile(t.identifier->c_str()));
    char line[line_size];
    // The two direction characters are '<' for the receiver bit and for the control bit, '-'
    // otherwise: both set prints "<<>", neither "-->".
    std::snprintf(line, sizeof line, "%s: %-4s %2d %15s:%-5d %c%c> %15s:%-5d %s%s%s\n", tag,
                  t.kind() == GPS_TARGET_TCP ? "tcp" : "udp", t.fd, local, ntohs(t.local.sin_port),
                  t.flags & GPS_TARGET_TO_RECEIVER ? '<' : '-', t.flags & GPS_TARGET_CONTROL ? '<' : '-', remote,
                  ntohs(t.remote.sin_port), t.identifier ? t.identifier->c_str() : "(no ID)",
                  t.identifier ? ":" : "", profile.c_str());
    emit(fd, line);
}

} // namespace

void gpio_gps_list_connections(gps_service *service, int fd)
{
    const std::string rule = std::string(71, '=') + "\n";
    emit(fd, rule.c_str());
    char line[line_size];
    // Clients accepted by a TCP server are entries of this list too, so each one shows up as a
    // CONN line.
    for (const auto &t : service->targets) {
        switch (t.kind()) {
        case GPS_TARGET_UDP:
        case GPS_TARGET_TCP:
            socket_line(fd, "CONN", t, false);
            break;
        case GPS_TARGET_SERIAL:
            std::snprintf(line, sizeof line, "CONN: ser  %2d %s, %d\n", t.fd, t.path.c_str(), t.speed);
            emit(fd, line);
            break;
        case GPS_TARGET_FILE:
            // A file target shows no descriptor; "(null)" means no compress command is set.
            std::snprintf(line, sizeof line, "CONN: file %s, limit %ld, rotate %d, command %s\n", t.path.c_str(),
                          t.limit, t.count, t.command ? t.command->c_str() : "(null)");
            emit(fd, line);
            break;
        default:
            break;
        }
    }
    for (const auto &t : service->servers)
        if (t.kind() == GPS_TARGET_UDP || t.kind() == GPS_TARGET_TCP)
            socket_line(fd, "SERV", t, true);
    emit(fd, rule.c_str());
}
