// Reads the holder of a region's lock from outside, for tools that tell a
// person who keeps them waiting. It opens the lock object read-only, by the
// same rules as an attach (no link followed, a regular file only), never
// creates it, and maps it once for all the reads of a watch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/run_directory.h"
#include "platform/posix/sharer_slots.h"

namespace sorvik::platform {
namespace {

// The last number of the NSpid line of /proc/PID/status: the process's id
// in its own PID namespace. 0 when it cannot be read.
long innermostPid(const char *pid) {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/status", pid);
    FILE *status = std::fopen(path, "re");
    if (!status) return 0;
    char line[256];
    long innermost = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "NSpid:", 6) != 0) continue;
        for (char *at = line + 6, *end = nullptr;; at = end) {
            const long value = std::strtol(at, &end, 10);
            if (end == at) break;
            innermost = value;
        }
        break;
    }
    std::fclose(status);
    return innermost;
}

// The process that runs in PID namespace `pidNamespace` as `processId`, as
// the caller's /proc numbers it: the one whose namespace is that and whose
// NSpid ends in that number. 0 when /proc shows none.
uint32_t processSeenFromHere(uint64_t pidNamespace, int32_t processId) {
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    uint32_t found = 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/ns/pid", entry->d_name);
        struct stat st;
        if (stat(path, &st) != 0 || static_cast<uint64_t>(st.st_ino) != pidNamespace) continue;
        if (innermostPid(entry->d_name) != processId) continue;
        found = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        break;
    }
    closedir(proc);
    return found;
}

// Names the process of the attachment in slot `slot` under token `token16`,
// if its slot is still that attachment's; false when it is not.
bool nameSharer(const LockObject *lock, uint16_t slot, uint16_t token16, LockHolder *holder) {
    if (slot >= kSharerSlots) return false;
    const SharerSlot &s = lock->slots[slot];
    const uint64_t token = s.token.load(std::memory_order_acquire);
    const int32_t processId = s.processId.load(std::memory_order_relaxed);
    const uint64_t pidNamespace = s.pidNamespace.load(std::memory_order_relaxed);
    if (static_cast<uint16_t>(token) != token16 || s.token.load(std::memory_order_acquire) != token) return false;
    if (pidNamespace != 0 && pidNamespace == pidNamespaceOfSelf()) {
        holder->processId = static_cast<uint32_t>(processId);
        return true;
    }
    // The number is its own namespace's; here it may name another process,
    // or none.
    if (pidNamespace != 0) holder->processId = processSeenFromHere(pidNamespace, processId);
    holder->otherNamespace = holder->processId == 0;
    return true;
}

// Names the process of the attachment that the holder word names.
void nameHolder(const LockObject *lock, uint64_t word, LockHolder *holder) {
    nameSharer(lock, holderSlot(word), holderToken(word), holder);
}

// The identity of the object `name` in the run directory; false when it
// cannot be had.
bool objectIdentity(const char *directory, const char *name, struct stat *st) {
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return false;
    const int fd = openRunObject(directoryFd, name, O_RDONLY);
    close(directoryFd);
    if (fd < 0) return false;
    const bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool openLockView(const char *directory, const char *name, LockView *view) {
    *view = LockView{};
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return false;
    char lockName[kObjectNameRoom];
    const int fd = lockObjectName(name, lockName) ? openRunObject(directoryFd, lockName, O_RDONLY) : -1;
    close(directoryFd);
    if (fd < 0) return false;
    struct stat st;
    void *mapped = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= kLockHeader)
        mapped = mmap(nullptr, kLockHeader, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return false;
    view->lock = mapped;
    return true;
}

void closeLockView(LockView *view) {
    if (view->lock) munmap(const_cast<void *>(view->lock), kLockHeader);
    *view = LockView{};
}

bool lockHolder(const LockView &view, LockHolder *holder) {
    const auto *lock = static_cast<const LockObject *>(view.lock);
    if (!lock || lock->magic.load(std::memory_order_acquire) != kLockMagic || lock->layout != kLockLayout) return false;
    const int32_t owner = owningThread(lock);
    const uint64_t word = lock->holder.load(std::memory_order_acquire);
    // Without the futex word's place, the holder word alone tells that the
    // lock is held.
    if (lock->futexWordChecked ? owner == 0 : word == 0) return false;
    *holder = LockHolder{};
    holder->acquisition = lock->acquisitions.load(std::memory_order_relaxed);
    // A holder that has not yet written the word, or one the word does not
    // name, is still a holder; only its process is unknown.
    if (word != 0 && (!lock->futexWordChecked || holderThread(word) == owner)) nameHolder(lock, word, holder);
    return true;
}

}  // namespace sorvik::platform

namespace sorvik::platform {

bool sharerHolder(const LockView &view, uint32_t word, LockHolder *holder) {
    const auto *lock = static_cast<const LockObject *>(view.lock);
    if (!lock || word == 0 || lock->magic.load(std::memory_order_acquire) != kLockMagic || lock->layout != kLockLayout)
        return false;
    *holder = LockHolder{};
    return nameSharer(lock, static_cast<uint16_t>((word >> 16) - 1), static_cast<uint16_t>(word), holder);
}

TurnHolder saveTurnHolder(const char *directory, const char *name) {
    TurnHolder turn;
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return turn;
    const int fd = openRunObject(directoryFd, name, O_RDONLY);
    close(directoryFd);
    if (fd < 0) return turn;
    // A record lock of the classic kind shows its process; the library's
    // savers hold theirs on an open file description, which shows none.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = kSaveTurnByte;
    query.l_len = 1;
    if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) {
        turn.held = true;
        if (query.l_pid > 0) turn.processId = static_cast<uint32_t>(query.l_pid);
    }
    close(fd);
    return turn;
}

uint32_t attachLockHolder(const char *directory, const char *name) {
    char lockName[kObjectNameRoom];
    struct stat object;
    if (!lockObjectName(name, lockName) || !objectIdentity(directory, lockName, &object)) return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the holder of an
    // exclusive flock on the object, by its device and inode.
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    char line[256];
    uint32_t found = 0;
    while (!found && std::fgets(line, sizeof line, locks)) {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major, &minor,
                        &inode) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(access, "WRITE") != 0 || pid <= 0) continue;
        if (inode == object.st_ino && major == ::major(object.st_dev) && minor == ::minor(object.st_dev))
            found = static_cast<uint32_t>(pid);
    }
    std::fclose(locks);
    return found;
}

}  // namespace sorvik::platform
