// sorvikctl keep: a supervisor that acts on the shared table. Its count is the
// table's, so it includes every copy on the machine, whoever started it, and
// every slot a launcher holds; each copy it starts is a `sorvikctl run` child,
// which takes the slot in one step, so that keep, other launchers and
// programs that log in themselves never pass the permit together. A copy it
// starts counts in the table from its run's login on, which the run tells
// it through a pipe; until then keep counts it itself.
//
// The library may keep a call waiting for another process up to the site's
// bound, and a stop must not wait for that: a thread of its own waits for
// SIGTERM, SIGINT and SIGHUP and acts on them at once, stopping the copies and
// killing those that outlast the grace time. The main thread reads the table
// without the keeper's mutex and acts with it, and acts on nothing once
// stopping: no copy is started after keep was told to stop.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "keep_record.h"
#include "records.h"
#include "table/names.h"

namespace sorvikctl {

namespace {

// The status by which a `run` child says that no slot was free.
constexpr int kRefused = kNoSlot;

// The descriptor on which a copy's run says that it took its slot.
constexpr int kSlotFd = 3;

// The `run` command line of one copy, which says "no slot" with the status
// above, and tells keep on kSlotFd when it took its slot.
std::vector<std::string> runCommandLine(const std::string &self, const std::string &name,
                                        const std::vector<std::string> &command) {
    std::vector<std::string> line{self, "run", "--refused-status", std::to_string(kRefused), "--slot-fd",
                                  std::to_string(kSlotFd), name, "--"};
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

// How often the table is read. The table's count is recounted (a walk of
// /proc) when a start or a stop depends on it, and once a second otherwise,
// for copies that ended without giving their slot back and copies started
// without one.
constexpr double kPoll = 0.25;
constexpr double kRecountEvery = 1.0;
// "At once", for a command that cannot be run.
constexpr double kAtOnce = 2.0;
// Pauses after a refusal: a slot may free at any moment, but a permit that
// stays reached is not worth a start every poll.
constexpr double kRefusedFirst = 0.25;
constexpr double kRefusedLongest = 2.0;

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// syslog's priorities, for journald to read from the start of a line.
enum Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Whether standard error is the journal's stream, as systemd tells a service
// in JOURNAL_STREAM ("device:inode"); only then are lines given a priority.
bool toJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

struct Copy {
    pid_t pid;
    int number;       // in the order keep started them, from 1
    double started;
    int slotPipe;     // where its run says it took its slot; -1 once it has said or ended
    bool holdsSlot;   // its run took its slot, so the table counts the copy
    double stopAt;    // when SIGTERM was sent; 0 while it is not being stopped
    bool killed;
    bool restart;     // stopped for a stale liveness report: replaced at once
};

struct Keeper {
    std::string name;
    KeepOptions options;
    std::vector<std::string> runLine;
    sigset_t childMask;
    int devNull = -1;
    bool journal = false;

    std::vector<Copy> copies;
    int startedCount = 0;
    double pause = 0;      // the back-off after the next exit
    double notBefore = 0;  // no start before this, after an exit
    double refusedPause = 0;
    double refusedUntil = 0;
    double lastRecount = -1e9;
    bool killedAny = false;        // a run that never gave its slot back
    std::vector<pid_t> killedCommands;  // commands killed with their run, perhaps not yet ended
    int restartsOwed = 0;
    bool haveRecord = true;
    int32_t min = 0;
    int32_t permit = 0;
    // The record's liveness stamp as last read, and when (on keep's own
    // clock) it last changed to a report.
    int32_t stamp = 0;
    double stampChanged = 0;
    bool reported = false;  // a change to a report was seen
    std::string lastNotice;  // said once until it changes
    bool stopping = false;

    // Held by whichever thread reads or changes any of the above but name,
    // options, runLine, childMask, devNull and journal, which stay as set;
    // never across a call of the library, which may wait.
    std::mutex mutex;
    std::atomic<bool> finished{false};  // the main thread is done: the signal thread ends
};

void say(const Keeper &k, Priority priority, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say(const Keeper &k, Priority priority, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (k.journal)
        std::fprintf(stderr, "<%d>sorvikctl keep %s: %s\n", priority, k.name.c_str(), text);
    else
        std::fprintf(stderr, "sorvikctl keep %s: %s\n", k.name.c_str(), text);
}

// Says `text` unless it was the last thing said this way: a state that
// lasts is said once, not at every poll.
void sayOnce(Keeper &k, Priority priority, const std::string &text) {
    if (text == k.lastNotice) return;
    k.lastNotice = text;
    say(k, priority, "%s", text.c_str());
}

std::string copies(int32_t n) { return n == 1 ? "1 copy" : std::to_string(n) + " copies"; }

// The pids of the children of `pid`, as far as the kernel lists them (none
// without CONFIG_PROC_CHILDREN: a copy then settles by time alone, and a kill
// reaches only run's group).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    FILE *file = std::fopen(path, "re");
    if (!file) return children;
    long child;
    while (std::fscanf(file, "%ld", &child) == 1) children.push_back(static_cast<pid_t>(child));
    std::fclose(file);
    return children;
}

void start(Keeper &k, double at) {
    std::vector<char *> argv;
    for (const std::string &word : k.runLine) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    int slot[2];
    if (pipe2(slot, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(k, kError, "cannot start a process: %s", std::strerror(errno));
        k.refusedPause = kRefusedLongest;
        k.refusedUntil = at + k.refusedPause;
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own: a terminal's Ctrl-C reaches keep alone, which
        // stops its copies in order, and SIGKILL reaches the whole copy.
        setpgid(0, 0);
        // A copy in the background of a terminal would be stopped on reading it.
        if (k.devNull >= 0) dup2(k.devNull, STDIN_FILENO);
        // dup2 leaves the copy open across the exec, blocking as run expects.
        if (slot[1] == kSlotFd) fcntl(kSlotFd, F_SETFD, 0);
        else dup2(slot[1], kSlotFd);
        fcntl(kSlotFd, F_SETFL, 0);
        sigprocmask(SIG_SETMASK, &k.childMask, nullptr);
        execv(argv[0], argv.data());
        _exit(kRunFailed);
    }
    close(slot[1]);
    if (pid < 0) {
        close(slot[0]);
        say(k, kError, "cannot start a process: %s", std::strerror(errno));
        k.refusedPause = kRefusedLongest;
        k.refusedUntil = at + k.refusedPause;
        return;
    }
    // Both sides set the group, so that it exists before any signal is sent to it.
    setpgid(pid, pid);
    const int number = ++k.startedCount;
    k.copies.push_back(Copy{pid, number, at, slot[0], false, 0, false, false});
    say(k, kInfo, "started copy %d (pid %d)", number, pid);
}

// Reads what a copy's run said of its slot: a line once it took it, the
// end of the pipe once it ended or was refused.
void hearSlot(Copy &copy) {
    if (copy.slotPipe < 0) return;
    char said[8];
    const ssize_t got = read(copy.slotPipe, said, sizeof said);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got > 0) copy.holdsSlot = true;
    close(copy.slotPipe);
    copy.slotPipe = -1;
}

void stop(Keeper &k, Copy &copy, double at, bool restart, const char *why) {
    if (copy.stopAt > 0) return;
    copy.stopAt = at;
    copy.restart = restart;
    say(k, kNotice, "stopping copy %d (pid %d): %s", copy.number, copy.pid, why);
    // run passes it on to the command once.
    kill(copy.pid, SIGTERM);
}

// After the grace time: the command, in the group it may lead of its own,
// and the run that started it with whatever is left in its group.
void killCopy(Keeper &k, Copy &copy) {
    copy.killed = true;
    k.killedAny = true;
    say(k, kWarning, "copy %d (pid %d) did not stop within %gs; killing it", copy.number, copy.pid, k.options.grace);
    for (const pid_t child : childrenOf(copy.pid)) {
        k.killedCommands.push_back(child);
        if (getpgid(child) == child)
            kill(-child, SIGKILL);
        else
            kill(child, SIGKILL);
    }
    // Not yet reaped, run's pid still names its group.
    kill(-copy.pid, SIGKILL);
}

std::string statusText(int status) {
    if (status > 128 && status <= 128 + 64) {
        const char *what = strsignal(status - 128);
        return "status " + std::to_string(status) + " (" + (what ? what : "signal") + ")";
    }
    return "status " + std::to_string(status);
}

void ended(Keeper &k, const Copy &copy, int status, double at) {
    const double ran = at - copy.started;
    if (copy.stopAt > 0) {
        say(k, kInfo, "copy %d (pid %d) ended with %s after %.1fs", copy.number, copy.pid, statusText(status).c_str(),
            ran);
        if (copy.restart) ++k.restartsOwed;
        return;
    }
    if (status == kRefused && !copy.holdsSlot) {
        k.refusedPause = k.refusedPause == 0 ? kRefusedFirst : std::min(k.refusedPause * 2, kRefusedLongest);
        k.refusedUntil = at + k.refusedPause;
        say(k, kWarning, "copy %d refused: no slot was free; trying again in %gs", copy.number, k.refusedPause);
        return;
    }
    say(k, kInfo, "copy %d (pid %d) ended with %s after %.1fs", copy.number, copy.pid, statusText(status).c_str(),
        ran);
    if (ran >= k.options.backoffMax) k.pause = k.options.backoffMin;
    if ((status == 126 || status == 127) && ran < kAtOnce) {
        k.notBefore = at + k.options.backoffMax;
        say(k, kError, "the command cannot be run (status %d); next start in %gs", status, k.options.backoffMax);
        return;
    }
    // Copies that end together are one failure, not several.
    if (at < k.notBefore) return;
    k.notBefore = at + k.pause;
    say(k, kNotice, "back-off: next start in %gs", k.pause);
    k.pause = std::min(k.pause * 2, k.options.backoffMax);
}

void reap(Keeper &k, double at) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (size_t i = 0; i < k.copies.size(); ++i) {
            if (k.copies[i].pid != pid) continue;
            hearSlot(k.copies[i]);
            if (k.copies[i].slotPipe >= 0) close(k.copies[i].slotPipe);
            const Copy copy = k.copies[i];
            k.copies.erase(k.copies.begin() + static_cast<long>(i));
            ended(k, copy, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), at);
            break;
        }
    }
}

void watchCopies(Keeper &k, double at) {
    for (Copy &copy : k.copies) {
        hearSlot(copy);
        if (copy.stopAt > 0 && !copy.killed && at - copy.stopAt >= k.options.grace) killCopy(k, copy);
    }
}

int count(const Keeper &k, bool (*which)(const Copy &)) {
    int n = 0;
    for (const Copy &copy : k.copies) n += which(copy) ? 1 : 0;
    return n;
}
// A copy whose run has not yet taken its slot, which the table does not
// count yet.
bool unsettled(const Copy &c) { return c.slotPipe >= 0 && c.stopAt == 0; }
bool beingStopped(const Copy &c) { return c.stopAt > 0; }
bool restarting(const Copy &c) { return c.stopAt > 0 && c.restart; }

void recordGone(Keeper &k, double at) {
    if (!k.haveRecord) return;
    k.haveRecord = false;
    k.restartsOwed = 0;
    if (!k.options.enforce || k.copies.empty()) {
        say(k, kWarning, "the record was deleted; starting no more copies%s",
            k.copies.empty() ? "" : ", leaving the running ones alone");
        return;
    }
    say(k, kWarning, "the record was deleted; starting no more copies and stopping mine (--enforce)");
    for (Copy &copy : k.copies) stop(k, copy, at, false, "its record was deleted");
}

void followLimits(Keeper &k, const Record &record) {
    const int32_t min = record.fields.minExeCount, permit = record.fields.permitExeCount;
    const std::string note = limitsNote(k.haveRecord, min, permit, k.min, k.permit);
    if (note.empty()) return;
    say(k, kNotice, "%s", note.c_str());
    k.haveRecord = true;
    k.min = min;
    k.permit = permit;
    // A slot that was refused may be free under the new limits.
    k.refusedPause = 0;
    k.refusedUntil = 0;
    k.lastNotice.clear();
}

void enforcePermit(Keeper &k, const Record &record, int32_t running, double at) {
    int excess = running - record.fields.permitExeCount - count(k, beingStopped);
    // The newest first: the oldest have shown that they run well.
    for (auto copy = k.copies.rbegin(); excess > 0 && copy != k.copies.rend(); ++copy) {
        if (copy->stopAt > 0) continue;
        const std::string why = "over the permit (" + copies(running) + " run, " +
                                std::to_string(record.fields.permitExeCount) + " permitted)";
        stop(k, *copy, at, false, why.c_str());
        --excess;
    }
}

// The stamp moves in whole seconds, so a program that reports more often
// than that changes it once a second; a copy is judged stale only once the
// stamp stood still for the limit and that second more.
constexpr double kStampStep = 1.0;

// A liveness report shows as a change of the record's stamp. Its value is the
// reporting process's clock, which may lie ahead of keep's or behind it, and
// may step: so only that it changed counts, timed on keep's own monotonic
// clock, never what it says. A change to 0 or -1 (a reset) is no report.
void watchStamp(Keeper &k, const Record &record, double at) {
    const int32_t stamp = record.fields.activeTime;
    if (stamp == k.stamp) return;
    k.stamp = stamp;
    if (stamp == 0 || stamp == -1) return;
    k.stampChanged = at;
    k.reported = true;
}

// The record's liveness stamp is the record's, not one copy's: any copy's
// report shows the program alive. A copy younger than the limit has not yet
// had its time to report.
void restartStale(Keeper &k, const Record &record, double at) {
    watchStamp(k, record, at);
    if (k.options.stale <= 0 || k.restartsOwed > 0 || count(k, restarting) > 0) return;
    const double still = at - k.stampChanged;
    if (still <= k.options.stale + kStampStep) return;
    Copy *oldest = nullptr;
    for (Copy &copy : k.copies)
        if (copy.stopAt == 0 && copy.holdsSlot && at - copy.started > k.options.stale &&
            (!oldest || copy.started < oldest->started))
            oldest = &copy;
    if (!oldest) return;
    const std::string seconds = std::to_string(std::lround(still)) + "s, over " +
                                std::to_string(std::lround(k.options.stale)) + "s";
    const std::string why = k.reported ? "stale: the liveness stamp has not changed for " + seconds
                                       : "stale: no liveness report for " + seconds;
    stop(k, *oldest, at, true, (why + "; restarting it").c_str());
}

void startWanted(Keeper &k, const Record &record, int32_t running, double at) {
    // A stale copy being restarted gives its slot back before keep reaps it:
    // its replacement is started once it has ended, one at a time.
    if (count(k, restarting) > 0) return;
    const int pending = count(k, unsettled);
    int wanted = std::max(record.fields.minExeCount - running - pending, k.restartsOwed > 0 ? 1 : 0);
    if (wanted <= 0) {
        k.lastNotice.clear();
        return;
    }
    const int room = record.fields.permitExeCount - running - pending;
    if (room <= 0) {
        sayOnce(k, kWarning,
                "below the minimum of " + std::to_string(record.fields.minExeCount) + " but at the permit: " +
                    copies(running) + " run, " + std::to_string(record.fields.permitExeCount) + " permitted");
        k.restartsOwed = 0;
        return;
    }
    k.lastNotice.clear();
    wanted = std::min(wanted, room);
    for (int i = 0; i < wanted; ++i) start(k, at);
    k.restartsOwed = 0;
}

// Whether the count the table holds now would make keep start or stop a
// copy; it is recounted before keep does.
bool wouldAct(const Keeper &k, const Record &record, bool mayStart) {
    const int32_t counted = record.fields.exeCount + count(k, unsettled);
    if (k.options.enforce && record.fields.exeCount > record.fields.permitExeCount) return true;
    if (!mayStart) return false;
    return k.restartsOwed > 0 ||
           (counted < record.fields.minExeCount && counted < record.fields.permitExeCount);
}

// One look at the table, and what follows from it: the table read without
// the mutex, each decision made with it, and none once keep is stopping.
void step(Keeper &k, double at) {
    {
        std::lock_guard<std::mutex> held(k.mutex);
        watchCopies(k, at);
        if (k.stopping) return;
    }
    std::optional<Record> record = findRecord(k.name);
    bool mayStart = false;
    {
        std::lock_guard<std::mutex> held(k.mutex);
        if (k.stopping) return;
        if (!record) return recordGone(k, at);
        followLimits(k, *record);
        restartStale(k, *record, at);
        mayStart = at >= k.notBefore && at >= k.refusedUntil;
        // The table's count holds every slot the moment it is taken or given
        // back; what it learns only from a recount (a copy that ended
        // without giving its slot back, one started without taking one) it
        // learns within a second, and before keep acts on it.
        if (!wouldAct(k, *record, mayStart) && at - k.lastRecount < kRecountEvery) return;
        k.lastRecount = at;
    }
    IsProcessMustReExecute(k.name.c_str());
    record = findRecord(k.name);
    std::lock_guard<std::mutex> held(k.mutex);
    if (k.stopping) return;
    if (!record) return recordGone(k, at);
    const int32_t running = record->fields.exeCount;
    if (k.options.enforce) enforcePermit(k, *record, running, at);
    if (mayStart) startWanted(k, *record, running, at);
}

void stopAll(Keeper &k, int signal, double at) {
    if (k.stopping) {
        // A second signal: no more waiting.
        for (Copy &copy : k.copies)
            if (!copy.killed) copy.stopAt = at - k.options.grace;
        return;
    }
    k.stopping = true;
    say(k, kNotice, "%s: stopping %s", strsignal(signal), copies(static_cast<int32_t>(k.copies.size())).c_str());
    for (Copy &copy : k.copies) {
        copy.restart = false;
        stop(k, copy, at, false, "keep is stopping");
    }
}

// Whether process `pid` has ended: it is gone, or a zombie. A process sent
// SIGKILL still runs, and is counted by its name, until the kernel has
// ended it, which on a busy machine can come after its parent has ended.
bool hasEnded(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *file = std::fopen(path, "re");
    if (!file) return true;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char *close = read ? std::strrchr(line, ')') : nullptr;
    return !close || close[1] != ' ' || close[2] == 'Z' || close[2] == 'X';
}

// Waits until every process in `pids` has ended, at most `seconds`; those
// that have not.
size_t awaitEnded(const std::vector<pid_t> &pids, double seconds) {
    const double until = now() + seconds;
    for (;;) {
        size_t running = 0;
        for (const pid_t pid : pids) running += hasEnded(pid) ? 0 : 1;
        if (running == 0 || now() >= until) return running;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// How long keep, when it stops, waits for the commands it killed to end
// before it recounts: the kernel ends a killed process unless it waits
// uninterruptibly in a device or file system, which may take any time.
constexpr double kKilledEndLimit = 10.0;

// Waits up to `seconds` for one of the blocked signals; it, or 0.
int waitForSignal(const sigset_t &signals, double seconds) {
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    const int got = sigtimedwait(&signals, nullptr, &wait);
    return got > 0 ? got : 0;
}

// The next moment something is due: a poll, or a copy's grace running out.
double nextWake(const Keeper &k, double at) {
    double wake = at + kPoll;
    // A start due after a back-off is made when it is due, not at the next poll.
    for (const double due : {k.notBefore, k.refusedUntil})
        if (due > at) wake = std::min(wake, due);
    for (const Copy &copy : k.copies)
        if (copy.stopAt > 0 && !copy.killed) wake = std::min(wake, copy.stopAt + k.options.grace);
    return wake;
}

// The signal thread: acts on a stopping signal the moment it comes, and once
// stopping, kills each copy as its grace time runs out, whatever the main
// thread waits for.
void watchSignals(Keeper &k, sigset_t stops) {
    while (!k.finished) {
        double wake;
        {
            std::lock_guard<std::mutex> held(k.mutex);
            const double at = now();
            if (k.stopping) watchCopies(k, at);
            wake = std::min(nextWake(k, at), at + kPoll) - at;
        }
        const int got = waitForSignal(stops, std::max(0.0, wake));
        if (got == 0) continue;
        std::lock_guard<std::mutex> held(k.mutex);
        stopAll(k, got, now());
    }
}

// This program's own file, resolved once: every copy is started by the
// sorvikctl that keeps it.
std::string ownExecutable() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    return path;
}

}  // namespace

int keepRunning(const std::string &name, const KeepOptions &options, const std::vector<std::string> &command) {
    Record record;
    if (const int refused = takeRecordToKeep(name, command, &record); refused != 0) return refused;
    const std::string self = ownExecutable();
    if (self.empty()) {
        std::fprintf(stderr, "sorvikctl keep: cannot find its own program: %s\n", std::strerror(errno));
        return kRunFailed;
    }

    Keeper k;
    k.name = record.baseName;
    k.options = options;
    k.runLine = runCommandLine(self, k.name, command);
    k.journal = toJournal();
    k.devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    k.pause = options.backoffMin;
    k.min = record.fields.minExeCount;
    k.permit = record.fields.permitExeCount;
    // What the stamp said before keep started tells nothing of when it
    // changed: its age is counted from now.
    k.stamp = record.fields.activeTime;
    k.stampChanged = now();
    k.reported = k.stamp != 0 && k.stamp != -1;

    // Blocked from here on in every thread and waited for, as run does: the
    // stopping signals by the signal thread, SIGCHLD by this one. The copies
    // get the mask keep was started with.
    signal(SIGCHLD, SIG_DFL);
    sigset_t stops, children, all;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    all = stops;
    sigaddset(&all, SIGCHLD);
    sigprocmask(SIG_BLOCK, &all, &k.childMask);

    say(k, kInfo, "keeping at least %s running (permit %d)", copies(k.min).c_str(), k.permit);
    std::thread signals(watchSignals, std::ref(k), stops);
    for (;;) {
        const double at = now();
        {
            std::lock_guard<std::mutex> held(k.mutex);
            reap(k, at);
            if (k.stopping && k.copies.empty()) break;
        }
        step(k, at);
        double wake;
        {
            std::lock_guard<std::mutex> held(k.mutex);
            wake = nextWake(k, at);
        }
        waitForSignal(children, std::max(0.0, wake - now()));
    }
    k.finished = true;
    signals.join();
    // A run killed outright never gave its slot back: a recount does, once
    // the commands killed with it have ended, for it counts those that run.
    if (k.killedAny) {
        const size_t unended = awaitEnded(k.killedCommands, kKilledEndLimit);
        IsProcessMustReExecute(k.name.c_str());
        if (unended > 0) {
            say(k, kWarning, "stopped; %zu killed %s not ended within %gs, and the table counts %s until a recount",
                unended, unended == 1 ? "command has" : "commands have", kKilledEndLimit,
                unended == 1 ? "it" : "them");
            return 0;
        }
    }
    say(k, kInfo, "stopped; every copy ended and its slot is given back");
    return 0;
}


}  // namespace sorvikctl
