// Everything Sorvik asks of the operating system. Code outside src/platform
// includes no operating-system header; each platform folder implements these
// declarations once, and the build picks the folder. The library reaches
// them through one table, Platform (at the end), which its attachment
// carries: a test, the fuzzer or a fault injection replaces any entry of
// its own copy, on either platform.
//
// Errors: every `error` here is an errno value on every platform. Windows
// maps its own numbers to the C runtime's where they arise, as the C runtime
// does for its own file calls.
//
// Threads: every call here may run on several threads at once, each on
// what it was given, unless its declaration says otherwise. What one
// SharedRegion holds is shared by the threads of its process: lockRegion
// and unlockRegion may be called on it from any of them, while openRegion
// and closeRegion may not overlap any other call on the same SharedRegion.
// replaceFile is the one call whose callers must serialise it themselves,
// for saves of one file: the library does so with the save turn.
#ifndef SORVIK_PLATFORM_PLATFORM_H
#define SORVIK_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvik::platform {

// ---- Shared region and its lock -------------------------------------------

// What a platform keeps of one attachment (its handles and views), defined
// in the platform's own folder and never looked into above it.
struct RegionState;

// One process's attachment to a named shared region. `table` and `journal`
// are this process's views; `state` belongs to the platform, and is null
// while the region is detached.
struct SharedRegion {
    void *table = nullptr;    // tableBytes, shared by every attached process
    void *journal = nullptr;  // journalBytes of shared scratch space beside it
    size_t tableBytes = 0;
    size_t journalBytes = 0;
    // How long any wait on another process may last before it gives up: the
    // attach's, the lock's, the save turn's. Set by openRegion.
    uint32_t waitMilliseconds = 0;
    RegionState *state = nullptr;
};

// Called while no other process can attach, when nobody uses the region: the
// table and journal read as zero bytes and must be given their first state.
// False gives the build up, for what the caller will not wait for while every
// other attach waits: openRegion then fails with `error` 0, leaving the
// region as if this attach had never begun, so that the caller can get it
// and try again.
using BuildRegion = bool (*)(void *context, SharedRegion *region);

// Creates the region `name` or opens it. When no process uses it (it is new,
// or every earlier user has detached or died), zero-fills it and calls
// `build` before any other process can see it; otherwise takes it unchanged.
// On POSIX the region is two regular files in `directory`, which must exist
// and must not be writable by others: whoever may write the directory shares
// the table, and the library never creates it. Objects are made mode 0660 in
// the directory's group; a symbolic link, anything but a regular file, or an
// object others may open is refused. Objects that do not hold what this
// library writes (their size, the lock's layout) are rebuilt when nobody uses
// them and refused when somebody does. Windows keeps session-wide named
// objects and ignores `directory`: it makes them open to the user alone,
// and refuses one found too small or holding another layout (EINVAL, its C
// runtime having no EUCLEAN), or owned by another user (EACCES). The region's pages are allocated when it
// is sized, so that a file system too small for it fails the attach
// (ENOSPC) rather than a later touch of the memory. Another process's attach
// is waited for at most `waitMilliseconds` (ETIMEDOUT). False when the
// region cannot be created, opened or mapped, or is refused; `region` is then
// left detached and `error` holds why (EUCLEAN for objects in use that do
// not check out).
bool openRegion(const char *directory, const char *name, size_t tableBytes, size_t journalBytes,
                uint32_t waitMilliseconds, BuildRegion build, void *context, SharedRegion *region, int *error);

// Drops this process's attachment. The region lasts while another process
// still holds it; once nobody does, the next openRegion builds it afresh.
// No thread may be inside lockRegion on the region, or hold its lock; a
// thread may still be reading or writing the views without the lock (a slot
// call): on POSIX their addresses stay memory of the process's own, zeroed,
// which no other process sees, for as long as the process lives. Windows
// unmaps them: there a call in flight while its library is unloaded is the
// caller's fault, and at the end of the process nothing is closed.
void closeRegion(SharedRegion *region);

enum class LockResult { acquired, ownerDied, timedOut, failed };

// Takes the region's inter-process lock, waiting while another thread or
// process holds it, at most the region's waitMilliseconds: timedOut then,
// with nothing taken. ownerDied means the lock was acquired from a holder
// that ended without releasing it, also one whose end the system did not
// see through (its attachment gone while the lock still names it); whatever
// that holder had half-written is the caller's to repair before it
// releases. A holder is taken for gone only on the system's own word, never
// because the caller cannot see it (on Linux, /proc mounted with hidepid or
// read from another PID namespace). Never recursive: a thread that takes it
// twice waits for itself, until the bound.
// The lock serialises threads of one process as it does processes.
LockResult lockRegion(SharedRegion *region);
void unlockRegion(SharedRegion *region);

// The turn to save the configuration file, among every thread and process
// that shares the region: a lock of its own beside the table lock, so that a
// save writes and syncs its file while the table lock is free for everyone
// else. takeSaveTurn waits while another thread or process holds the turn,
// at most the region's waitMilliseconds (ETIMEDOUT), or not at all when
// `wait` is false (EWOULDBLOCK); while it waits it asks `stillWanted`
// (unless null) between tries, and gives up with `error` 0 once that answers
// false: a waiter whose work another saver did has nothing left to wait
// for. The death of a holder ends its turn at once
// (the system releases it), and what the holder was writing is
// replaceFile's care. Never recursive: a thread must not take the turn it
// holds. False, with `error` saying why, when no turn can be had (no
// descriptor or handle left; EBADF for a region not attached). endSaveTurn
// ends a turn that takeSaveTurn gave, on the thread that took it.
// On POSIX a turn is a descriptor of its own. A forked child never holds its
// parent's turns: the platform's fork handlers (posix/forked_child.h) close
// the child's copies of the descriptors of every turn that the parent's
// threads hold or wait for, so that a child never keeps a turn, and with it
// every saver on the machine waiting, for as long as it lives.
struct SaveTurn {
    intptr_t handle = -1;
};
using StillWanted = bool (*)(void *context);
bool takeSaveTurn(SharedRegion *region, SaveTurn *turn, bool wait, StillWanted stillWanted, void *context,
                  int *error);
void endSaveTurn(SaveTurn *turn);

// Records handed out. A client may keep a pointer into a table record that
// it was handed, and write through it without the lock, for as long as its
// process maps the region, in a forked child too. noteHandedOut records,
// under the table lock, that this attachment's process may hold a pointer
// into record slot `record` (0 .. kMaxHandedOut - 1). The note lasts until
// every process that holds the attachment has closed it (closeRegion, exec)
// or ended: the process that took the note and each child forked from it
// since (on Windows, which has no fork, until the attachment lets its
// sharer slot go or its process ends). False when no note can be taken (no
// descriptor left on POSIX, no sharer slot on Windows): the slot must then
// count as handed out for the region's life. handedOutRecords sets in
// `held` (kMaxHandedOut bits, 32 to a word, lowest first) the slots that
// some note still covers, on the system's own word, whichever process took
// it; false when the system cannot tell, and every slot then counts as
// still held.
constexpr int32_t kMaxHandedOut = 512;
bool noteHandedOut(SharedRegion *region, int32_t record);
bool handedOutRecords(SharedRegion *region, uint32_t held[kMaxHandedOut / 32]);

// Whether every process now attached to the region runs in the caller's
// PID namespace, by the records that the attachments keep in the region and
// that the kernel clears when a process ends. False when some attached
// process runs in another one, or when that cannot be told: a census taken
// through a /proc of the caller's own namespace then does not see them all.
// Windows has no PID namespaces and answers true.
bool sharersInOwnPidNamespace(SharedRegion *region);

// The sharers of a region, one slot each. Every attachment takes a slot of
// its own when it opens the region (a forked child, whose parent's slot lasts
// as long as the parent does, another one) and keeps it until the region is
// closed or its process ends, however it ends. A slot's token changes every
// time another attachment takes the slot, so (slot, token) names one
// attachment for ever: what the library keeps in the region for an
// attachment, it keeps per slot, stamped with the token.
constexpr uint16_t kMaxSharers = 1024;
constexpr uint16_t kNoSharer = 0xffff;
struct SharerId {
    uint16_t slot = kNoSharer;
    uint16_t token = 0;
};

// A sharer in one 32-bit word for a record in the journal, never 0.
inline uint32_t sharerWord(SharerId sharer) {
    return (static_cast<uint32_t>(sharer.slot + 1u) << 16) | sharer.token;
}

// This attachment's own slot; slot kNoSharer when it has none (every slot
// was taken, or the system cannot prove here that an attachment lasts).
// Reads memory only, so a signal handler may ask.
SharerId ownSharer(const SharedRegion *region);

// Whether attachment `sharer` still lasts, on the system's word: gone only
// when the system proves it closed or ended (on POSIX the lock its slot holds
// is free, or the slot was taken again; on Windows its process has ended or
// freed the slot); unknown when the system cannot tell, which callers take
// as lasting. `processId` is the attachment's process as the caller's own
// PID namespace numbers it, 0 when that cannot be told (another namespace)
// or the attachment is gone.
enum class SharerLife { lives, gone, unknown };
struct SharerState {
    SharerLife life = SharerLife::unknown;
    uint32_t processId = 0;
};
SharerState sharerState(SharedRegion *region, SharerId sharer);

// What every slot's attachment says of itself, read from memory without
// asking the system whether it lasts: its token, and its process as the
// caller's own PID namespace numbers it (0 where the slot is free, the
// process unknown, or in another namespace). A census matches running
// processes with sharers through it; whoever acts on a sharer asks
// sharerState first, or holds only what a gone sharer cannot use.
struct SharerSeats {
    uint16_t token[kMaxSharers];
    uint32_t processId[kMaxSharers];
};
void readSharers(SharedRegion *region, SharerSeats *seats);

// Who holds the lock of a region, read from outside: without attaching,
// taking the lock or changing anything. A watcher opens the view once and
// reads it as often as it likes: the lock object of the region `name` in
// `directory` (where the platform keeps its regions in one), mapped
// read-only. The view stays valid while the region is in use, as it is
// while the watching process itself is attached. openLockView is false
// when there is no lock object to read (Windows keeps none that another
// process can read).
struct LockView {
    const void *lock = nullptr;
};
bool openLockView(const char *directory, const char *name, LockView *view);
void closeLockView(LockView *view);

// `acquisition` changes whenever another holder takes the lock. `processId`
// is the holder's process as the caller's own PID namespace numbers it; 0
// when it cannot be told, and then `otherNamespace` says whether that is
// because the holder runs in a PID namespace the caller cannot see into.
// False when nobody holds it, or the view holds no lock this library can
// read.
struct LockHolder {
    uint64_t acquisition = 0;
    uint32_t processId = 0;
    bool otherNamespace = false;
};
bool lockHolder(const LockView &view, LockHolder *holder);

// The process of the sharer that `word` (sharerWord) names, as lockHolder
// names the lock's holder, when its slot is still that sharer's; false when
// it is not, or cannot be read.
bool sharerHolder(const LockView &view, uint32_t word, LockHolder *holder);

// Who else keeps a region waiting, read from outside as lockHolder reads the
// lock: whether the save turn is held, by a process that holds it with a
// record lock of its own (`processId`, 0 for the library's own savers, whose
// seat the journal names); and the process that holds the attach lock, as
// the system's list of locks shows it (0 when none does, or cannot be told).
struct TurnHolder {
    bool held = false;
    uint32_t processId = 0;
};
TurnHolder saveTurnHolder(const char *directory, const char *name);
uint32_t attachLockHolder(const char *directory, const char *name);

// `bytes` of the journal of region `name` (the scratch space openRegion
// gives beside the table) from `offset` on, copied from outside like
// lockHolder: without attaching, locking or changing anything; what a tool
// shows a person, never what it decides by. False when the region's objects
// cannot be read, are not this library's, or hold fewer bytes. Windows reads
// it from the journal's named mapping, opened read-only (`directory` unused).
bool readJournal(const char *directory, const char *name, void *out, size_t bytes, size_t offset);

// Whether some process holds region `name`, by the kernel's own record of
// its users (on POSIX a non-blocking exclusive flock of the objects, which
// every attached process and every attach in progress holds shared or
// exclusive): unused is proof that nobody does. unknown when it cannot be
// told (the objects cannot be opened by this process). On Windows a named
// object lasts exactly while some process has a handle to it: inUse when any
// of the region's objects still exists under its name (the caller's own
// attachment included), unused when the system finds none of them; nothing
// there is ever removed by hand.
enum class RegionUse { unused, inUse, unknown };
RegionUse regionUse(const char *directory, const char *name);

// Why this process cannot open region `name`, found by making the attach's
// own calls again on the objects that stand, without creating, locking for
// long or changing anything: the first call the system refuses, with its
// errno, or the first object whose form an attach refuses (EPERM: open to
// users outside the directory's group, or owned by another group; EINVAL:
// not a regular file). `call` is "" when every call succeeds. For a tool to
// name to a person what to mend; Windows answers "".
struct AttachRefusal {
    const char *call;        // "open", "open for writing", "flock", "shared mmap", or "" when none refused
    char object[256];        // the directory, or the object the call was made on
    int error;
    bool form;               // the object's form, not the system, refused it
};
AttachRefusal attachRefusal(const char *directory, const char *name);

// ---- Host, clock, files ----------------------------------------------------

// The host's IPv4 address, network byte order, from what the machine holds
// itself, never through a resolver or the network: on Linux the first
// address /etc/hosts gives the local host name, else the first address of
// an interface that is up and not the loopback, else 0.0.0.0. Windows asks
// Winsock, which the library never starts: until the calling process has
// started it, the address is 0.0.0.0; Winsock may wait on the resolver, so
// it is never called while a lock another process waits for is held.
void hostAddress(uint8_t address[4]);

// Seconds since 1970-01-01 00:00 UTC.
int64_t currentTime();

// Seconds on the machine's steady clock, which no step of the wall clock
// moves and which every process of the machine reads alike: on Linux
// CLOCK_BOOTTIME (which a time namespace offsets for the processes in it),
// on Windows the time since the system started.
int64_t steadyTime();

enum class ReadResult { read, absent, failed, held };

// A file's bytes in memory from the C library's malloc, which the receiver
// frees with free(); `data` is null when nothing was read.
struct FileText {
    char *data = nullptr;
    size_t size = 0;
};

// Reads the regular file at `path`, at most `limit` bytes, into `text`,
// without ever waiting: a FIFO, device, socket or directory there is refused
// at once. absent when nothing is at the path (nor, on Windows, its
// directory); failed, with `error` saying why, when
// something is there that cannot be read as a regular file (a directory
// gives EISDIR, any other kind of file ENODEV) or cannot be read whole: no
// descriptor or handle to be had (EMFILE, ENFILE), no memory for the text
// (ENOMEM). held, with `error` EACCES, when another program holds the file
// so that it cannot be read now, which passes once that program lets go: on
// Windows a sharing or lock violation, tried again for about a second first;
// POSIX locks bind nobody who reads, so there it is never the answer. The
// loader calls it, so it allocates nothing through C++ and never throws.
// `text` is left empty unless the answer is read.
ReadResult readFile(const char *path, size_t limit, FileText *text, int *error);

// Replaces the file at `path` by `size` bytes of `data`. A symbolic link at
// the path is followed, now, to the file it names, which is the one replaced;
// the link stays. Anything there but a regular file, or a file that this
// process may not write by the system's own rules for it, is left alone and
// the save fails (EACCES when it may not write). The bytes go to a new file
// in the same directory, reach the disk and are then renamed over the old
// one, which lends its ownership and mode (never world-writable): a reader
// sees either the old file or the new one whole. Only where the directory
// refuses a new file but the file itself may be written is the file
// rewritten in place instead: written whole, cut to length and flushed,
// after room for it was claimed; a reader may then see it half-written.
// False, with the old file untouched, when any step fails; `error` then
// says why when there is room for it. On Windows another program's sharing
// or lock violation on the file, and the refusal to move over a file that
// somebody holds open, are tried again for about a second, as readFile
// tries, before the save fails with EACCES.
// Temporaries are hidden and carry a marker nobody gives a file of their
// own; those that savers of this user killed halfway left beside the file
// are removed, and nothing else in the directory is ever touched.
// Saves of one file are serialised by the caller, across threads and
// processes (the library saves only in its save turn): on Windows a
// saver's temporary is unprotected between its close and its rename, and
// the clean-up of another saver of the file would remove it then.
bool replaceFile(const char *path, const char *data, size_t size, int *error);

// ---- Processes and windows -------------------------------------------------

// Receives one running process: its identifier and its executable's own file
// name, without directory, cut from the path by the platform's own rules.
// On Linux it is the name the kernel keeps for the process where that is
// whole or the walk's CutNameFilter does not want it whole, and where the
// kernel cut it to 15 characters, the file name of the executable /proc
// links to (without the " (deleted)" the kernel adds once the file is gone,
// unless the running file's own name ends so), or else of
// the first or second word of the command line (a script's interpreter and
// script), whichever begins with the cut name; everything after the last
// '/' is the name, so a backslash is part of it. On Windows it is the
// executable's file name from Toolhelp, after the last backslash, in UTF-8
// (a lone surrogate as WTF-8 writes it), so that different names never read
// alike. The text is `length` bytes, not always followed by a NUL, and
// lasts only for the call. `otherName` (`otherLength` bytes, lasting as
// long) is the same name as the system's other 8-bit encoding writes it, in
// which a configuration file may hold it too: on Windows the ANSI code
// page's, where that differs and holds every character; null otherwise. `parentId` is the process that started it, as the system keeps it
// (on Linux the parent it has now, which is init or a subreaper once the
// first has ended); 0 when it has none. Answers false to end the walk.
struct ProcessEntry {
    uint32_t processId;
    uint32_t parentId;
    const char *fileName;
    size_t length;
    const char *otherName = nullptr;
    size_t otherLength = 0;
};
using ProcessVisitor = bool (*)(void *context, const ProcessEntry &process);

// How much of a process's name Linux keeps for it (TASK_COMM_LEN less its
// terminator); a name of exactly that length may be cut.
constexpr size_t kKernelNameCut = 15;

// Asked, for a process whose name the kernel keeps cut at kKernelNameCut
// characters (`cutName`, `length` bytes), whether its full name is wanted: finding it
// reads the process's executable link and command line, which costs far more
// than the rest of the walk. False hands the cut name to the visitor as it is.
using CutNameFilter = bool (*)(void *context, const char *cutName, size_t length);

// The task iterator that listProcesses reads on Linux instead of walking
// /proc, where an administrator pinned one at `pin` in bpffs (`sorvikctl
// census install`): each read walks every task afresh inside the kernel.
// Its answers are the walk's own; where it is missing, cannot be read by
// this process, answers anything but this library's iterator does, or could
// number processes otherwise than /proc does (another PID namespace), the
// walk runs as without it. Named once per process, before the first walk;
// null, as until then, walks /proc. Windows has none and ignores it.
void useTaskIterator(const char *pin);

// How much of the machine's processes a walk showed this process.
enum class WalkCoverage {
    // It could not show every process it should have: on Linux when /proc
    // is missing or is not a proc file system, or when /proc or any read in
    // it failed for a reason other than the process having ended (ENOENT,
    // ESRCH, or nothing to read): no descriptor left (EMFILE, ENFILE), no
    // memory (ENOMEM), another user's process closed to this one (EACCES,
    // under hidepid=1); on Windows when Toolhelp gives no snapshot. Some
    // processes may have been visited; the caller must not take them for all.
    failed,
    // Every process this one may see, through a /proc mounted with hidepid
    // while this process is neither root nor in the group of its gid=
    // option: other users' processes were left out, so every process shown
    // runs, but others may too.
    othersHidden,
    // Every process of the PID namespace whose /proc this process sees, one
    // that is not the machine's first (a container's own): the machine's
    // whole only where nothing that matters runs outside it.
    ownPidNamespace,
    // Every process of the machine.
    whole,
};

// Walks the running processes in the platform's order, leaving out those that
// have no executable of their own (kernel threads) and those that have ended
// (zombies; a process whose first thread ended while others run still runs).
// `wantFullName`, with the same `context`, says which cut names are looked up
// in full; null looks up all of them. Windows has no cut names and never
// asks. Answers how much of the machine the walk showed, judged from the
// walk itself and from how /proc was mounted before and after it, so that a
// remount with hidepid while it ran never passes for a whole view.
WalkCoverage listProcesses(ProcessVisitor visit, void *context, CutNameFilter wantFullName);

// How much of the machine's processes listProcesses can show this process,
// learnt from the system without walking them.
struct ProcessView {
    enum Kind {
        // Every process of the machine (Windows; Linux with a /proc that
        // hides nothing from this process and shows kernel threads).
        whole,
        // /proc is mounted with hidepid (its `hidepid` option as the kernel
        // shows it: 1 or noaccess, 2 or invisible, 4 or ptraceable), and
        // this process is neither root nor in the group of its gid= option
        // (`group`; 0 when it names none, as the kernel takes it): other
        // users' processes are left out of the walk, or make it fail.
        hiddenByMount,
        // The /proc this process sees belongs to a PID namespace that is not
        // the machine's first (no kthreadd as process 2), such as a
        // container's own: processes outside that namespace are not in it.
        ownPidNamespace,
        // No proc file system at /proc: no walk can be had.
        noProc,
    };
    Kind kind = whole;
    char hidepid[16] = {};
    long long group = 0;
};

// This process's view as it is now. Reads only /proc/self/mountinfo and
// /proc/2/stat, so it may be asked by tools outside the library; it never
// fails, answering noProc when /proc cannot be read at all. Learnt afresh
// at each call: an administrator may remount /proc with other options at
// any time, for every process of the mount namespace.
ProcessView processView();

// Receives one top-level window: its 32-bit handle, the process that owns it
// (0 when unknown), whether it is visible, and its text, cut to at most 63
// bytes (empty when it has none). On Windows it is read as UTF-16 and given
// in UTF-8, cut between whole characters (a lone surrogate written as WTF-8
// writes it).
using WindowVisitor = void (*)(void *context, uint32_t window, uint32_t ownerProcessId, bool visible,
                               const char *title);

// Walks the top-level windows in the window system's order. True when it
// visited every one; false when there is no window system to ask (nothing is
// visited then), or when the walk ended early, after visiting some: on X a
// call waits for the server only until a deadline of its own, then gives up
// with what it has visited, and Windows may end its enumeration with an
// error. What was visited stands either way. A process attempts one connection at a time, on a thread of
// its own that outlives a call the server never answered: a call made while
// an attempt is pending, from any thread, finds no window system.
bool listWindows(WindowVisitor visit, void *context);

// ---- The table -------------------------------------------------------------

// One entry for each operation above that the library uses, by the same
// name and with the same contract. kSystem holds the operating system's
// own; a copy with entries replaced stands in for parts of the system, and
// whatever it replaces must keep the entry's contract as far as the test
// needs it.
struct Platform {
    bool (*openRegion)(const char *directory, const char *name, size_t tableBytes, size_t journalBytes,
                       uint32_t waitMilliseconds, BuildRegion build, void *context, SharedRegion *region, int *error);
    void (*closeRegion)(SharedRegion *region);
    LockResult (*lockRegion)(SharedRegion *region);
    void (*unlockRegion)(SharedRegion *region);
    bool (*takeSaveTurn)(SharedRegion *region, SaveTurn *turn, bool wait, StillWanted stillWanted, void *context,
                         int *error);
    void (*endSaveTurn)(SaveTurn *turn);
    bool (*sharersInOwnPidNamespace)(SharedRegion *region);
    SharerId (*ownSharer)(const SharedRegion *region);
    SharerState (*sharerState)(SharedRegion *region, SharerId sharer);
    void (*readSharers)(SharedRegion *region, SharerSeats *seats);
    bool (*noteHandedOut)(SharedRegion *region, int32_t record);
    bool (*handedOutRecords)(SharedRegion *region, uint32_t held[kMaxHandedOut / 32]);
    ReadResult (*readFile)(const char *path, size_t limit, FileText *text, int *error);
    bool (*replaceFile)(const char *path, const char *data, size_t size, int *error);
    WalkCoverage (*listProcesses)(ProcessVisitor visit, void *context, CutNameFilter wantFullName);
    bool (*listWindows)(WindowVisitor visit, void *context);
    int64_t (*currentTime)();
    int64_t (*steadyTime)();
    void (*hostAddress)(uint8_t address[4]);
};

extern const Platform kSystem;

}  // namespace sorvik::platform

namespace sorvik {
// Implemented by the library above the platform; the platform's loader entry
// calls them once per process, when the library is loaded and unloaded.
// A false attach leaves the process without a table: no loader is told to
// refuse the library, so that no other process can fail a program's start.
// `processEnding` tells a detach that the whole process is going, where the
// loader says so; the system then reclaims everything itself.
// Both run inside the loader entry: on POSIX the shared object's constructor
// and destructor (the destructor also at exit, told apart from an unload by
// nothing), on Windows DllMain's process attach and detach, under the
// loader lock, where thread attaches and detaches do nothing. Inside it no
// library may be loaded and no thread started or waited for. An attach does
// no more than open the region, waiting while another process's attach
// holds the region's attach lock, and, when it builds the region, read the
// configuration file and resolve the host address, the address while it
// holds no lock. A detach at most closes the region.
bool onProcessAttach();
void onProcessDetach(bool processEnding);
// Called in the child of a fork, before it returns from fork: the child is a
// new process that shares the parent's attachment but holds none of its
// execution slot.
void onProcessForked();
}  // namespace sorvik

#endif
