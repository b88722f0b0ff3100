// sorvikctl run: a launcher for programs that do not link the library. It
// takes the slot in its own process, so that the take is one call under the
// table's lock and two launchers cannot both pass where one slot is free.
// What every system's launcher shares; each starts and supervises the
// command in its own way (run_posix.cc, run_win32.cc).
#ifndef SORVIKCTL_RUN_SLOT_H
#define SORVIKCTL_RUN_SLOT_H

#include <string>
#include <vector>

namespace sorvikctl {

// "2 copies of report_job run, 2 permitted", from the count the table holds.
std::string occupancy(const std::string &name);

enum class Try { taken, refused, gaveUp };

// The first try: a recount, through the library's census of every process,
// then a login, which the count just made admits or refuses. A recount
// keeps every slot a live launcher holds, so it is made freely. A login
// that had to wait for the table and gave up is refused, as every call that
// waited in vain is, but says why.
Try firstTry(const std::string &name);

// The first try and what it means for a launcher that waits for a slot
// only when `mayWait`: taken; else, with `*status` set to `refusedStatus`
// and the reason said on stderr, stop (it may not wait) or wait.
enum class FirstTry { taken, stop, wait };
FirstTry tryFirst(const std::string &name, bool mayWait, int refusedStatus, int *status);

// Says on stderr when no record limits `name`, or when the command's
// process would not count as a copy of it.
void noteTheName(const std::string &name, const std::vector<std::string> &command);

}  // namespace sorvikctl

#endif
