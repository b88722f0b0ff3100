// The table lock on POSIX: the robust process-shared mutex of the lock
// object (lock_object.h), with the holder word that says which thread of
// which attachment holds it, so that a waiter can tell a holder that is gone
// without the kernel marking the mutex (an attachment closed, a process in
// another PID namespace ended) from one that merely keeps it, and a waiter
// gives up at the site's bound.
#include "platform/platform.h"
#include "platform/posix/forked_child.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/monotonic_clock.h"
#include "platform/posix/region_state.h"
#include "platform/posix/sharer_slots.h"

#include <errno.h>
#include <pthread.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <ctime>

namespace sorvik::platform {

namespace {

// How long a waiter waits before it looks whether the holder still exists.
constexpr long kHolderCheckNanoseconds = 200 * 1000 * 1000;

// This thread's id, learnt once per thread; a forked child's thread, which
// has an id of its own, learns it afresh.
std::atomic<uint32_t> gForks{0};

int32_t thisThreadId() {
    struct Cached {
        int32_t threadId = 0;
        uint32_t forks = 0;
    };
    // Initial-exec, so that no first use on a thread allocates: a signal
    // handler may be the first to lock on its thread.
    static thread_local Cached cached __attribute__((tls_model("initial-exec")));
    const uint32_t forks = gForks.load(std::memory_order_relaxed);
    if (cached.threadId == 0 || cached.forks != forks) {
        cached.threadId = static_cast<int32_t>(syscall(SYS_gettid));
        cached.forks = forks;
    }
    return cached.threadId;
}

// A process may close its descriptors (as some do after a fork) and so
// free its slot while its thread still holds the lock. Where the holder runs
// in this PID namespace, the kernel says whether its process has ended and
// whether the thread exists; ids of other namespaces cannot be asked.
bool holderThreadLives(const RegionState *state, uint64_t holder, uint64_t holderProcess) {
    if (state->pidNamespace == 0 || (holderProcess & 0xffffffffu) != (state->pidNamespace & 0xffffffffu))
        return false;
    const auto processId = static_cast<pid_t>(holderProcess >> 32);
    if (processId <= 0) return false;
    // A process that has ended but not yet been waited for still has its
    // id; its pidfd reads ready from the moment it ended.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, processId, 0));
    if (pidfd < 0) return errno != ESRCH;
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = poll(&ended, 1, 0);
    close(pidfd);
    if (ready != 0) return ready < 0;
    return syscall(SYS_tgkill, processId, holderThread(holder), 0) == 0 || errno != ESRCH;
}

// Called when the mutex has been held for a while. A holder normally ends
// with the kernel marking the mutex, but not when its attachment had already
// let go of the mapping; then the mutex still names a thread that is gone.
// Only the kernel's word counts as proof: the holder word names the
// attachment, and that attachment's slot is free or given to another, and
// where the kernel can be asked, the holding thread no longer exists. A
// holder this process cannot see in /proc (hidepid, another PID namespace)
// is never taken for gone. Such a mutex is marked here exactly as the
// kernel marks it, so that the next locker takes it with EOWNERDEAD and
// repairs the table. The mark is one compare-and-swap on the futex word, so
// of several waiters that find the holder gone only one marks it, and a
// mutex taken meanwhile by a live thread is left alone.
void markVanishedHolder(LockObject *lock, const RegionState *state) {
    if (!lock->futexWordChecked) return;
    std::atomic_ref<int> word = futexWord(lock);
    int seen = word.load();
    const int32_t owner = seen & FUTEX_TID_MASK;
    if (owner == 0 || (seen & FUTEX_OWNER_DIED) != 0) return;
    // Every holder clears the word before it lets go, so one that names the
    // owning thread was written by the current holder.
    const uint64_t holder = lock->holder.load(std::memory_order_acquire);
    if (holderThread(holder) != owner) return;
    const uint64_t holderProcess = lock->holderProcess.load(std::memory_order_relaxed);
    if (slotState(lock, state->tableFd, holderSlot(holder), holderToken(holder)) != SlotState::gone) return;
    if (holderThreadLives(state, holder, holderProcess)) return;
    if (!word.compare_exchange_strong(seen, (seen & FUTEX_WAITERS) | FUTEX_OWNER_DIED)) return;
    syscall(SYS_futex, &lock->mutex.__data.__lock, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void forgetThreadIdentity() { gForks.fetch_add(1, std::memory_order_relaxed); }

uint32_t forksSoFar() { return gForks.load(std::memory_order_relaxed); }

LockResult lockRegion(SharedRegion *region) {
    if (!region->state) return LockResult::failed;
    auto *lock = static_cast<LockObject *>(region->state->lockView);
    // Learnt before the lock is taken, so that holding it costs no system call.
    const uint64_t me = holderWord(thisThreadId(), region->state->slot.slot, region->state->slot.token);
    int result = pthread_mutex_trylock(&lock->mutex);
    [[maybe_unused]] const bool waited = result == EBUSY;
    const uint64_t giveUp = waited ? nowMilliseconds() + region->waitMilliseconds : 0;
    while (result == EBUSY) {
        const uint64_t now = nowMilliseconds();
        if (now >= giveUp) return LockResult::timedOut;
        // The wall clock rather than a steady one, since ThreadSanitizer
        // knows pthread_mutex_timedlock and not pthread_mutex_clocklock; a
        // jump of the clock only moves the next look at the holder, and the
        // bound is kept on the steady clock.
        const long slice = std::min<long>(kHolderCheckNanoseconds, static_cast<long>(giveUp - now) * 1000000L);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += slice;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
        result = pthread_mutex_timedlock(&lock->mutex, &deadline);
        if (result == ETIMEDOUT) {
            markVanishedHolder(lock, region->state);
            result = EBUSY;
        }
    }
    if (result != 0 && result != EOWNERDEAD) return LockResult::failed;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer counts a timed acquisition only when it answers 0.
    if (result == EOWNERDEAD && waited) {
        __tsan_mutex_pre_lock(&lock->mutex, 0);
        __tsan_mutex_post_lock(&lock->mutex, 0, 0);
    }
#endif
    if (result == EOWNERDEAD) pthread_mutex_consistent(&lock->mutex);
    lock->holderProcess.store(region->state->processWord, std::memory_order_relaxed);
    lock->holder.store(me, std::memory_order_release);
    lock->acquisitions.store(lock->acquisitions.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return result == 0 ? LockResult::acquired : LockResult::ownerDied;
}

void unlockRegion(SharedRegion *region) {
    auto *lock = static_cast<LockObject *>(region->state->lockView);
    lock->holder.store(0, std::memory_order_relaxed);
    lock->holderProcess.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&lock->mutex);
}

}  // namespace sorvik::platform
