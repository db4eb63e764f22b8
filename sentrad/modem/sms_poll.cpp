// Reading received messages from a modem in text mode and handing each one to the
// daemon's receive socket. "at+cmgl" lists the indexes; each message is then read alone
// with "at+cmgr", because in a listing a text line such as "+CMGL: 9,...,"+4179..."" cannot
// be told from a real entry and would let any sender pose as an authorised number. A message leaves the SIM only after the daemon took
// it: when the daemon is away (restarting, socket not yet re-opened) it stays for the
// next poll.
#include "modem/sms_worker.h"

#include "modem/at_modem.h"
#include "modem/modem_types.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char header[] = "+CMGL:";
const char read_header[] = "+CMGR:";
constexpr int accept_timeout_ms = 2000; // the daemon reads a record as soon as it comes

bool line_start(const std::string &s, std::size_t at)
{
    return at == 0 || s[at - 1] == '\n' || s[at - 1] == '\r';
}

std::size_t next_entry(const std::string &s, std::size_t from, const char *mark = header)
{
    for (std::size_t at = s.find(mark, from); at != std::string::npos; at = s.find(mark, at + 1))
        if (line_start(s, at))
            return at;
    return std::string::npos;
}

// The characters of a sender worth keeping: "+", letters, digits and blanks, at most 34.
std::string clean_sender(const std::string &field)
{
    std::string sender;
    for (char c : field) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((c == '+' || c == ' ' || (u < 0x80 && std::isalnum(u))) && sender.size() < 34)
            sender.push_back(c);
    }
    return sender;
}

// Connects, sends the record and waits for the daemon to close the connection: an
// orderly close means it read the whole record; a reset means it did not.
bool deliver(const sms_message &record)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to create socket for SMS: %m\n");
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/var/run/gpio_recv.sock");
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        syslog(LOG_ERR, "Failed to connect for SMS: %m\n");
        close(fd);
        return false;
    }
    bool taken = false;
    if (send(fd, &record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) {
        pollfd p{fd, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, accept_timeout_ms)) < 0 && errno == EINTR) {
        }
        char byte;
        taken = n > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    close(fd);
    return taken;
}

} // namespace

std::vector<sms_listed> sms_parse_listing(const std::string &answer)
{
    std::vector<sms_listed> found;
    const std::size_t ok = answer.rfind("\r\n\r\nOK");
    if (ok == std::string::npos)
        return found;
    const std::string listing = answer.substr(0, ok);
    for (std::size_t at = next_entry(listing, 0); at != std::string::npos;) {
        const std::size_t next = next_entry(listing, at + 1);
        std::string entry = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        const std::size_t line_end = entry.find("\r\n");
        const std::string head = entry.substr(0, line_end);
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            const std::size_t cut = head.find_first_of(":,", from);
            fields.push_back(head.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
            if (cut == std::string::npos)
                break;
            from = cut + 1;
        }
        if (fields.size() < 4) {
            syslog(LOG_DEBUG, "Too few fields: %zu", fields.size());
            break;
        }
        sms_listed sms;
        sms.index = std::atoi(fields[1].c_str());
        bool seen = false; // a late answer to an earlier listing may repeat entries
        for (const sms_listed &earlier : found)
            seen = seen || earlier.index == sms.index;
        if (seen)
            continue;
        sms.sender = clean_sender(fields[3]);
        if (line_end != std::string::npos) {
            std::string text = entry.substr(line_end + 2);
            // The line end before the next entry separates entries; it is not the message's.
            if (next != std::string::npos && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
                text.resize(text.size() - 2);
            sms.text = text.substr(0, 199);
        }
        found.push_back(std::move(sms));
    }
    return found;
}

bool sms_parse_read(const std::string &answer, sms_listed &read)
{
    const std::size_t ok = answer.rfind("\r\n\r\nOK");
    const std::size_t at = next_entry(answer, 0, read_header);
    if (ok == std::string::npos || at == std::string::npos || at > ok)
        return false;
    const std::size_t line_end = answer.find("\r\n", at);
    // Fields after the colon: status, sender, ... A quoted field keeps its commas.
    std::string sender;
    int field = 0;
    bool quoted = false;
    for (std::size_t i = at + sizeof read_header - 1; i < line_end && field <= 1; ++i) {
        const char c = answer[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            ++field;
        else if (field == 1)
            sender.push_back(c);
    }
    read.sender = clean_sender(sender);
    read.text = line_end < ok ? answer.substr(line_end + 2, std::min<std::size_t>(ok - line_end - 2, 199)) : "";
    return true;
}

void sms_poll(void *data)
{
    const worker_modem &modem = *static_cast<worker_modem *>(data);
    if (modem.ctrl.empty())
        return;
    if (access("/var/run/tessaro.run", F_OK) != 0) {
        syslog(LOG_INFO, "sms: system not yet up, waiting\n");
        return;
    }
    if (at_lock_held("/var/lock/sms", modem.slot))
        return;
    const int fd = at_open_modem(modem.ctrl, modem.slot, "for SMS recv", true);
    if (fd < 0)
        return;
    const std::string ask = "at+cmgl=\"all\"\r";
    const int written = at_write(fd, ask);
    if (written != 0) {
        syslog(LOG_ERR, "Failed to ask modem for SMS: n = %zu, i = %d\n", ask.size(), written);
        close(fd);
        return;
    }
    std::string answer;
    if (!at_receive(fd, 2000, true, answer))
        syslog(LOG_ERR, "Failed to read SMS\n");
    for (sms_listed listed : sms_parse_listing(answer)) {
        char ask_one[32];
        std::snprintf(ask_one, sizeof ask_one, "at+cmgr=%d\r", listed.index);
        std::string one;
        if (at_transaction(fd, ask_one, 2000, false, &one) != AT_OK || !sms_parse_read(one, listed)) {
            syslog(LOG_ERR, "Failed to read SMS %d\n", listed.index);
            continue;
        }
        if (listed.text.empty())
            continue;
        sms_message record{};
        record.length = static_cast<int>(listed.text.size());
        std::snprintf(record.phone, sizeof record.phone, "%s", listed.sender.c_str());
        std::snprintf(record.text, sizeof record.text, "%s", listed.text.c_str());
        record.slot = modem.slot;
        if (!deliver(record)) {
            syslog(LOG_ERR, "SMS from %s not taken by the daemon, kept on the modem\n", record.phone);
            break; // the rest waits too, so that the order stays
        }
        char del[32];
        std::snprintf(del, sizeof del, "at+cmgd=%d,0\r", listed.index);
        at_transaction(fd, del, 1000, false);
    }
    close(fd);
}
