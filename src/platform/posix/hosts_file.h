// The hosts file's part of the host address (host_address.cc).
#ifndef SORVIK_PLATFORM_POSIX_HOSTS_FILE_H
#define SORVIK_PLATFORM_POSIX_HOSTS_FILE_H

#include <cstddef>
#include <cstdint>

namespace sorvik::platform {

// The IPv4 address of the first line of hosts-file text `text` (`size`
// bytes) that gives `name` among its names, compared with A-Z folded as
// the resolver compares host names; false when no such line holds one.
// Comments from '#' on and lines of IPv6 addresses are passed over.
bool hostsFileAddress(const char *text, size_t size, const char *name, uint8_t address[4]);

}  // namespace sorvik::platform

#endif
