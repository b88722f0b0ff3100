// The host address from what the machine itself holds: /etc/hosts, then its
// own interfaces. Never a resolver: the address is asked for while the
// first process builds the region, with every other attach waiting, and a
// resolver may wait on a network for as long as it likes.
#include "platform/platform.h"
#include "platform/posix/hosts_file.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sorvik::platform {
namespace {

// Only blanks within a line count as space, since lines are split at '\n' before any word is read.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Folds only ASCII A-Z on both sides and needs equal lengths, so "Host" matches "host" but not
// "hosts", and other bytes must match exactly.
bool sameName(const char *a, size_t length, const char *b) {
    if (std::strlen(b) != length) return false;
    for (size_t i = 0; i < length; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool hostsFileAddress(const char *text, size_t size, const char *name, uint8_t address[4]) {
    const char *end = text + size;
    for (const char *line = text; line < end;) {
        const char *newline = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char *stop = newline ? newline : end;
        const char *hash = static_cast<const char *>(std::memchr(line, '#', static_cast<size_t>(stop - line)));
        if (hash) stop = hash;
        // The first word is the address, the others its names.
        const char *at = line;
        while (at < stop && isSpace(*at)) ++at;
        const char *word = at;
        while (at < stop && !isSpace(*at)) ++at;
        char text4[INET_ADDRSTRLEN] = {};
        in_addr ipv4;
        // Too long a word is passed over. A shorter one copied into the zeroed buffer stays
        // terminated. IPv6 words fail inet_pton for AF_INET, so their lines are skipped.
        if (static_cast<size_t>(at - word) < sizeof text4) {
            std::memcpy(text4, word, static_cast<size_t>(at - word));
            if (inet_pton(AF_INET, text4, &ipv4) == 1) {
                while (at < stop) {
                    while (at < stop && isSpace(*at)) ++at;
                    const char *alias = at;
                    while (at < stop && !isSpace(*at)) ++at;
                    if (at > alias && sameName(alias, static_cast<size_t>(at - alias), name)) {
                        std::memcpy(address, &ipv4.s_addr, 4);
                        return true;
                    }
                }
            }
        }
        // A last line with no newline ends the walk.
        line = newline ? newline + 1 : end;
    }
    return false;
}

void hostAddress(uint8_t address[4]) {
    // All zeros remain when no hostname, no hosts line and no usable interface gives an address.
    std::memset(address, 0, 4);
    char name[256];
    if (gethostname(name, sizeof name) != 0) return;
    // A truncated name may come back unterminated, so the last byte always ends it.
    name[sizeof name - 1] = '\0';

    FileText hosts;
    int error = 0;
    if (readFile("/etc/hosts", 1 << 20, &hosts, &error) == ReadResult::read) {
        const bool found = hostsFileAddress(hosts.data, hosts.size, name, address);
        // The text is freed on both paths, before the interfaces are asked.
        std::free(hosts.data);
        if (found) return;
    }
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return;
    // The first IPv4 interface that is up and not loopback, in getifaddrs's order, wins.
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) ||
            !(entry->ifa_flags & IFF_UP))
            continue;
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        std::memcpy(address, &ipv4->sin_addr.s_addr, 4);
        break;
    }
    freeifaddrs(interfaces);
}

}  // namespace sorvik::platform
