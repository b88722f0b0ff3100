// Reads the holder of a region's lock from outside, for tools that tell a
// person who keeps them waiting. It opens the lock object read-only, by the
// same rules as an attach (no link followed, a regular file only), never
// creates it, and maps it once for all the reads of a watch.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/run_directory.h"

namespace sorvik::platform {

bool openLockView(const char *directory, const char *name, LockView *view) {
    *view = LockView{};
    const int directoryFd = openRunDirectory(directory);
    if (directoryFd < 0) return false;
    const int fd = openRunObject(directoryFd, lockObjectName(name), O_RDONLY);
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
    if (owner == 0) return false;
    *holder = LockHolder{};
    // A holder that has not yet written the record, or one the record does
    // not name, is still a holder; only its process is unknown.
    Holder record;
    if (readHolder(lock, &record) && record.threadId == owner) {
        holder->acquisition = record.acquisitions;
        holder->processId = static_cast<uint32_t>(record.processId);
    }
    return true;
}

}  // namespace sorvik::platform
