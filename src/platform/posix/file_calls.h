// The system calls by which the configuration file is read and replaced,
// each reached through one table so that any one of them can be made to
// fail: a failing disk, a full one or a refusal can then be met at every
// step, where they otherwise arise only by chance. kSystemFileCalls holds
// the calls themselves; readFileWith and replaceFileWith do what readFile
// and replaceFile do (platform.h) through the calls they are given, and a
// test reaches them by an entry of its own platform table.
#ifndef SORVIK_PLATFORM_POSIX_FILE_CALLS_H
#define SORVIK_PLATFORM_POSIX_FILE_CALLS_H

#include <sys/types.h>

#include "platform/platform.h"

namespace sorvik::platform {

struct FileCalls {
    // Reading
    int (*openRead)(const char *path, int flags);
    ssize_t (*read)(int fd, void *data, size_t size);
    // Replacing through a temporary
    int (*makeTemporary)(char *pattern, int flags);  // mkostemp: the new file, created exclusively
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);  // the new file's, and the file's own when rewritten in place
    int (*rename)(const char *from, const char *to);
    int (*syncDirectory)(int fd);  // fsync of the directory, once the rename is made
    int (*unlink)(const char *path);
    // Writing, the temporary or the file rewritten in place: each piece at
    // its own offset.
    ssize_t (*pwrite)(int fd, const void *data, size_t size, off_t offset);
    // Rewriting in place
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*ftruncate)(int fd, off_t length);
};

extern const FileCalls kSystemFileCalls;

ReadResult readFileWith(const FileCalls &calls, const char *path, size_t limit, FileText *text, int *error);
bool replaceFileWith(const FileCalls &calls, const char *path, const char *data, size_t size, int *error);

}  // namespace sorvik::platform

#endif
