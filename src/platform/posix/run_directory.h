// The run directory and the objects in it, opened by the same rules by
// whoever opens them: the directory itself and never a symbolic link in its
// place, then each object relative to the directory so opened, again never
// through a link, and without waiting should a FIFO stand at its name.
#ifndef SORVIK_PLATFORM_POSIX_RUN_DIRECTORY_H
#define SORVIK_PLATFORM_POSIX_RUN_DIRECTORY_H

#include <fcntl.h>

#include <cstddef>
#include <cstdio>

namespace sorvik::platform {

inline int openRunDirectory(const char *directory) {
    return open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// `access` is O_RDONLY or O_RDWR; the object is never created here.
inline int openRunObject(int directoryFd, const char *name, int access) {
    return openat(directoryFd, name, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Room for an object's name: a file name is at most 255 bytes.
constexpr size_t kObjectNameRoom = 256;

// The lock object of region NAME, which the journal follows, written into
// `out` without allocating (the loader may run with no memory to spare).
// False when the name does not fit.
inline bool lockObjectName(const char *region, char (&out)[kObjectNameRoom]) {
    const int length = std::snprintf(out, sizeof out, "%s.lock", region);
    return length > 0 && static_cast<size_t>(length) < sizeof out;
}

}  // namespace sorvik::platform

#endif
