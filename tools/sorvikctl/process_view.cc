/*
 * Turns the platform's report of how much of the process table this process can see into a
 * sentence for the user. The sentence is empty when it sees every process; otherwise it says what
 * the limit does to recounts and to can-execute, and how to lift it. The view is read afresh on
 * each call and no state is kept.
 */
#include "process_view.h"

#include <cstring>
#ifndef _WIN32
#include <grp.h>
#endif

#include "platform/platform.h"

namespace sorvikctl {
namespace {

// On Windows, or when getgrgid knows no group with that id, the number itself is given as the
// name.
std::string groupName(long long gid) {
#ifndef _WIN32
    if (const struct group *g = getgrgid(static_cast<gid_t>(gid))) return g->gr_name;
#endif
    return std::to_string(gid);
}

}  // namespace

std::string processViewNote() {
    const sorvik::platform::ProcessView view = sorvik::platform::processView();
    switch (view.kind) {
        case sorvik::platform::ProcessView::whole:
            return "";
        case sorvik::platform::ProcessView::hiddenByMount: {
            const std::string option = "hidepid=" + std::string(view.hidepid);
            const std::string mend = "add the user to the group " + groupName(view.group) +
                                     " that /proc's gid= mount option names (root's group when it names none), "
                                     "and log in again";
            // hidepid 1 or noaccess shuts out other users' processes, so a recount here is
            // impossible; any other hidepid value leads to the partial-view note below.
            const bool closed = std::strcmp(view.hidepid, "1") == 0 || std::strcmp(view.hidepid, "noaccess") == 0;
            if (closed)
                return "this process cannot read other users' processes: /proc is mounted with " + option +
                       ", so no recount can be made here; the running counts stay as they are and can-execute "
                       "answers no. To mend it, " + mend;
            return "this process sees only part of the machine's processes: /proc is mounted with " + option +
                   ", which hides other users' processes from this user; a recount here raises a running count "
                   "but never lowers one. To mend it, " + mend;
        }
        case sorvik::platform::ProcessView::ownPidNamespace:
            return "this process runs in a PID namespace with its own /proc (as in a container): processes that "
                   "share the table from outside it are not seen, and while any do, a recount here raises a "
                   "running count but never lowers one. To mend it, mount the host's /proc into the container";
        case sorvik::platform::ProcessView::noProc:
            return "there is no proc file system at /proc, so no process can be counted here: the running counts "
                   "stay as they are and can-execute answers no. To mend it, mount one (as root: mount -t proc "
                   "proc /proc)";
    }
    // Reached only when kind holds a value outside the named cases, and then the view is treated
    // as whole.
    return "";
}

}  // namespace sorvikctl
