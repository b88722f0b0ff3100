// sorvikctl run on POSIX: the command in a process group of its own, every
// signal passed on to it, the terminal handed over while it runs.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "commands.h"
#include "run_slot.h"
#include "waits.h"
#include "listing.h"
#include "records.h"
#include "table/names.h"

namespace sorvikctl {

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether a signal's default action leaves a process running; such a
// signal does not end a wait for a slot.
bool harmless(int signal) { return signal == SIGCHLD || signal == SIGWINCH || signal == SIGURG || signal == SIGCONT; }

// Stops this process as a job-control stop does, until it is continued.
void stopSelf() { raise(SIGSTOP); }

// Sleeps `seconds` unless one of `signals` (blocked) arrives first; the
// signal that ends the wait, or 0. Ctrl-Z (or another SIGTSTP) stops the
// wait as it would stop any job.
int sleepUnlessSignalled(const sigset_t &signals, double seconds) {
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    for (;;) {
        const int got = sigtimedwait(&signals, nullptr, &wait);
        if (got == SIGTSTP) stopSelf();
        else if (got > 0 && !harmless(got)) return got;
        if (got < 0 && errno == EAGAIN) return 0;
        // EINTR or a signal that changes nothing: the rest of the wait is not
        // worth measuring to the nanosecond; a shorter sleep only polls sooner.
    }
}

// Takes a slot, waiting for one as `wait` says. True when taken (or when no
// record limits the name); else false with the exit status to give back.
bool takeSlot(const std::string &name, const RunWait &wait, int refusedStatus, const sigset_t &signals,
              int *status) {
    switch (tryFirst(name, wait.enabled, refusedStatus, status)) {
        case FirstTry::taken:
            return true;
        case FirstTry::stop:
            return false;
        case FirstTry::wait:
            break;
    }
    const double start = now();
    double pause = 0.01;
    double lastRecount = start;
    bool announced = false;
    for (;;) {
        if (!announced && isatty(STDERR_FILENO)) {
            std::fprintf(stderr, "sorvikctl run: waiting for a slot: %s\n", occupancy(name).c_str());
            announced = true;
        }
        double step = pause;
        if (wait.limit > 0) {
            const double left = start + wait.limit - now();
            if (left <= 0) {
                std::fprintf(stderr, "sorvikctl run: gave up after %gs: %s\n", wait.limit, occupancy(name).c_str());
                return false;
            }
            step = std::min(step, left);
        }
        if (const int signal = sleepUnlessSignalled(signals, step)) {
            *status = 128 + signal;
            return false;
        }
        pause = std::min(pause * 2, 1.0);
        // A launcher's logout frees its slot in the stored count at once; a
        // copy that ended without one shows only in a recount, which walks
        // every process and so is made once a second, not at every try.
        if (now() - lastRecount >= 1.0) {
            processCanExecute(name.c_str());
            lastRecount = now();
        }
        if (processLogIn(name.c_str())) return true;
    }
}

// Whether this process may hand the terminal on standard input to its
// command: it is one, and this process's group has it (the job runs in the
// foreground).
bool ownsTerminal() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// Gives the terminal's foreground to `group`. A background process may do so
// while SIGTTOU is blocked; this one blocks it for good.
void handTerminal(pid_t group) { tcsetpgrp(STDIN_FILENO, group); }

// In the child, before the exec: the command leads a process group of its
// own, so that a signal sent to the launcher's group reaches the command
// only as the launcher passes it on. Whatever reached the child in the
// launcher's group before it left is the launcher's to pass on, and is
// dropped here; what the terminal sends once it has the command's group is
// kept.
void leaveTheLaunchersGroup(const sigset_t &forwarded, bool takeTerminal) {
    setpgid(0, 0);
    sigset_t pending;
    sigpending(&pending);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&forwarded, s) != 1 || sigismember(&pending, s) != 1) continue;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(s, &ignore, &old);  // an ignored signal is discarded, pending or not
        sigaction(s, &old, nullptr);
    }
    if (takeTerminal) handTerminal(getpid());
}

// Starts `command` with the signal mask `childMask` in a process group of
// its own, handing it the terminal when `takeTerminal`. The child's pid, or
// -1 with the exit status a shell gives for a command it cannot run in
// *status.
pid_t start(const std::vector<std::string> &command, const sigset_t &childMask, const sigset_t &forwarded,
            bool takeTerminal, int *status) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "sorvikctl run: %s\n", std::strerror(errno));
        *status = kRunFailed;
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        leaveTheLaunchersGroup(forwarded, takeTerminal);
        sigprocmask(SIG_SETMASK, &childMask, nullptr);
        execvp(argv[0], argv.data());
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(error == ENOENT ? 127 : 126);
    }
    close(report[1]);
    if (pid < 0) {
        std::fprintf(stderr, "sorvikctl run: cannot start a process: %s\n", std::strerror(errno));
        close(report[0]);
        *status = kRunFailed;
        return -1;
    }
    // Here too, so that the group exists before any signal is passed on to
    // it. The terminal is handed over by the child alone: it drops what
    // reached it in the old group, which must not include what the terminal
    // sends to the new one.
    setpgid(pid, pid);
    // The pipe closes without a word when the exec succeeds.
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        std::fprintf(stderr, "sorvikctl run: cannot run %s: %s\n", command.front().c_str(), std::strerror(error));
        waitpid(pid, nullptr, 0);
        *status = error == ENOENT ? 127 : 126;
        return -1;
    }
    return pid;
}

// Passes every signal of `forwarded` sent to this process on to the
// child's group until the child ends; its exit status, 128 + N when signal N
// ended it. When the child stops for job control (Ctrl-Z), this process
// stops too, so that the shell sees its job stop; continued, it gives the
// terminal back to the child when `terminal` and it is in the foreground,
// and passes the SIGCONT on.
int superviseChild(pid_t child, const sigset_t &signals, bool terminal) {
    const pid_t self = getpid();
    for (;;) {
        siginfo_t info{};
        const int got = sigwaitinfo(&signals, &info);
        if (got < 0) continue;
        if (got != SIGCHLD) {
            // What this process raised itself, as SIGPIPE for a write to a
            // closed standard error, is nobody else's.
            if (info.si_code == SI_USER && info.si_pid == self) continue;
            if (got == SIGCONT && terminal && ownsTerminal()) handTerminal(child);
            kill(-child, got);
            continue;
        }
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG | WUNTRACED);
        if (ended == 0) continue;
        if (ended < 0) return kRunFailed;
        if (WIFSTOPPED(status)) {
            const int why = WSTOPSIG(status);
            if (why != SIGTSTP && why != SIGTTIN && why != SIGTTOU) continue;
            if (terminal && tcgetpgrp(STDIN_FILENO) == child) handTerminal(getpgrp());
            stopSelf();
            continue;
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
}

// The signals passed on to the command: all but those that only the kernel
// sends for this process's own faults, those that cannot be caught, SIGCHLD,
// which tells of the command itself, and the terminal's SIGTTIN and SIGTTOU,
// which tell this process of its own use of the terminal.
sigset_t forwardedSignals() {
    sigset_t set;
    sigfillset(&set);
    for (const int s : {SIGKILL, SIGSTOP, SIGCHLD, SIGTTIN, SIGTTOU, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
                        SIGABRT})
        sigdelset(&set, s);
    return set;
}

}  // namespace

int runCommand(const std::string &name, const RunWait &wait, int refusedStatus, int slotFd,
               const std::vector<std::string> &command) {
    noteTheName(name, command);

    // Blocked from here on, so that a signal can neither end the launcher
    // between taking the slot and giving it back, nor be lost while the
    // child starts; each is taken with sigwaitinfo and passed on. SIGTTOU
    // too, so that this process may write and hand the terminal over from
    // the background.
    // A parent that ignores SIGCHLD would have the child reaped unseen.
    signal(SIGCHLD, SIG_DFL);
    const sigset_t forwarded = forwardedSignals();
    sigset_t signals = forwarded, original;
    sigaddset(&signals, SIGCHLD);
    sigaddset(&signals, SIGTTOU);
    sigprocmask(SIG_BLOCK, &signals, &original);
    sigdelset(&signals, SIGTTOU);

    int status = 0;
    const bool taken = takeSlot(name, wait, refusedStatus, signals, &status);
    if (slotFd >= 0) {
        if (taken) (void)!write(slotFd, "slot\n", 5);
        close(slotFd);
    }
    if (!taken) return status;
    // Asked only now: the job may have been moved to the background while
    // it waited.
    const bool terminal = ownsTerminal();
    const pid_t child = start(command, original, forwarded, terminal, &status);
    if (child > 0) {
        status = superviseChild(child, signals, terminal);
        if (terminal && tcgetpgrp(STDIN_FILENO) == child) handTerminal(getpgrp());
    }
    processLogOut(name.c_str());
    return status;
}

}  // namespace sorvikctl
