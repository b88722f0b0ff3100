// How much of the machine a walk of /proc shows this process. Two things
// hide processes from it: a /proc mounted with hidepid, which leaves out
// (or closes) other users' processes to everyone but root and the mount's
// gid= group; and a /proc of a PID namespace of its own, as a container
// mounts, which shows only the processes of that namespace. The first
// namespace's /proc alone shows kernel threads, kthreadd always as process
// 2 with no parent.
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvik::platform {
namespace {

// Reads a whole small file into `buffer`, terminated; the length, or -1.
ssize_t readSmallFile(const char *path, char *buffer, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t length = 0;
    while (length < size - 1) {
        const ssize_t got = read(fd, buffer + length, size - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    buffer[length] = '\0';
    return static_cast<ssize_t>(length);
}

// The value of option `name` in a comma-separated option list, copied into
// `out`; false when the list does not hold it.
bool optionValue(const char *options, size_t length, const char *name, char *out, size_t outSize) {
    const size_t nameLength = std::strlen(name);
    const char *end = options + length;
    for (const char *at = options; at < end;) {
        const char *comma = static_cast<const char *>(std::memchr(at, ',', static_cast<size_t>(end - at)));
        const char *stop = comma ? comma : end;
        if (static_cast<size_t>(stop - at) > nameLength && std::strncmp(at, name, nameLength) == 0 &&
            at[nameLength] == '=') {
            const size_t valueLength = static_cast<size_t>(stop - at) - nameLength - 1;
            if (valueLength >= outSize) return false;
            std::memcpy(out, at + nameLength + 1, valueLength);
            out[valueLength] = '\0';
            return true;
        }
        at = stop + 1;
    }
    return false;
}

// Takes one mountinfo line, "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS
// [TAGS...] - TYPE SOURCE SUPER": when it mounts something at /proc, whether
// that is a proc file system, and its super options into `out`.
void takeMountLine(const char *line, bool *found, char *out, size_t outSize) {
    char mountPoint[8] = {};
    char type[32] = {};
    char super[512] = {};
    const char *separator = std::strstr(line, " - ");
    if (!separator || std::sscanf(line, "%*s %*s %*s %*s %7s", mountPoint) != 1 ||
        std::strcmp(mountPoint, "/proc") != 0)
        return;
    if (std::sscanf(separator + 3, "%31s %*s %511s", type, super) < 1) return;
    *found = std::strcmp(type, "proc") == 0;
    if (*found) std::snprintf(out, outSize, "%s", super);
}

// The super options of the file system mounted last at /proc (the one a
// path through /proc reaches). False when /proc is not a proc file system
// or cannot be read. Read in pieces, on the stack: any thread may ask.
bool procSuperOptions(char *out, size_t outSize) {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t held = 0;
    bool found = false, skipping = false;
    for (;;) {
        const ssize_t got = read(fd, buffer + held, sizeof buffer - 1 - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<size_t>(got);
        buffer[held] = '\0';
        char *line = buffer;
        for (char *end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            // The tail of a line longer than the buffer is no line.
            if (!skipping) takeMountLine(line, &found, out, outSize);
            skipping = false;
        }
        held = static_cast<size_t>(buffer + held - line);
        std::memmove(buffer, line, held);
        if (held == sizeof buffer - 1) {
            held = 0;
            skipping = true;
        }
    }
    close(fd);
    return found;
}

bool inGroup(gid_t group) {
    if (getegid() == group) return true;
    gid_t groups[256];
    const int count = getgroups(256, groups);
    for (int i = 0; i < count; ++i)
        if (groups[i] == group) return true;
    return false;
}

// Whether this /proc is the first PID namespace's: process 2 is kthreadd,
// with parent 0.
bool showsKernelThreads() {
    char stat[512];
    if (readSmallFile("/proc/2/stat", stat, sizeof stat) <= 0) return false;
    const char *close = std::strrchr(stat, ')');
    if (std::strncmp(stat, "2 (kthreadd)", 12) != 0 || !close) return false;
    char state = 0;
    long parent = -1;
    return std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == 0;
}

}  // namespace

ProcessView processView() {
    ProcessView view;
    // Root sees through hidepid: only whether /proc is a proc file system,
    // and whose, is to be learnt, without the mount table.
    if (geteuid() == 0) {
        struct statfs fs;
        if (statfs("/proc", &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
            view.kind = ProcessView::noProc;
        else if (!showsKernelThreads())
            view.kind = ProcessView::ownPidNamespace;
        return view;
    }
    char super[512] = {};
    if (!procSuperOptions(super, sizeof super)) {
        view.kind = ProcessView::noProc;
        return view;
    }
    char hidepid[sizeof view.hidepid] = {};
    if (optionValue(super, std::strlen(super), "hidepid", hidepid, sizeof hidepid) &&
        std::strcmp(hidepid, "0") != 0 && std::strcmp(hidepid, "off") != 0) {
        // Without gid= the kernel lets root's group see everything.
        char gid[32] = {};
        if (optionValue(super, std::strlen(super), "gid", gid, sizeof gid)) view.group = std::strtoll(gid, nullptr, 10);
        const bool sees = geteuid() == 0 || inGroup(static_cast<gid_t>(view.group));
        if (!sees) {
            view.kind = ProcessView::hiddenByMount;
            std::memcpy(view.hidepid, hidepid, sizeof view.hidepid);
            return view;
        }
    }
    if (!showsKernelThreads()) view.kind = ProcessView::ownPidNamespace;
    return view;
}

}  // namespace sorvik::platform
