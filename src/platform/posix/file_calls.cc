/*
 * Fills the file-call table with the system's own calls, unchanged except openRead.
 */
#include "platform/posix/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvik::platform {
namespace {
// open is variadic, so a fixed two-argument wrapper is needed to fill the openRead slot.
int openRead(const char *path, int flags) { return open(path, flags); }
}  // namespace

constinit const FileCalls kSystemFileCalls = {
    .openRead = openRead,
    .read = read,
    .makeTemporary = mkostemp,
    .fchown = fchown,
    .fchmod = fchmod,
    .fsync = fsync,
    .rename = rename,
    .syncDirectory = fsync,
    .unlink = unlink,
    .pwrite = pwrite,
    .fallocate = fallocate,
    .ftruncate = ftruncate,
};

}  // namespace sorvik::platform
