// A command that waits for the table's lock waits, as every client does, at
// most the site's bound; a holder stopped in a debugger or by Ctrl-Z keeps it
// waiting that long. The person at the terminal is told once who it is, in
// what state, and how long the wait may last.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "platform/platform.h"
#include "site.h"
#include "waits.h"

namespace sorvikctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSample = std::chrono::milliseconds(100);
// Far longer than any call holds the lock, short enough for a person, and
// said well within the bound, before the command gives up.
std::chrono::milliseconds patience() {
    return std::min(std::chrono::milliseconds(2000), std::chrono::milliseconds(kWaitMilliseconds / 4));
}

void watch() {
    const uint32_t self = static_cast<uint32_t>(getpid());
    // Mapped once for the life of the command: this process is attached (or
    // ends at once when it is not), so nobody rebuilds the object under the
    // view. Without one there is no lock to wait for.
    sorvik::platform::LockView view;
    if (!sorvik::platform::openLockView(kRunDir, kRegionName, &view)) return;
    sorvik::platform::LockHolder first;
    Clock::time_point since;
    bool watching = false;
    for (;;) {
        std::this_thread::sleep_for(kSample);
        sorvik::platform::LockHolder now;
        if (!sorvik::platform::lockHolder(view, &now) || now.processId == self) {
            watching = false;
            continue;
        }
        // Another holder, or the same one again, is no long wait.
        if (!watching || now.acquisition != first.acquisition || now.processId != first.processId) {
            first = now;
            since = Clock::now();
            watching = true;
            continue;
        }
        if (Clock::now() - since < patience()) continue;
        if (now.processId != 0)
            std::fprintf(stderr, "sorvikctl: the table's lock is held by %s; waiting until it lets go, at most %g s\n",
                         processCondition(now.processId).c_str(), kWaitMilliseconds / 1000.0);
        else if (now.otherNamespace)
            std::fprintf(stderr,
                         "sorvikctl: the table's lock is held by a process in another PID namespace, which this "
                         "one cannot see; waiting until it lets go, at most %g s\n",
                         kWaitMilliseconds / 1000.0);
        else
            std::fprintf(stderr,
                         "sorvikctl: the table's lock is held by another process; waiting until it lets go, at most "
                         "%g s\n",
                         kWaitMilliseconds / 1000.0);
        sorvik::platform::closeLockView(&view);
        return;
    }
}

}  // namespace

// The watcher takes none of the process's signals: they are the main
// thread's to wait for (sorvikctl run waits for SIGCHLD and passes every
// other signal on), and a thread that does not block one is where the
// kernel sends it.
void watchTheLock() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread(watch).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace sorvikctl
