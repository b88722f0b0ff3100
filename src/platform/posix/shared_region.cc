// The shared region on POSIX: two regular files in the site's run
// directory, NAME (the table) and NAME.lock (the lock object of
// lock_object.h, followed by the journal). Files in a directory of the
// site's own rather than objects in /dev/shm, which everyone may write: the
// directory's owner, group and mode decide who shares the table, and nobody
// outside can create, pre-empt or read the objects. Under /run they live on
// tmpfs, in memory like any shared memory.
//
// The files outlive their users, so the users are tracked with flock: every
// attached process holds a shared lock on NAME for as long as it is attached,
// and the kernel drops it when the process ends, however it ends. An attach
// is serialised by an exclusive flock on NAME.lock; an attach that can then
// lock NAME exclusively knows that nobody uses the region and builds it
// afresh.
#include "platform/platform.h"
#include "platform/posix/forked_child.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/monotonic_clock.h"
#include "platform/posix/region_state.h"
#include "platform/posix/run_directory.h"
#include "platform/posix/sharer_slots.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sorvik::platform {

namespace {

size_t pageRound(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

int flockRetrying(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// An exclusive flock, waited for at most `waitMilliseconds`: tried again
// after a pause that grows from a millisecond to fifty, so that a short
// wait costs little and a long one little CPU. ETIMEDOUT past the bound.
int flockExclusiveWithin(int fd, uint32_t waitMilliseconds) {
    const uint64_t giveUp = nowMilliseconds() + waitMilliseconds;
    long pause = 1000000;
    for (;;) {
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return -1;
        if (nowMilliseconds() >= giveUp) {
            errno = ETIMEDOUT;
            return -1;
        }
        const timespec wait = {0, pause};
        nanosleep(&wait, nullptr);
        pause = pause * 2 > 50000000 ? 50000000 : pause * 2;
    }
}

bool fail(int *error, int value) {
    *error = value;
    return false;
}

// Opens or creates the object `name` in the run directory, never through a
// symbolic link. One that is not a regular file, that others may open, or
// whose group is not the directory's is refused: its contents would reach
// users outside the site, or it could block or mislead its users.
int openObject(int directoryFd, const struct stat &directory, const char *name, int *error) {
    int fd = -1;
    bool created = false;
    // The open without O_CREAT comes first so that an object made by another
    // member of the group is taken as it is; the loop covers an object
    // created or removed between the two opens.
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
        fd = openRunObject(directoryFd, name, O_RDWR);
        if (fd >= 0 || errno != ENOENT) break;
        fd = openat(directoryFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    if (created) {
        // A directory without the setgid bit gives the creator's group, and
        // the umask may have taken the group's bits: the group must be able
        // to use what one member made.
        if (directory.st_gid != getegid()) (void)fchown(fd, static_cast<uid_t>(-1), directory.st_gid);
        (void)fchmod(fd, 0660);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        *error = EINVAL;
    } else if ((st.st_mode & S_IRWXO) != 0 || st.st_gid != directory.st_gid) {
        *error = EPERM;
    } else {
        return fd;
    }
    close(fd);
    // What this process made and cannot give the group's form would stand in
    // everyone's way until removed by hand.
    if (created) unlinkat(directoryFd, name, 0);
    return -1;
}

off_t sizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Empties the object and gives it `bytes` zero bytes, every page of them
// allocated: a tmpfs too small for them fails here (ENOSPC), not later with
// SIGBUS at the first touch of a page that was never there.
bool rebuildSize(int fd, size_t bytes) {
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return false;
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    if (error == 0) return true;
    // Where the file system cannot allocate ahead (EOPNOTSUPP) the pages come
    // as they are touched, as before; nothing else is let through.
    if (error == EOPNOTSUPP || error == EINVAL) return true;
    errno = error;
    return false;
}

void *mapShared(int fd, size_t bytes) {
    void *view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

bool initMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Whether the mutex's futex word is where futexWord looks, holding the
// owner's thread id while the mutex is held and nothing once it is not:
// what a waiter needs to mark a vanished holder's mutex as the kernel does.
bool futexWordShowsOwner(LockObject *lock) {
    if (pthread_mutex_lock(&lock->mutex) != 0) return false;
    const int held = futexWord(lock).load();
    pthread_mutex_unlock(&lock->mutex);
    const int released = futexWord(lock).load();
    return (held & FUTEX_TID_MASK) == static_cast<int>(syscall(SYS_gettid)) && released == 0;
}

bool lockChecksOut(const LockObject *lock, size_t tableBytes, size_t journalBytes) {
    return lock->magic.load(std::memory_order_acquire) == kLockMagic && lock->layout == kLockLayout &&
           lock->tableBytes == tableBytes && lock->journalBytes == journalBytes;
}

struct Attach {
    int directoryFd = -1;
    struct stat directory {};
    int lockFd = -1;
    int tableFd = -1;
    void *lockView = nullptr;
    void *table = nullptr;
    size_t lockBytes = 0;
    size_t tableBytes = 0;
    size_t journalBytes = 0;

    void release() {
        if (table) munmap(table, tableBytes);
        if (lockView) munmap(lockView, lockBytes);
        if (tableFd >= 0) close(tableFd);
        if (lockFd >= 0) close(lockFd);
        if (directoryFd >= 0) close(directoryFd);
    }
};

// Maps the lock object. Nobody else uses it when `unused`: one that does not
// check out is then made anew, never trusted; one in use that does not
// check out is refused, since its users' mutex and journal are not what this
// library would read.
bool mapLock(Attach *attach, bool unused, int *error) {
    const bool rightSize = sizeOf(attach->lockFd) == static_cast<off_t>(attach->lockBytes);
    if (rightSize) {
        attach->lockView = mapShared(attach->lockFd, attach->lockBytes);
        if (!attach->lockView) return fail(error, errno);
        if (lockChecksOut(static_cast<LockObject *>(attach->lockView), attach->tableBytes, attach->journalBytes))
            return true;
    }
    if (!unused) return fail(error, EUCLEAN);
    if (attach->lockView) munmap(attach->lockView, attach->lockBytes);
    attach->lockView = nullptr;
    if (!rebuildSize(attach->lockFd, attach->lockBytes)) return fail(error, errno);
    attach->lockView = mapShared(attach->lockFd, attach->lockBytes);
    if (!attach->lockView) return fail(error, errno);
    auto *lock = static_cast<LockObject *>(attach->lockView);
    // A process that dies before the magic is written leaves an object that
    // does not check out, so the next attach simply builds it again.
    if (!initMutex(&lock->mutex)) return fail(error, EAGAIN);
    lock->futexWordChecked = futexWordShowsOwner(lock) ? 1 : 0;
    lock->layout = kLockLayout;
    lock->tableBytes = attach->tableBytes;
    lock->journalBytes = attach->journalBytes;
    lock->magic.store(kLockMagic, std::memory_order_release);
    return true;
}

// Runs with the exclusive attach flock held on attach->lockFd.
bool attachLocked(const char *name, BuildRegion build, void *context, Attach *attach,
                  SharedRegion *region, int *error) {
    attach->tableFd = openObject(attach->directoryFd, attach->directory, name, error);
    if (attach->tableFd < 0) return false;
    const bool unused = flockRetrying(attach->tableFd, LOCK_EX | LOCK_NB) == 0;
    if (!unused && errno != EWOULDBLOCK) return fail(error, errno);
    if (!mapLock(attach, unused, error)) return false;
    if (unused) {
        // Nobody is attached: whatever the object holds is left over from
        // users that have gone. Start from zero bytes, as a new region does.
        if (!rebuildSize(attach->tableFd, attach->tableBytes)) return fail(error, errno);
    } else {
        if (flockRetrying(attach->tableFd, LOCK_SH) != 0) return fail(error, errno);
        // Mapping an object shorter than the table would fault on its end.
        if (sizeOf(attach->tableFd) != static_cast<off_t>(attach->tableBytes)) return fail(error, EUCLEAN);
    }
    attach->table = mapShared(attach->tableFd, attach->tableBytes);
    if (!attach->table) return fail(error, errno);

    region->table = attach->table;
    region->journal = static_cast<char *>(attach->lockView) + kLockHeader;
    if (unused) {
        std::memset(region->journal, 0, region->journalBytes);
        // Given up, the objects are left to the next attach, which finds them
        // unused and builds them afresh.
        if (!build(context, region)) return fail(error, 0);
        // Still holding the attach flock, so nobody can slip in between.
        if (flockRetrying(attach->tableFd, LOCK_SH) != 0) return fail(error, errno);
    }
    return true;
}

// Takes a slot for the attachment through a description of the table
// object that is its own. Without one, the attachment works all the same;
// only a lock it holds can then never be found gone.
void takeSlotOf(RegionState *state) {
    state->slotFd = openRunObject(state->directoryFd, state->tableName, O_RDWR);
    state->slot = takeSlot(static_cast<LockObject *>(state->lockView), state->slotFd, state->pidNamespace);
    if (state->slot.slot == kNoSlot && state->slotFd >= 0) {
        close(state->slotFd);
        state->slotFd = -1;
    }
}

// The attachments of this process, so that a forked child can give each a
// slot of its own: the child shares its parent's descriptions, and a lock
// on one of them lasts while either process does.
constexpr int kRememberedStates = 64;
std::atomic<RegionState *> gStates[kRememberedStates];

void rememberForForks(RegionState *state) {
    for (std::atomic<RegionState *> &remembered : gStates) {
        RegionState *none = nullptr;
        if (remembered.compare_exchange_strong(none, state)) return;
    }
}

void forgetForForks(RegionState *state) {
    for (std::atomic<RegionState *> &remembered : gStates) {
        RegionState *expected = state;
        if (remembered.compare_exchange_strong(expected, nullptr)) return;
    }
}

}  // namespace

void giveInheritedAttachmentsSlots() {
    for (std::atomic<RegionState *> &remembered : gStates) {
        RegionState *state = remembered.load();
        if (!state) continue;
        // Closing the child's copy leaves the parent's slot to the parent.
        if (state->slotFd >= 0) close(state->slotFd);
        state->pidNamespace = pidNamespaceOfSelf();
        state->processWord = processWord(getpid(), state->pidNamespace);
        takeSlotOf(state);
    }
}

int openTableDescription(const SharedRegion *region, int *error) {
    const RegionState *state = region->state;
    if (!state) {
        *error = EBADF;
        return -1;
    }
    const int fd = openRunObject(state->directoryFd, state->tableName, O_RDWR);
    if (fd < 0) *error = errno;
    return fd;
}

bool openRegion(const char *directory, const char *name, size_t tableBytes, size_t journalBytes,
                uint32_t waitMilliseconds, BuildRegion build, void *context, SharedRegion *region, int *error) {
    *region = SharedRegion{};
    *error = 0;
    // Nothing on this path allocates through C++: the loader runs it, and
    // where memory is so short that the C++ runtime could not even set
    // aside room for its exceptions, operator new, nothrow or not, ends the
    // process instead of failing.
    char lockName[kObjectNameRoom];
    if (!lockObjectName(name, lockName)) return fail(error, ENAMETOOLONG);
    void *stateMemory = std::malloc(sizeof(RegionState));
    if (!stateMemory) return fail(error, ENOMEM);
    auto *state = new (stateMemory) RegionState;
    region->tableBytes = tableBytes;
    region->journalBytes = journalBytes;

    Attach attach;
    attach.tableBytes = tableBytes;
    attach.journalBytes = journalBytes;
    attach.lockBytes = pageRound(kLockHeader + journalBytes);
    attach.directoryFd = openRunDirectory(directory);
    bool ok = attach.directoryFd >= 0 || fail(error, errno);
    ok = ok && (fstat(attach.directoryFd, &attach.directory) == 0 || fail(error, errno));
    // Whoever may write the directory may replace the objects in it.
    ok = ok && ((attach.directory.st_mode & S_IWOTH) == 0 || fail(error, EPERM));
    if (ok) attach.lockFd = openObject(attach.directoryFd, attach.directory, lockName, error);
    ok = ok && attach.lockFd >= 0;
    // Another attach, building the region perhaps, is waited for no longer
    // than any other process.
    ok = ok && (flockExclusiveWithin(attach.lockFd, waitMilliseconds) == 0 || fail(error, errno));
    if (ok) {
        ok = attachLocked(name, build, context, &attach, region, error);
        flockRetrying(attach.lockFd, LOCK_UN);
    }
    if (attach.lockFd >= 0) close(attach.lockFd);
    attach.lockFd = -1;
    const size_t nameLength = std::strlen(name);
    ok = ok && (nameLength < sizeof state->tableName || fail(error, ENAMETOOLONG));
    if (!ok) {
        attach.release();
        std::free(state);
        *region = SharedRegion{};
        return false;
    }
    state->tableFd = attach.tableFd;
    state->directoryFd = attach.directoryFd;
    state->lockView = attach.lockView;
    state->lockBytes = attach.lockBytes;
    std::memcpy(state->tableName, name, nameLength + 1);
    state->pidNamespace = pidNamespaceOfSelf();
    state->processWord = processWord(getpid(), state->pidNamespace);
    takeSlotOf(state);
    rememberForForks(state);
    region->state = state;
    region->waitMilliseconds = waitMilliseconds;
    return true;
}

namespace {

// Puts memory of the process's own, zero-filled, where a view of the region
// lay: a call that read the view's address just before the close still
// finds memory there, which no other process sees. Unmapped only where that
// cannot be had.
void retireView(void *view, size_t bytes) {
    if (mmap(view, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        munmap(view, bytes);
}

}  // namespace

void closeRegion(SharedRegion *region) {
    if (RegionState *state = region->state) {
        forgetForForks(state);
        if (region->table) retireView(region->table, region->tableBytes);
        retireView(state->lockView, state->lockBytes);
        close(state->tableFd);
        if (state->slotFd >= 0) close(state->slotFd);
        if (state->handOutFd >= 0) close(state->handOutFd);
        close(state->directoryFd);
        std::free(state);
    }
    *region = SharedRegion{};
}

bool sharersInOwnPidNamespace(SharedRegion *region) {
    const RegionState *state = region->state;
    if (!state) return true;
    if (state->pidNamespace == 0) return false;
    const auto *lock = static_cast<const LockObject *>(state->lockView);
    for (uint32_t slot = 0; slot < kSharerSlots; ++slot) {
        const SharerSlot &s = lock->slots[slot];
        const uint64_t token = s.token.load(std::memory_order_acquire);
        if (token == 0 || s.pidNamespace.load(std::memory_order_relaxed) == state->pidNamespace) continue;
        if (slotState(lock, state->tableFd, static_cast<uint16_t>(slot), static_cast<uint16_t>(token)) !=
            SlotState::gone)
            return false;
    }
    return true;
}

SharerId ownSharer(const SharedRegion *region) {
    const RegionState *state = region->state;
    if (!state || state->slot.slot == kNoSlot) return SharerId{};
    return SharerId{state->slot.slot, static_cast<uint16_t>(state->slot.token)};
}

SharerState sharerState(SharedRegion *region, SharerId sharer) {
    SharerState answer;
    const RegionState *state = region->state;
    if (!state || sharer.slot >= kSharerSlots) return answer;
    const auto *lock = static_cast<const LockObject *>(state->lockView);
    const SharerSlot &s = lock->slots[sharer.slot];
    // The description first, the token after: a slot taken again between
    // the two reads shows the new token, and so reads gone.
    const int32_t processId = s.processId.load(std::memory_order_relaxed);
    const uint64_t pidNamespace = s.pidNamespace.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    switch (slotState(lock, state->tableFd, sharer.slot, sharer.token)) {
        case SlotState::gone:
            answer.life = SharerLife::gone;
            return answer;
        case SlotState::held:
            answer.life = SharerLife::lives;
            break;
        case SlotState::unknown:
            answer.life = SharerLife::unknown;
            break;
    }
    if (static_cast<uint16_t>(s.token.load(std::memory_order_acquire)) != sharer.token) {
        answer.life = SharerLife::gone;
        return answer;
    }
    if (pidNamespace != 0 && pidNamespace == state->pidNamespace && processId > 0)
        answer.processId = static_cast<uint32_t>(processId);
    return answer;
}

void readSharers(SharedRegion *region, SharerSeats *seats) {
    *seats = SharerSeats{};
    const RegionState *state = region->state;
    if (!state) return;
    const auto *lock = static_cast<const LockObject *>(state->lockView);
    for (uint32_t slot = 0; slot < kSharerSlots; ++slot) {
        const SharerSlot &s = lock->slots[slot];
        const uint64_t token = s.token.load(std::memory_order_acquire);
        const int32_t processId = s.processId.load(std::memory_order_relaxed);
        const uint64_t pidNamespace = s.pidNamespace.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (token == 0 || s.token.load(std::memory_order_relaxed) != token) continue;
        seats->token[slot] = static_cast<uint16_t>(token);
        if (pidNamespace != 0 && pidNamespace == state->pidNamespace && processId > 0)
            seats->processId[slot] = static_cast<uint32_t>(processId);
    }
}

}  // namespace sorvik::platform
