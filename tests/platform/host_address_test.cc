// The host address comes from the machine's own files and interfaces: the
// hosts file as the resolver reads it, and never a query on the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/posix/hosts_file.h"
#include "support/child_process.h"
#include "support/scratch.h"

namespace sorvik {
namespace {

// Each case hands one hosts-file text to hostsFileAddress and checks two things: whether a line
// names the host and, if one does, which IPv4 address it gives. The cases cover first-match order,
// case folding, comments, skipped IPv6 lines, whole-name matching, bad addresses and CR LF
// endings.
TEST(HostAddress, TheHostsFileGivesTheFirstLineThatNamesTheHost) {
    const struct {
        const char *what;
        std::string text;
        const char *name;
        bool found;
        // Read only when a match is expected, so cases that expect none leave it zeroed.
        uint8_t address[4];
    } cases[] = {
        {"Debian's own line", "127.0.0.1\tlocalhost\n127.0.1.1\tbuild7.example.org\tbuild7\n", "build7", true,
         {127, 0, 1, 1}},
        {"the first of two", "10.0.0.5 build7\n10.0.0.6 build7\n", "build7", true, {10, 0, 0, 5}},
        {"names folded", "192.168.4.9 Build7.Example.ORG\n", "build7.example.org", true, {192, 168, 4, 9}},
        {"a comment is no name", "10.1.1.1 other # build7\n10.1.1.2 build7", "build7", true, {10, 1, 1, 2}},
        {"a commented line", "#10.1.1.1 build7\n", "build7", false, {}},
        {"IPv6 passed over", "::1 build7\nfe80::1%eth0 build7\n10.9.9.9 build7\n", "build7", true, {10, 9, 9, 9}},
        {"a prefix is not the name", "10.0.0.5 build70 build\n", "build7", false, {}},
        {"no line", "", "build7", false, {}},
        {"not an address", "10.0.0.256 build7\nhost build7\n", "build7", false, {}},
        {"CR LF lines, spaces around", "  10.2.3.4 \t build7 \r\n", "build7", true, {10, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        // Prefilled with 9s, which no expected address uses, so an address the call leaves
        // untouched fails the comparison.
        uint8_t address[4] = {9, 9, 9, 9};
        const bool found = platform::hostsFileAddress(c.text.data(), c.text.size(), c.name, address);
        EXPECT_EQ(found, c.found) << c.what;
        // The address is checked only when both sides agree that the host was found, because a
        // wrong found flag is already reported above.
        if (found && c.found) {
            // Compared as 4-byte strings so that all four bytes are checked at once.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(address), 4),
                      std::string(reinterpret_cast<const char *>(c.address), 4))
                    << c.what;
        }
    }
}

}  // namespace
}  // namespace sorvik
