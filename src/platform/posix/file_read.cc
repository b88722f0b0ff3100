// Reading the configuration file. The first process to load the library
// reads it while every other loader waits, so nothing here may block: a FIFO
// opened without O_NONBLOCK waits for a writer that may never come.
#include "platform/platform.h"
#include "platform/posix/file_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace sorvik::platform {
namespace {

// The kind of file a stat found, as the error that refuses it: 0 for a
// regular file.
int refusal(const struct stat &st) {
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
}

}  // namespace

ReadResult readFileWith(const FileCalls &calls, const char *path, size_t limit, FileText *text, int *error) {
    *text = FileText{};
    // Looked at before it is opened: opening a device can have effects of its
    // own, and a socket cannot be opened at all.
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) return ReadResult::absent;
        *error = errno;
        return ReadResult::failed;
    }
    if ((*error = refusal(st)) != 0) return ReadResult::failed;
    const int fd = calls.openRead(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::absent;
        *error = errno;
        return ReadResult::failed;
    }
    // The path may name something else by now.
    int failure = fstat(fd, &st) != 0 ? errno : refusal(st);
    char *data = nullptr;
    size_t size = 0, room = 0;
    while (failure == 0 && size < limit) {
        if (room - size < 8192) {
            const size_t grown = room == 0 ? 16384 : room * 2;
            char *larger = static_cast<char *>(std::realloc(data, grown));
            if (!larger) {
                failure = ENOMEM;
                break;
            }
            data = larger;
            room = grown;
        }
        const ssize_t got = calls.read(fd, data + size, room - size);
        if (got == 0) break;
        if (got < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        size += static_cast<size_t>(got);
    }
    close(fd);
    if (failure == 0) {
        text->data = data;
        text->size = size < limit ? size : limit;
        return ReadResult::read;
    }
    std::free(data);
    *error = failure;
    return ReadResult::failed;
}

ReadResult readFile(const char *path, size_t limit, FileText *text, int *error) {
    return readFileWith(kSystemFileCalls, path, limit, text, error);
}

}  // namespace sorvik::platform
