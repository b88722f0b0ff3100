// What tools read of a region from outside, without attaching: the journal,
// and whether anybody uses the region. Objects are opened by the same rules
// as an attach (no link followed, never created) and read-only.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/run_directory.h"

namespace sorvik::platform {
namespace {

int openObject(const char *directory, const char *name) {
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return -1;
    const int fd = openRunObject(directoryFd, name, O_RDONLY);
    close(directoryFd);
    return fd;
}

// 0 when the exclusive lock was had, else the error (EWOULDBLOCK: held).
int tryExclusive(int fd) {
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

bool readJournal(const char *directory, const char *name, void *out, size_t bytes, size_t offset) {
    char lockName[kObjectNameRoom];
    if (!lockObjectName(name, lockName)) return false;
    const int fd = openObject(directory, lockName);
    if (fd < 0) return false;
    struct stat st;
    const size_t needed = kLockHeader + offset + bytes;
    void *view = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= needed)
        view = mmap(nullptr, needed, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    const auto *lock = static_cast<const LockObject *>(view);
    const bool ours = lock->magic.load(std::memory_order_acquire) == kLockMagic && lock->layout == kLockLayout &&
                      lock->journalBytes >= offset + bytes;
    if (ours) std::memcpy(out, static_cast<const char *>(view) + kLockHeader + offset, bytes);
    munmap(view, needed);
    return ours;
}

namespace {

// Whether anybody holds the table object: every attached process holds a
// shared flock on it.
RegionUse tableUse(const char *directory, const char *name) {
    const int tableFd = openObject(directory, name);
    if (tableFd < 0) return errno == ENOENT ? RegionUse::unused : RegionUse::unknown;
    const int error = tryExclusive(tableFd);
    close(tableFd);
    return error == 0 ? RegionUse::unused : error == EWOULDBLOCK ? RegionUse::inUse : RegionUse::unknown;
}

}  // namespace

RegionUse regionUse(const char *directory, const char *name) {
    // The attach lock first: held, it keeps every attach waiting, so that
    // the look at the table object never makes an attach misjudge it; and
    // an attach in progress holds it. Without it nobody can attach, but
    // processes attached before it went may still hold the table object.
    char lockName[kObjectNameRoom];
    if (!lockObjectName(name, lockName)) return RegionUse::unknown;
    const int lockFd = openObject(directory, lockName);
    if (lockFd < 0) return errno == ENOENT ? tableUse(directory, name) : RegionUse::unknown;
    const int error = tryExclusive(lockFd);
    const RegionUse use = error == 0             ? tableUse(directory, name)
                          : error == EWOULDBLOCK ? RegionUse::inUse
                                                 : RegionUse::unknown;
    close(lockFd);
    return use;
}

namespace {

AttachRefusal refusal(const char *call, const char *object, int error, bool form) {
    AttachRefusal found{call, {}, error, form};
    std::snprintf(found.object, sizeof found.object, "%s", object);
    return found;
}

// The calls an attach makes on one object that stands, each undone at once.
AttachRefusal objectRefusal(int directoryFd, const struct stat &directory, const char *path, const char *object) {
    char where[sizeof AttachRefusal{}.object];
    std::snprintf(where, sizeof where, "%s/%s", path, object);
    const int fd = openRunObject(directoryFd, object, O_RDWR);
    if (fd < 0) return errno == ENOENT ? AttachRefusal{"", {}, 0, false} : refusal("open for writing", where, errno, false);
    struct stat st;
    AttachRefusal found{"", {}, 0, false};
    if (fstat(fd, &st) != 0) {
        found = refusal("fstat", where, errno, false);
    } else if (!S_ISREG(st.st_mode)) {
        found = refusal("open", where, EINVAL, true);
    } else if ((st.st_mode & S_IRWXO) != 0 || st.st_gid != directory.st_gid) {
        found = refusal("open", where, EPERM, true);
    } else if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK && errno != EINTR) {
        found = refusal("flock", where, errno, false);
    } else {
        flock(fd, LOCK_UN);
        void *view = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE, MAP_SHARED,
                          fd, 0);
        if (view == MAP_FAILED) found = refusal("shared mmap", where, errno, false);
        else munmap(view, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    }
    close(fd);
    return found;
}

}  // namespace

AttachRefusal attachRefusal(const char *directory, const char *name) {
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return refusal("open", directory, errno, false);
    struct stat st;
    AttachRefusal found{"", {}, 0, false};
    char lockName[kObjectNameRoom];
    if (fstat(directoryFd, &st) != 0) found = refusal("fstat", directory, errno, false);
    else if ((st.st_mode & S_IWOTH) != 0) found = refusal("open", directory, EPERM, true);
    else if (lockObjectName(name, lockName)) found = objectRefusal(directoryFd, st, directory, lockName);
    if (!*found.call) found = objectRefusal(directoryFd, st, directory, name);
    close(directoryFd);
    return found;
}

}  // namespace sorvik::platform
