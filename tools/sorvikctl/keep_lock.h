// The lock by which one `sorvikctl keep` at a time acts for a name on this
// machine: a file in the run directory, locked for as long as that keep
// runs. The kernel drops the lock when the process ends, however it ends, so
// a keep killed outright never leaves the name locked.
#ifndef SORVIKCTL_KEEP_LOCK_H
#define SORVIKCTL_KEEP_LOCK_H

#include <string>
#include <string_view>

namespace sorvikctl {

// The lock file's name for the record's base name `name`: "keep.", the name
// with ASCII letters folded as the library compares names and every byte
// but letters, digits, '-', '_' and '.' written %HH, then ".lock". A name
// whose form would make too long a file name is cut and ends in a hash of
// the whole, so that two names never share a lock by accident.
std::string keepLockName(std::string_view name);

struct KeepLock {
    int fd = -1;          // holds the lock for the rest of the process; closed on exec
    bool taken = false;   // else another keep holds it (error 0) or it could not be had
    long holder = 0;      // the process that holds it, when known
    int error = 0;        // why it could not be had
    std::string path;     // for messages
};

// Opens (or makes, for the run directory's group) the lock file of `name`,
// never through a symbolic link and never in a directory that users outside
// its group may write, and locks it without waiting; a keep refused learns
// from the kernel who holds it.
KeepLock takeKeepLock(std::string_view name);

}  // namespace sorvikctl

#endif
