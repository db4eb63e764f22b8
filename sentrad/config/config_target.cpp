// [gps] outputs: udp_target, tcp_target, serial_target, file_target, tcp_server,
// udp_server. An output that the file still names keeps its record (and identifier)
// across a re-read and only takes the new settings; the mark tells the reader which
// records the file still names.
#include "config/config_sections.h"

#include "config/config.h"
#include "gps/gps.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Port given to UDP targets and servers whose address text has no ":PORT"; TCP ones get port 0
// instead.
const int udp_default_port = 13179;
const int serial_default_speed = 38400;
// Defaults for a file_target's third and fourth fields when they are absent; file_max_count is
// what a count of 100 or more is cut to.
const long file_default_limit = 0x400000;
const int file_default_count = 5;
const int file_max_count = 99;

// Resolves a host name to its first IPv4 address; -1 when the lookup fails, returns a non-IPv4
// family or lists no address.
int resolve_with_resolver(const char *host, in_addr *address)
{
    const hostent *entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
        // gethostbyname reports through h_errno, not errno; the caller clears errno first, so a
        // still-zero errno becomes ENOENT and the logged %m gives a reason.
        if (errno == 0)
            errno = ENOENT;
        return -1;
    }
    std::memcpy(address, entry->h_addr_list[0], sizeof *address);
    return 0;
}

// The IPv4 address of a network interface.
int interface_address(const char *name, in_addr *address)
{
    ifreq request{};
    // ifr_name needs room for the terminating NUL, so a name of exactly its size is refused before
    // strcpy.
    if (std::strlen(name) >= sizeof request.ifr_name) {
        errno = ENODEV;
        return -1;
    }
    std::strcpy(request.ifr_name, name);
    request.ifr_addr.sa_family = AF_INET;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int result = ioctl(fd, SIOCGIFADDR, &request);
    // errno is kept across close so that the caller's %m reports the ioctl's failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    if (result < 0)
        return -1;
    *address = reinterpret_cast<const sockaddr_in *>(&request.ifr_addr)->sin_addr;
    return 0;
}

// "[HOST][:PORT]": empty host 0.0.0.0, a leading digit a dotted address, a dot a host
// name, anything else an interface name. False (logged) when it cannot be resolved.
bool parse_address(const std::string &text, int default_port, sockaddr_in &out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    const auto colon = text.find(':');
    const std::string host = text.substr(0, colon);
    const int port = colon == std::string::npos ? default_port : cfg_int(text.c_str() + colon + 1);
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (std::isdigit(static_cast<unsigned char>(host[0]))) {
        if (!inet_aton(host.c_str(), &out.sin_addr)) {
            errno = EINVAL;
            syslog(LOG_ERR, "Lookup of '%s' failed: %m\n", host.c_str());
            return false;
        }
    } else if (host.find('.') != std::string::npos) {
        errno = 0;
        if (gpio_config_resolve_host(host.c_str(), &out.sin_addr) != 0) {
            syslog(LOG_ERR, "Lookup of '%s' failed: %m\n", host.c_str());
            return false;
        }
    } else if (interface_address(host.c_str(), &out.sin_addr) != 0) {
        syslog(LOG_INFO, "ioctl on device %s: %m\n", host.c_str());
        return false;
    }
    return true;
}

bool same_address(const sockaddr_in &a, const sockaddr_in &b)
{
    // sin_zero is not compared; this is how re-read lines find their existing records.
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Comma-separated fields, leading blanks of each skipped.
std::vector<std::string> split_fields(const char *value)
{
    // Empty fields and trailing blanks are kept, and at least one field is always returned: "1,
    // a,,b" gives "1", "a", "" and "b".
    std::vector<std::string> fields;
    const char *p = value;
    while (true) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *end = std::strchr(p, ',');
        fields.emplace_back(p, end ? end : p + std::strlen(p));
        if (!end)
            break;
        p = end + 1;
    }
    return fields;
}

// "id:NAME" gives the identifier NAME.
bool read_identifier(const std::string &field, std::optional<std::string> &identifier)
{
    // Only the first two characters are checked, so "identity:x" also yields "x"; on false the
    // identifier is left as it was, and callers ignore the result.
    if (field.compare(0, 2, "id") != 0)
        return false;
    const auto colon = field.find(':');
    if (colon == std::string::npos)
        return false;
    identifier = field.substr(colon + 1);
    return true;
}

unsigned direction_flags(const std::string &field)
{
    const int flags = cfg_int(field.c_str());
    // Bit 1 selects GPS_TARGET_TO_RECEIVER and bit 2 GPS_TARGET_CONTROL: "3" sets both, "0"
    // neither, and higher bits are dropped.
    return (flags & 1 ? GPS_TARGET_TO_RECEIVER : 0u) | (flags & 2 ? GPS_TARGET_CONTROL : 0u);
}

} // namespace

// Replaceable lookup used only for hosts that contain a dot.
int (*gpio_config_resolve_host)(const char *host, in_addr *address) = resolve_with_resolver;

// gpio_config_parse_target: FLAGS,FIRST[,SECOND[,THIRD[,FOURTH]]].
int gpio_config_parse_target(sentrad_context *ctx, unsigned kind, char *value)
{
    const auto fields = split_fields(value);
    auto field = [&](std::size_t i) -> const std::string * { return i < fields.size() ? &fields[i] : nullptr; };
    if (!field(1)) // a target without its first field names nothing
        return 0;

    gps_target wanted;
    // GPS_TARGET_MARK goes on every record this line adds or matches, telling the reader the file
    // still names it.
    wanted.flags = kind | direction_flags(fields[0]) | GPS_TARGET_MARK;
    const bool socket_kind = kind == GPS_TARGET_UDP || kind == GPS_TARGET_TCP;
    if (socket_kind) {
        const int port = kind == GPS_TARGET_UDP ? udp_default_port : 0;
        // An address that cannot be resolved ends the line without adding or marking anything, so
        // a record already at that address stays unmarked.
        if (!parse_address(fields[1], port, wanted.remote))
            return 0;
        if (field(2)) {
            if (!parse_address(fields[2], port, wanted.local))
                return 0;
        } else {
            wanted.local.sin_family = AF_INET;
        }
        // Only a newly added record carries this identifier; a matched record keeps its own.
        if (field(3))
            read_identifier(fields[3], wanted.identifier);
    } else if (kind == GPS_TARGET_SERIAL) {
        wanted.path = fields[1];
        wanted.speed = field(2) ? cfg_int(fields[2].c_str()) : serial_default_speed;
    } else {
        wanted.path = fields[1];
        wanted.limit = field(2) ? cfg_int(fields[2].c_str()) : file_default_limit;
        wanted.count = field(3) ? cfg_int(fields[3].c_str()) : file_default_count;
        // A count of 250 becomes 99; counts below 100 are kept as given.
        if (wanted.count >= 100)
            wanted.count = file_max_count;
        // "gzip -f" is the command only when a count is given without one, as in
        // "0,/var/log/gps,1000000,10"; with neither field the command stays empty.
        if (field(4))
            wanted.command = fields[4];
        else if (field(3))
            wanted.command = "gzip -f";
    }

    for (auto &target : ctx->gps.targets) {
        // Accepted client connections are never matched, only configured records of the same kind.
        if (target.kind() != kind || (target.flags & GPS_TARGET_CLIENT))
            continue;
        // Socket records are matched by remote address, the others by path.
        if (socket_kind ? !same_address(target.remote, wanted.remote) : target.path != wanted.path)
            continue;
        // The old direction bits give way to the new ones; wanted.flags also brings the kind and
        // the mark, and the record's other bits stay.
        target.flags = (target.flags & ~(GPS_TARGET_TO_RECEIVER | GPS_TARGET_CONTROL)) | wanted.flags;
        if (socket_kind) {
            // An unchanged local address keeps the open connection; a changed one closes it.
            if (!same_address(target.local, wanted.local)) {
                target.local = wanted.local;
                gpio_gps_target_close(&target);
            }
        } else {
            // Serial and file records both take all four settings.
            target.speed = wanted.speed;
            target.limit = wanted.limit;
            target.count = wanted.count;
            target.command = wanted.command;
        }
        return 0;
    }
    // No record matched: the new one goes to the front of the list with its service as parent.
    wanted.parent = &ctx->gps;
    ctx->gps.targets.push_front(std::move(wanted));
    return 0;
}

// gpio_config_parse_server: FLAGS,ADDRESS[,id:IDENTIFIER].
int gpio_config_parse_server(sentrad_context *ctx, unsigned kind, char *value)
{
    const auto fields = split_fields(value);
    gps_target wanted;
    // split_fields always returns at least one field, so fields[0] exists even for an empty value.
    wanted.flags = kind | direction_flags(fields[0]) | GPS_TARGET_MARK;
    const int port = kind == GPS_TARGET_UDP ? udp_default_port : 0;
    if (!parse_address(fields.size() > 1 ? fields[1] : std::string(), port, wanted.local))
        return 0;
    if (fields.size() > 2)
        read_identifier(fields[2], wanted.identifier);

    // Targets bound to the server's address belong to it and stay.
    for (auto &target : ctx->gps.targets)
        if (same_address(target.local, wanted.local))
            target.flags |= GPS_TARGET_MARK;
    for (auto &server : ctx->gps.servers) {
        if (server.kind() == kind && same_address(server.local, wanted.local)) {
            // An existing server of this kind and address is only marked; its identifier is not
            // replaced.
            server.flags |= GPS_TARGET_MARK;
            return 0;
        }
    }
    wanted.parent = &ctx->gps;
    ctx->gps.servers.push_front(std::move(wanted));
    return 0;
}
