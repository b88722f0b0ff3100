// Why the library could not attach, on a system that keeps the region in a
// run directory of two files.
//
// Advice never removes objects that a live process may hold: removing them
// while programs use the table splits it in two. It is given only when the
// kernel shows that nobody holds them (see platform::regionUse).
#include <errno.h>
#include <sys/stat.h>
#include <grp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "attachment.h"
#include "commands.h"
#include "platform/platform.h"
#include "site.h"
#include "sorvik.h"
#include "waits.h"

namespace sorvikctl {
namespace {

// The group that owns the run directory, by name when it has one.
std::string directoryGroup() {
    struct stat st;
    if (stat(kRunDir, &st) != 0) return "that owns " + std::string(kRunDir);
#ifndef _WIN32
    if (const struct group *g = getgrgid(st.st_gid)) return g->gr_name;
#endif
    return std::to_string(st.st_gid);
}

// "remove OBJECTS", when nobody holds them; otherwise why they must stay.
std::string removal(const std::string &objects) {
    switch (sorvik::platform::regionUse(kRunDir, kRegionName)) {
        case sorvik::platform::RegionUse::unused:
            return "remove " + objects;
        case sorvik::platform::RegionUse::inUse:
            return "programs use the table now, so nothing in the directory may be removed; end them (fuser -v " +
                   objects + " lists them) and run this command again";
        case sorvik::platform::RegionUse::unknown:
            break;
    }
    return "whether programs use the table cannot be told by this user, so nothing in the directory may be "
           "removed; as root, run this command again";
}

// What refused the attach, found by making its calls again: an object's
// form, or the system itself (a seccomp filter, a security module), which no
// change in the directory mends.
std::string refusal(int error, const std::string &objects) {
    const sorvik::platform::AttachRefusal found = sorvik::platform::attachRefusal(kRunDir, kRegionName);
    if (found.form && found.object == std::string(kRunDir))
        return "users outside its group may write the directory; as root, run: chmod o-w " + std::string(kRunDir);
    if (found.form && found.error == EPERM)
        return std::string(found.object) +
               " is open to users outside the directory's group, or belongs to another group; " + removal(objects);
    if (found.form) return std::string(found.object) + " is not a regular file; " + removal(objects);
    if (*found.call)
        return "the system refused " + std::string(found.call) + " of " + found.object + " (" +
               std::strerror(found.error) + "), though the directory and its objects are as they should be: a "
               "seccomp filter, a security module (AppArmor, SELinux) or the container's runtime forbids it to "
               "this program; nothing in the directory needs to change";
    return std::string(std::strerror(error)) + ", and the calls the library makes succeed when made again; run "
           "this command again";
}

std::string createDirectory() {
    if (*kMakeRunDir) return "as root, run: " + std::string(kMakeRunDir);
    return "create it";
}

}  // namespace

std::string tablePlace() { return "in " + std::string(kRunDir); }

std::string attachDiagnosis(int error) {
    const std::string objects = std::string(kRunDir) + "/*";
    switch (error) {
    case EACCES:
        return "permission denied; add the user to the group " + directoryGroup() + " (and log in again)";
    case ENOENT:
        return "the directory does not exist; " + createDirectory();
    case ENOTDIR:
    case ELOOP:
        return "the directory, or an object in it, is a symbolic link or not what it should be; as root, remove "
               "it and run this command again" +
               (*kMakeRunDir ? " (" + createDirectory() + " first)" : std::string());
    case EPERM:
    case EINVAL:
    case EISDIR:
        return refusal(error, objects);
    case ENOSPC:
        return "its file system has no room for the table (df " + std::string(kRunDir) +
               " shows the room left); give it more, or free some, and run this command again";
    case ETIMEDOUT:
        return gaveUpWaiting();
#ifdef EUCLEAN
    case EUCLEAN:
        return "its objects were left by another build of the library or damaged, and programs still use them; "
               "end those programs (fuser -v " + objects + " lists them) and the next one to start builds the "
               "table afresh";
#endif
    default:
        return std::strerror(error);
    }
}

}  // namespace sorvikctl
