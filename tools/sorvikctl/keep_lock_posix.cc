// The keep lock on POSIX: a file in the run directory under flock.
#include "keep_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/posix/run_directory.h"
#include "site.h"

namespace sorvikctl {

namespace {

// Who holds the flock on the file, as the kernel lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF"); 0 when unknown.
long holderOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    char line[256];
    long holder = 0;
    while (holder == 0 && std::fgets(line, sizeof line, locks)) {
        char kind[16], access[16];
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*[^:]: %15s %*s %15s %ld %x:%x:%llu", kind, access, &pid, &major, &minor, &inode) ==
                6 &&
            std::strcmp(kind, "FLOCK") == 0 && major == major(st.st_dev) && minor == minor(st.st_dev) &&
            inode == st.st_ino)
            holder = pid;
    }
    std::fclose(locks);
    return holder > 0 ? holder : 0;
}

}  // namespace

KeepLock takeKeepLock(std::string_view name) {
    KeepLock lock;
    const std::string file = keepLockName(name);
    lock.path = std::string(kRunDir) + "/" + file;
    int directoryFd = -1;
    int fd = -1;
    const auto failed = [&](int error) {
        lock.error = error;
        if (fd >= 0) close(fd);
        if (directoryFd >= 0) close(directoryFd);
        return lock;
    };
    directoryFd = sorvik::platform::openRunDirectory(kRunDir);
    struct stat directory {};
    if (directoryFd < 0 || fstat(directoryFd, &directory) != 0) return failed(errno);
    // Whoever may write the directory may put a file of their own in the
    // lock's place; the library refuses such a directory for the table too.
    if (directory.st_mode & S_IWOTH) return failed(EPERM);

    // As the library opens the table's objects: an existing file first, so
    // that one made by another member of the group is taken as it is.
    bool created = false;
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
        fd = sorvik::platform::openRunObject(directoryFd, file.c_str(), O_RDWR);
        if (fd >= 0 || errno != ENOENT) break;
        fd = openat(directoryFd, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return failed(errno);
    if (created) {
        // The next keep of the name may be another member of the group.
        if (directory.st_gid != getegid()) (void)fchown(fd, static_cast<uid_t>(-1), directory.st_gid);
        (void)fchmod(fd, 0660);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);

    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return failed(errno);
        lock.holder = holderOf(fd);
        return failed(0);
    }
    close(directoryFd);
    lock.fd = fd;
    lock.taken = true;
    return lock;
}


}  // namespace sorvikctl
