// metrics --output on POSIX: a temporary beside the file, synced and
// renamed over it.
#include "metrics_output.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvikctl {
namespace {

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Follows symbolic links at the end of `requested` to the file they name,
// which need not exist yet, as the library does for its configuration file:
// a link stays a link, and the file it leads to is the one written. False,
// with errno set, when a link cannot be read or the links go round.
bool resolveLinks(const std::string &requested, std::filesystem::path *target) {
    namespace fs = std::filesystem;
    *target = requested;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(*target, error))) return true;
        const fs::path next = fs::read_symlink(*target, error);
        if (error) {
            errno = error.value();
            return false;
        }
        *target = next.is_absolute() ? next : target->parent_path() / next;
    }
    errno = ELOOP;
    return false;
}

}  // namespace

bool replaceWhole(const std::string &requested, const std::string &text) {
    namespace fs = std::filesystem;
    fs::path path;
    if (!resolveLinks(requested, &path)) return false;
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    // The collector runs as another user: the file is readable by all, as
    // the table's figures are no secret.
    struct stat old {};
    const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) ok = false, saved = errno;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, saved = errno;
    if (!ok) {
        unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    // The rename itself lasts only once the directory is on disk.
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace sorvikctl
