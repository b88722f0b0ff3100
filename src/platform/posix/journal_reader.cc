// Reads the start of a region's journal from outside, for tools that tell a
// person what the table was built from. The lock object is opened read-only
// by the same rules as an attach (no link followed, a regular file only) and
// never created; a journal of another layout is not read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/run_directory.h"

namespace sorvik::platform {

bool readJournalStart(const char *directory, const char *name, void *out, size_t bytes) {
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return false;
    const int fd = openRunObject(directoryFd, lockObjectName(name), O_RDONLY);
    close(directoryFd);
    if (fd < 0) return false;
    const size_t mapped = kLockHeader + bytes;
    struct stat st;
    void *view = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= mapped)
        view = mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return false;
    const auto *lock = static_cast<const LockObject *>(view);
    const bool ours = lock->magic.load(std::memory_order_acquire) == kLockMagic && lock->layout == kLockLayout &&
                      lock->journalBytes >= bytes;
    if (ours) std::memcpy(out, static_cast<const char *>(view) + kLockHeader, bytes);
    munmap(view, mapped);
    return ours;
}

}  // namespace sorvik::platform
