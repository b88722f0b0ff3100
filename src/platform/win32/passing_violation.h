// Scanners, indexers, backup tools and editors hold a file for a moment,
// some of them sharing it with nobody. A call that meets their sharing or
// lock violation is made again a few times, after 25 ms, 50 ms and so on,
// nine waits and a little over a second in all, before the violation is
// taken as the answer, as SQLite does for its own files.
#ifndef SORVIK_PLATFORM_WIN32_PASSING_VIOLATION_H
#define SORVIK_PLATFORM_WIN32_PASSING_VIOLATION_H

#include <windows.h>

namespace sorvik::platform {

constexpr int kViolationTries = 10;
constexpr DWORD kViolationWaitStep = 25;  // milliseconds, times the tries made so far

// Whether `error` is another program's hold on the file, which passes.
inline bool passingViolation(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// After try `tried` (1 for the first) failed with `error`: waits and
// answers true when another try is due, false when the failure stands.
inline bool waitOutViolation(DWORD error, int tried) {
    if (!passingViolation(error) || tried >= kViolationTries) return false;
    Sleep(kViolationWaitStep * static_cast<DWORD>(tried));
    return true;
}

}  // namespace sorvik::platform

#endif
