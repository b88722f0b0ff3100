// Who keeps sorvikctl waiting, and what it says once the library gave up:
// the holder of the table's lock, of the save turn, or of the attach lock of
// a program building the table, named with the state its process is in and
// what lets it go on.
#ifndef SORVIKCTL_WAITS_H
#define SORVIKCTL_WAITS_H

#include <cstdint>
#include <string>

namespace sorvikctl {

// The status of a command that gave up waiting for another process
// (EX_TEMPFAIL): the same command may be tried again once that one goes on.
constexpr int kGaveUp = 75;

// "process 1234 (report), which is stopped: kill -CONT 1234 lets it go on",
// and the like for a process stopped by a debugger, waiting in the kernel
// for a disk, frozen with its cgroup, or running.
std::string processCondition(uint32_t processId);

// Who keeps the table from the callers now, as processCondition says it:
// the lock's holder, else the save turn's, else the attach lock's; "" when
// nobody holds any of them, or cannot be named.
std::string whoKeepsTheTable();

// "gave up after 5 s waiting for another process; " and whoKeepsTheTable().
std::string gaveUpWaiting();

// Whether the library's last call gave up waiting for another process (it
// left errno ETIMEDOUT); if so, says on standard error what `doing` could not
// do and who kept it waiting.
bool gaveUp(const std::string &doing);

}  // namespace sorvikctl

#endif
