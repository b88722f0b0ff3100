// The monotonic clock in milliseconds, for the waits that have a bound.
#ifndef SORVIK_PLATFORM_POSIX_MONOTONIC_CLOCK_H
#define SORVIK_PLATFORM_POSIX_MONOTONIC_CLOCK_H

#include <cstdint>
#include <ctime>

namespace sorvik::platform {

inline uint64_t nowMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace sorvik::platform

#endif
