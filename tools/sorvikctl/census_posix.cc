// sorvikctl census: loads the task iterator with libbpf and pins it where
// the site's library looks for it, in a bpffs of its own that only root and
// the site's group (the run directory's) may enter; removes it; says whether
// it is there and answers. Root only, as loading a BPF program is.
//
// The pin's directory is a bpffs instance of its own rather than a folder of
// /sys/fs/bpf, which systemd mounts closed to everyone but root: the site's
// members must reach the pin, and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/types.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "site.h"
#include "platform/posix/task_records.h"

#ifdef SORVIKCTL_TASK_ITERATOR_BUILT
#include <bpf/libbpf.h>

#include "task_iterator.skel.h"
#endif

namespace sorvikctl {
namespace {

constexpr int kFailed = 1;

void say(const char *format, ...) {
    std::fputs("sorvikctl census: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether a bpffs holds nothing pinned: names with a dot are the kernel's
// own (maps.debug, progs.debug), which no pin may take.
bool isEmpty(const std::string &directory) {
    DIR *dir = opendir(directory.c_str());
    if (!dir) return false;
    bool empty = true;
    while (const dirent *entry = readdir(dir))
        if (!std::strchr(entry->d_name, '.')) empty = false;
    closedir(dir);
    return empty;
}

bool isBpffs(const std::string &path) {
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC;
}

// What one read of the pinned file gives: the processes it lists, or -1
// when it cannot be read or is not this version's whole answer.
long readPinned(const char *pin) {
    const int fd = open(pin, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string answer;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    long processes = 0;
    for (size_t at = 0; at < answer.size();) {
        uint32_t kind = 0;
        if (answer.size() - at < sizeof kind) return -1;
        std::memcpy(&kind, answer.data() + at, sizeof kind);
        if (kind == SORVIK_TASK_CLOSING) {
            sorvik_task_closing closing;
            if (answer.size() - at != sizeof closing) return -1;
            std::memcpy(&closing, answer.data() + at, sizeof closing);
            return closing.version == SORVIK_TASK_RECORDS_VERSION ? processes : -1;
        }
        sorvik_task_record record;
        if (kind != SORVIK_TASK_RECORD || answer.size() - at < sizeof record) return -1;
        std::memcpy(&record, answer.data() + at, sizeof record);
        if (record.exeLength > SORVIK_TASK_EXE_MAX) return -1;
        at += sizeof record + record.exeLength;
        ++processes;
    }
    return -1;
}

#ifdef SORVIKCTL_TASK_ITERATOR_BUILT

int libbpfMessage(enum libbpf_print_level level, const char *format, va_list args) {
    if (level == LIBBPF_DEBUG) return 0;
    std::fputs("sorvikctl census: libbpf: ", stderr);
    return std::vfprintf(stderr, format, args);
}

// The pin's directory: made when missing, a bpffs mounted there when it is
// not one, owned by root and the site's group, open to them alone.
bool prepareDirectory(const std::string &directory, gid_t group) {
    if (mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
        say("cannot make %s: %s", directory.c_str(), std::strerror(errno));
        return false;
    }
    if (!isBpffs(directory) &&
        mount("bpf", directory.c_str(), "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0750") != 0) {
        say("cannot mount a bpffs at %s: %s", directory.c_str(), std::strerror(errno));
        return false;
    }
    if (chown(directory.c_str(), 0, group) != 0 || chmod(directory.c_str(), 0750) != 0) {
        say("cannot give %s to root and the site's group: %s", directory.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int install() {
    if (geteuid() != 0) {
        say("only root may load the task iterator");
        return kFailed;
    }
    struct stat run;
    if (stat(kRunDir, &run) != 0) {
        say("no run directory %s, whose group is the site's: %s", kRunDir, std::strerror(errno));
        return kFailed;
    }
    const std::string pin = kTaskIterator;
    const std::string directory = directoryOf(pin);
    if (!prepareDirectory(directory, run.st_gid)) return kFailed;

    libbpf_set_print(libbpfMessage);
    task_iterator *skeleton = task_iterator__open_and_load();
    if (!skeleton) {
        say("cannot load the task iterator: %s", std::strerror(errno));
        return kFailed;
    }
    bpf_link *link = bpf_program__attach_iter(skeleton->progs.sorvik_tasks, nullptr);
    if (!link) {
        say("cannot attach the task iterator: %s", std::strerror(errno));
        task_iterator__destroy(skeleton);
        return kFailed;
    }
    // Pinned beside its place and renamed into it, given to the group
    // first: a reader finds the old pin or the new one, never one it may
    // not read or none.
    // (bpffs keeps names holding a dot for the kernel's own)
    const std::string fresh = pin + "-new";
    unlink(fresh.c_str());
    int status = 0;
    if (bpf_link__pin(link, fresh.c_str()) != 0) {
        say("cannot pin the task iterator at %s: %s", fresh.c_str(), std::strerror(errno));
        status = kFailed;
    } else if (chown(fresh.c_str(), 0, run.st_gid) != 0 || chmod(fresh.c_str(), 0640) != 0 ||
               rename(fresh.c_str(), pin.c_str()) != 0) {
        say("cannot put the task iterator in place at %s: %s", pin.c_str(), std::strerror(errno));
        unlink(fresh.c_str());
        status = kFailed;
    }
    // The pin keeps the link, and the program with it.
    bpf_link__destroy(link);
    task_iterator__destroy(skeleton);
    if (status != 0) return status;
    const long processes = readPinned(pin.c_str());
    if (processes < 0) {
        say("the task iterator pinned at %s does not answer as it should; removing it", pin.c_str());
        unlink(pin.c_str());
        return kFailed;
    }
    std::printf("task iterator pinned at %s (root:%u, 0640), %ld processes in one read\n", pin.c_str(),
                static_cast<unsigned>(run.st_gid), processes);
    return 0;
}

#endif

int remove() {
    const std::string pin = kTaskIterator;
    if (unlink(pin.c_str()) != 0 && errno != ENOENT) {
        say("cannot remove %s: %s", pin.c_str(), std::strerror(errno));
        return kFailed;
    }
    // The bpffs that install mounted goes once nothing else is pinned in it;
    // the machine's own at /sys/fs/bpf stays.
    const std::string directory = directoryOf(pin);
    struct stat here, above;
    if (directory != "/sys/fs/bpf" && isBpffs(directory) && isEmpty(directory) &&
        stat(directory.c_str(), &here) == 0 && stat(directoryOf(directory).c_str(), &above) == 0 &&
        here.st_dev != above.st_dev && umount2(directory.c_str(), UMOUNT_NOFOLLOW) != 0) {
        say("cannot unmount %s: %s", directory.c_str(), std::strerror(errno));
        return kFailed;
    }
    std::printf("task iterator removed from %s; processes are counted by walking /proc\n", pin.c_str());
    return 0;
}

int status() {
    const char *pin = kTaskIterator;
    struct stat file;
    if (stat(pin, &file) != 0) {
        std::printf("no task iterator at %s: processes are counted by walking /proc\n", pin);
        return kFailed;
    }
    const long processes = readPinned(pin);
    if (processes < 0) {
        std::printf("a task iterator at %s (uid %u, gid %u, mode %04o) cannot be read here or answers otherwise "
                    "than this version's: processes are counted by walking /proc\n",
                    pin, static_cast<unsigned>(file.st_uid), static_cast<unsigned>(file.st_gid),
                    static_cast<unsigned>(file.st_mode & 07777));
        return kFailed;
    }
    std::printf("task iterator at %s (uid %u, gid %u, mode %04o): %ld processes in one read\n", pin,
                static_cast<unsigned>(file.st_uid), static_cast<unsigned>(file.st_gid),
                static_cast<unsigned>(file.st_mode & 07777), processes);
    return 0;
}

}  // namespace

int census(const std::string &action) {
    if (action == "status") return status();
    if (action == "remove") return remove();
#ifdef SORVIKCTL_TASK_ITERATOR_BUILT
    return install();
#else
    say("this sorvikctl was built without the task iterator (no clang, bpftool, libbpf or kernel BTF at build "
        "time)");
    return kFailed;
#endif
}

}  // namespace sorvikctl
