// libxcb's connection handshake waits for the server's answer without limit
// and cannot be interrupted, so it runs on a thread of its own while the
// caller waits for it only until the deadline.
#include "platform/posix/x_connection.h"
#include "platform/posix/forked_child.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace sorvik::platform {
namespace {

constexpr int kDisplayWaitSeconds = 2;

struct PendingConnection {
    std::mutex lock;
    std::condition_variable finishedOrAbandoned;
    const Xcb *x = nullptr;
    xcb_connection_t *c = nullptr;
    bool finished = false;
    bool abandoned = false;
};

std::atomic<bool> gConnecting{false};

void *connectInBackground(void *argument) {
    auto *pending = static_cast<PendingConnection *>(argument);
    xcb_connection_t *c = pending->x->connect(nullptr, nullptr);
    bool abandoned;
    {
        std::lock_guard<std::mutex> hold(pending->lock);
        pending->c = c;
        pending->finished = true;
        abandoned = pending->abandoned;
        pending->finishedOrAbandoned.notify_one();
    }
    if (abandoned) {
        pending->x->disconnect(c);
        delete pending;
        gConnecting.store(false);
    }
    return nullptr;
}

// The thread may still run this library's code after its caller returned,
// so the library is kept loaded for the life of the process.
void keepLibraryLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&connectInBackground), &info) && info.dli_fname)
            dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

}  // namespace

void forgetConnectionAttempt() { gConnecting.store(false); }

timespec displayDeadlineFromNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += kDisplayWaitSeconds;
    return now;
}

int millisecondsLeft(const timespec &deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                           (static_cast<long long>(deadline.tv_nsec) - now.tv_nsec) / 1000000;
    return left <= 0 ? 0 : static_cast<int>(left);
}

xcb_connection_t *connectBy(const Xcb &x, const timespec &deadline) {
    if (gConnecting.exchange(true)) return nullptr;  // an earlier attempt still waits
    auto *pending = new (std::nothrow) PendingConnection;
    if (!pending) {
        gConnecting.store(false);
        return nullptr;
    }
    pending->x = &x;
    // The thread takes no signal meant for the caller's process.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, connectInBackground, pending) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        delete pending;
        gConnecting.store(false);
        return nullptr;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millisecondsLeft(deadline));
    {
        std::unique_lock<std::mutex> hold(pending->lock);
        if (!pending->finishedOrAbandoned.wait_until(hold, until, [pending] { return pending->finished; })) {
            pending->abandoned = true;
            keepLibraryLoaded();
            return nullptr;
        }
    }
    xcb_connection_t *c = pending->c;
    delete pending;
    gConnecting.store(false);
    return c;
}

}  // namespace sorvik::platform
