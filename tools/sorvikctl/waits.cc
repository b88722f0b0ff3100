/*
 * Explains on standard error why a library call timed out. gaveUp checks errno for ETIMEDOUT and
 * builds its message through gaveUpWaiting, which joins the configured wait with whoKeepsTheTable.
 * whoKeepsTheTable checks the table's lock first, then the save turn, then the attach lock, and
 * stops at the first that is held. processCondition then describes the holder's process from what
 * Linux shows under /proc and the cgroup v2 files.
 */
#include "waits.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "site.h"
#include "table/attachment.h"

namespace sorvikctl {
namespace {

// A file that cannot be opened or read yields "", which the callers below treat as information
// that is not there.
std::string readText(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The value of `key:` in /proc/PID/status, "" without it.
std::string statusField(const std::string &status, const std::string &key) {
    // The leading newline ties the key to the start of a line, so "Pid" cannot match inside
    // "TracerPid".
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    // The offset skips the newline and the colon, which is 2 plus the key's length. For
    // "\nTracerPid:\t0" that is 9 + 2, and the loop then skips the tab.
    size_t start = at + key.size() + 2;
    while (start < status.size() && (status[start] == ' ' || status[start] == '\t')) ++start;
    // When the last line has no newline, find returns npos and substr runs to the end of the text.
    return status.substr(start, status.find('\n', start) - start);
}

// The cgroup v2 directory of a process, "" when it has none of its own.
std::string cgroupOf(const std::string &pid) {
    const std::string cgroups = readText("/proc/" + pid + "/cgroup");
    // The "0::" line is the unified hierarchy entry. Its path is relative to the /sys/fs/cgroup
    // mount.
    const size_t unified = cgroups.find("0::");
    if (unified == std::string::npos) return "";
    const size_t start = unified + 3;
    return "/sys/fs/cgroup" + cgroups.substr(start, cgroups.find('\n', start) - start);
}

// %g drops needless zeros: 5000 ms gives "5 s" and 1500 ms gives "1.5 s".
std::string seconds() {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", kWaitMilliseconds / 1000.0);
    return text;
}

}  // namespace

std::string processCondition(uint32_t processId) {
    const std::string pid = std::to_string(processId);
    const std::string stat = readText("/proc/" + pid + "/stat");
    // The name in parentheses may itself hold ')', so the last one closes it. For "7 (a) b) T 1",
    // the name is "a) b" and the state is 'T', two characters past that ')'.
    const size_t close = stat.rfind(')');
    std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    const std::string who = "process " + pid + (close == std::string::npos ? "" : " (" + name + ")");
    if (close == std::string::npos || close + 2 >= stat.size()) return who;
    const char state = stat[close + 2];
    const std::string status = readText("/proc/" + pid + "/status");
    const std::string tracer = statusField(status, "TracerPid");
    const std::string cgroup = cgroupOf(pid);
    // The order of the checks picks the advice. A frozen cgroup comes first, then a tracer (state
    // 't' or a nonzero TracerPid) before a plain stop, so a process held by a debugger is not told
    // to take kill -CONT.
    if (!cgroup.empty() && readText(cgroup + "/cgroup.events").find("frozen 1") != std::string::npos)
        return who + ", which is frozen with its cgroup: echo 0 > " + cgroup + "/cgroup.freeze lets it go on";
    if (state == 't' || (!tracer.empty() && tracer != "0"))
        return who + ", which a debugger (process " + tracer + ") holds stopped: let it go on there, or end the debugger";
    if (state == 'T') return who + ", which is stopped: kill -CONT " + pid + " lets it go on";
    if (state == 'D')
        return who + ", which waits in the kernel for a disk or a network file system, and goes on once that answers";
    return who + ", which is running and lets go when its call ends";
}

std::string whoKeepsTheTable() {
    sorvik::platform::LockView view;
    // If the view cannot be opened, the lock holder and the saver's seat cannot be looked up. The
    // save turn and the attach lock are still checked.
    const bool viewed = sorvik::platform::openLockView(kRunDir, kRegionName, &view);
    std::string who;
    sorvik::platform::LockHolder holder;
    if (viewed && sorvik::platform::lockHolder(view, &holder)) {
        // A zero process ID means the holder could not be named.
        who = holder.processId != 0 ? "the table's lock is held by " + processCondition(holder.processId)
              : holder.otherNamespace ? "the table's lock is held by a process in another PID namespace"
                                      : "the table's lock is held by another process";
    } else if (const sorvik::platform::TurnHolder turn = sorvik::platform::saveTurnHolder(kRunDir, kRegionName);
               turn.held) {
        uint32_t saver = turn.processId;
        uint32_t seat = sorvik::kNoSaver;
        // If the turn gives no process ID, the saver's seat is read from the journal's SaveState
        // and mapped to a sharer's process through the open view. The seat stays kNoSaver when the
        // read fails.
        if (saver == 0 && viewed &&
            sorvik::platform::readJournal(kRunDir, kRegionName, &seat, sizeof seat,
                                          offsetof(sorvik::Journal, save) + offsetof(sorvik::SaveState, saver)) &&
            sorvik::platform::sharerHolder(view, seat, &holder))
            saver = holder.processId;
        who = saver != 0 ? "the turn to save the table is held by " + processCondition(saver)
                         : "the turn to save the table is held by another process";
    } else if (const uint32_t builder = sorvik::platform::attachLockHolder(kRunDir, kRegionName)) {
        who = "the table is being built by " + processCondition(builder);
    }
    // The view is closed only after every lookup that needs it is done.
    if (viewed) sorvik::platform::closeLockView(&view);
    return who;
}

std::string gaveUpWaiting() {
    const std::string who = whoKeepsTheTable();
    return "gave up after " + seconds() + " waiting for another process" + (who.empty() ? "" : "; " + who);
}

bool gaveUp(const std::string &doing) {
    // Any other errno counts as no timeout, so callers clear errno before the call they check.
    if (errno != ETIMEDOUT) return false;
    std::fprintf(stderr, "sorvikctl: could not %s: %s\n", doing.c_str(), gaveUpWaiting().c_str());
    return true;
}

}  // namespace sorvikctl
