// The process list from the task iterator (task_iterator.bpf.c), pinned in
// bpffs by `sorvikctl census install`. Opening the pinned link starts a walk
// of every task inside the kernel, and reading the file to its end runs it:
// one open, a few reads and a close for the whole machine, where the walk of
// /proc opens, reads and closes a file a process.
//
// Its answer is taken only when it is the walk's own: read whole, as this
// library's iterator writes it, by a reader in the first PID namespace
// through a /proc of the first namespace, so that the numbers are the ones
// /proc gives. Anything else walks /proc instead, before anything is
// visited. What the iterator cannot tell is read from /proc, process by
// process, as the walk reads it: the full name of a process whose name the
// kernel cut when its executable's own name does not begin with the cut one
// (a script, whose name is in its command line) or its leader has ended,
// and any process the kernel keeps from BPF programs (process 1 on some
// machines), of which only process 1 can be known to run.
#include "platform/posix/task_iterator.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/types.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/proc_walk.h"
#include "platform/posix/task_records.h"

namespace sorvik::platform {
namespace {

constexpr uint32_t kKernelThread = 0x00200000;  // PF_KTHREAD
constexpr uint32_t kExitDead = 0x10;            // EXIT_DEAD
constexpr uint32_t kExitZombie = 0x20;          // EXIT_ZOMBIE

std::atomic<const char *> gPin{nullptr};

// The iterator's whole answer, in memory from malloc.
struct Answer {
    char *data = nullptr;
    size_t size = 0;
    ~Answer() { std::free(data); }
};

// Opens the pinned link: a regular file of bpffs that root owns and nobody
// else may write, so that whoever can merely create files where the pin
// lies cannot answer in its place.
int openPin(const char *pin) {
    const int fd = open(pin, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat file;
    struct statfs fs;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != 0 || (file.st_mode & 0022) != 0 ||
        fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != BPF_FS_MAGIC) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readAnswer(int fd, Answer *answer) {
    size_t capacity = 256 * 1024;
    answer->data = static_cast<char *>(std::malloc(capacity));
    if (!answer->data) return false;
    for (;;) {
        if (answer->size == capacity) {
            char *larger = static_cast<char *>(std::realloc(answer->data, capacity * 2));
            if (!larger) return false;
            answer->data = larger;
            capacity *= 2;
        }
        const ssize_t got = read(fd, answer->data + answer->size, capacity - answer->size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        answer->size += static_cast<size_t>(got);
    }
}

// Whether the answer is a run of records closed by this version's closing
// record, written for a reader of the first PID namespace; `showsInit`
// whether a record is process 1's.
bool wellFormed(const Answer &answer, bool *showsInit) {
    *showsInit = false;
    for (size_t at = 0; at < answer.size;) {
        const size_t left = answer.size - at;
        uint32_t kind;
        if (left < sizeof kind) return false;
        std::memcpy(&kind, answer.data + at, sizeof kind);
        if (kind == SORVIK_TASK_CLOSING) {
            sorvik_task_closing closing;
            if (left != sizeof closing) return false;
            std::memcpy(&closing, answer.data + at, sizeof closing);
            return closing.version == SORVIK_TASK_RECORDS_VERSION && closing.namespaceLevel == 0;
        }
        sorvik_task_record record;
        if (kind != SORVIK_TASK_RECORD || left < sizeof record) return false;
        std::memcpy(&record, answer.data + at, sizeof record);
        if (record.exeLength > SORVIK_TASK_EXE_MAX || left - sizeof record < record.exeLength ||
            !std::memchr(record.name, '\0', sizeof record.name) || record.processId == 0)
            return false;
        *showsInit = *showsInit || record.processId == 1;
        at += sizeof record + record.exeLength;
    }
    return false;
}

// The /proc directory, opened the first time something must be read there.
struct ProcDirectory {
    int fd = -1;
    ~ProcDirectory() {
        if (fd >= 0) close(fd);
    }
    bool open() {
        if (fd < 0) fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0;
    }
};

// Visits one record as the walk visits the process: kernel threads and
// ended processes passed over, a cut name looked up in full when wanted.
ProcVisit visitRecord(const sorvik_task_record &record, const char *exe, ProcDirectory *proc,
                      ProcessVisitor visit, void *context, CutNameFilter wantFullName) {
    const bool leaderEnded = (record.exitState & kExitZombie) != 0;
    const bool ended = leaderEnded ? record.threads <= 1 : (record.exitState & kExitDead) != 0;
    if ((record.flags & kKernelThread) || ended) return ProcVisit::next;
    const char *text = record.name;
    size_t textLength = std::strlen(record.name);
    char name[4096];
    if (textLength == kKernelNameCut && (!wantFullName || wantFullName(context, text, textLength))) {
        if (record.exeLength >= kKernelNameCut && std::memcmp(exe, record.name, kKernelNameCut) == 0) {
            text = exe;
            textLength = record.exeLength;
        } else {
            char pid[16];
            std::snprintf(pid, sizeof pid, "%u", record.processId);
            if (!proc->open()) return ProcVisit::failed;
            const NameLookup found = lookUpFullName(proc->fd, pid, leaderEnded, record.name, name, sizeof name);
            if (found == NameLookup::failed) return ProcVisit::failed;
            if (found == NameLookup::found) {
                text = name;
                textLength = std::strlen(name);
            }
        }
    }
    const ProcessEntry process{record.processId, record.parentId, text, textLength};
    return visit(context, process) ? ProcVisit::next : ProcVisit::stop;
}

// The listing for a walk through `view`, from the iterator pinned at `pin`.
IteratorListing listThroughView(const char *pin, ProcessView::Kind view, ProcessVisitor visit, void *context,
                                CutNameFilter wantFullName) {
    if (!pin || !*pin) return IteratorListing::unavailable;
    if (view == ProcessView::ownPidNamespace || view == ProcessView::noProc) return IteratorListing::unavailable;
    const int fd = openPin(pin);
    if (fd < 0) return IteratorListing::unavailable;
    Answer answer;
    const bool read = readAnswer(fd, &answer);
    close(fd);
    bool showsInit = false;
    if (!read || !wellFormed(answer, &showsInit)) return IteratorListing::unavailable;

    ProcDirectory proc;
    if (!showsInit) {
        // Process 1 runs for as long as the machine does.
        if (!proc.open()) return IteratorListing::failed;
        const ProcVisit done = visitProcProcess(proc.fd, "1", visit, context, wantFullName);
        if (done == ProcVisit::failed) return IteratorListing::failed;
        if (done == ProcVisit::stop) return IteratorListing::listed;
    }
    char exe[SORVIK_TASK_EXE_MAX + 1];
    for (size_t at = 0;;) {
        uint32_t kind;
        std::memcpy(&kind, answer.data + at, sizeof kind);
        if (kind != SORVIK_TASK_RECORD) return IteratorListing::listed;
        sorvik_task_record record;
        std::memcpy(&record, answer.data + at, sizeof record);
        std::memcpy(exe, answer.data + at + sizeof record, record.exeLength);
        exe[record.exeLength] = '\0';
        at += sizeof record + record.exeLength;
        const ProcVisit done = visitRecord(record, exe, &proc, visit, context, wantFullName);
        if (done == ProcVisit::failed) return IteratorListing::failed;
        if (done == ProcVisit::stop) return IteratorListing::listed;
    }
}

}  // namespace

void useTaskIterator(const char *pin) { gPin.store(pin, std::memory_order_release); }

IteratorListing listFromTaskIterator(ProcessView::Kind view, ProcessVisitor visit, void *context,
                                     CutNameFilter wantFullName) {
    return listThroughView(gPin.load(std::memory_order_acquire), view, visit, context, wantFullName);
}

IteratorListing listFromTaskIteratorAt(const char *pin, ProcessVisitor visit, void *context,
                                       CutNameFilter wantFullName) {
    return listThroughView(pin, processView().kind, visit, context, wantFullName);
}

}  // namespace sorvik::platform
