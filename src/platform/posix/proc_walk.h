// The walk of /proc behind listProcesses, in parts that the task iterator's
// reader also takes for what it cannot tell itself.
#ifndef SORVIK_PLATFORM_POSIX_PROC_WALK_H
#define SORVIK_PLATFORM_POSIX_PROC_WALK_H

#include <cstddef>

#include "platform/platform.h"

namespace sorvik::platform {

// listProcesses's walk of /proc, whatever the task iterator would answer.
bool walkProc(ProcessVisitor visit, void *context, CutNameFilter wantFullName);

// Visits process `pid` (its decimal number, as /proc names it) from its
// /proc files under the open /proc directory `procFd`, as the walk does:
// next when it was visited or passed over (ended, a kernel thread), stop
// when the visitor ended the walk, failed when a read failed for a reason
// other than the process having ended.
enum class ProcVisit { next, stop, failed };
ProcVisit visitProcProcess(int procFd, const char *pid, ProcessVisitor visit, void *context,
                           CutNameFilter wantFullName);

// The full name of process `pid`, whose name the kernel cut to `cut` (15
// bytes and a NUL), into `out`: the executable's file name or the first or
// second word of its command line, read from a thread that still runs when
// the leader has ended (`leaderEnded`). cut when neither begins with the cut
// name, failed when a read failed for a reason other than the process
// having ended.
enum class NameLookup { found, cut, failed };
NameLookup lookUpFullName(int procFd, const char *pid, bool leaderEnded, const char *cut, char *out,
                          size_t outSize);

}  // namespace sorvik::platform

#endif
