// The shared table and one process's attachment to it.
#ifndef SORVIK_TABLE_TABLE_H
#define SORVIK_TABLE_TABLE_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "table/kept_changes.h"
#include "table/name_index.h"
#include "table/recent_names.h"
#include "table/tallies.h"
#include "sorvik.h"

namespace sorvik {

constexpr int32_t kMaxRecords = SORVIK_MAX_RECORDS;
constexpr int32_t kPresetValue = 100;
// The bound of every wait on another process, unless the build gives its
// site another.
constexpr uint32_t kDefaultWaitMilliseconds = 5000;

// The shared region: 53204 bytes, no pointers, mapped at any address.
struct ProTable {
    int32_t proCount;
    ProStru records[kMaxRecords];
};
static_assert(sizeof(ProTable) == 53204, "ProTable is 53204 bytes");
static_assert(offsetof(ProTable, records) == 4, "records follow proCount");

// Where a library build keeps its state: the configuration file, the name
// of the shared region and the directory that holds the region (on POSIX;
// its group is the set of users who share the table). Fixed when the library
// is built.
struct Site {
    const char *configPath;
    const char *regionName;
    const char *runDirectory;
    // Where an administrator may pin the task iterator in bpffs (Linux;
    // platform::useTaskIterator), null for none.
    const char *taskIterator = nullptr;
    // How long any call waits for another process (its lock, its save, its
    // building of the table) before it gives up: the site's bound.
    uint32_t waitMilliseconds = kDefaultWaitMilliseconds;
};

// Where and why reading the configuration file ended before the file did.
enum class ConfigStop : int32_t {
    none = 0,      // the whole file was read
    nameTooLong,   // a name of more than 99 characters
    nameHoldsNul,  // a name holding a NUL byte
    notANumber,    // something else where a whole number belongs
    endsInEntry,   // the file ends before an entry's fourth value
    pastLastSlot,  // an entry after the 350th, for which the table has no slot
    fileTooLarge,  // text beyond what is ever read
    numberOutOfRange,  // a whole number that does not fit in 32 bits
};

// What a reading of the configuration file left unread, fixed-size, so that
// it can be kept beside the table for everyone to see.
struct ConfigReport {
    ConfigStop stop;
    int32_t line;    // the first line not read, counted from 1; 0 when the whole file was read
    int32_t value;   // for notANumber and numberOutOfRange, the value's place in its entry: 2 minimum, 3 permit,
                     // 4 userParamA, 5 userParamB
    char found[24];  // the start of the word that stands there, always terminated
};

// Why the table lacks records its file holds, as the attach that built the
// region found it; written there and by a reload that took the whole file in
// (which clears it), and read by every save, which it refuses while set. `error` is why the configuration file could not be
// read whole: why it could not be read at all, or EBADMSG or EFBIG when
// reading ended before the end of the file (`report` says where); 0 when
// the table started from all of its content, or empty because there was
// no file. It lasts until the region is built afresh or the file reloaded.
//
// `held` is set when another program held the file so that none of it could
// be read (platform::ReadResult::held, `error` EACCES): a hold that passes.
// While it is set, calls read the file again, no more than once a steady
// second (`retryAfter`, on platform::steadyTime's clock), and the first read
// that gets the file takes its records into the table (table/load_retry.h).
struct LoadState {
    int32_t error;
    ConfigReport report;
    uint32_t held;
    int64_t retryAfter;
};

// What a configuration file holds, told by its length and a hash of its
// bytes (table/file_stamp.h).
struct FileStamp {
    uint32_t present;  // 0 when there was no file
    uint32_t reserved;
    uint64_t size;
    uint64_t hash;
};

// What the last refused reload (table/reload.h) found, for a tool to tell
// its user: written under the lock by a reload that is refused, and read
// only from outside (platform::readJournal).
struct ReloadReport {
    static constexpr int32_t kNames = 8;
    int32_t result;
    int32_t error;            // why a file could not be taken
    ConfigReport stop;        // where its reading stopped, for EBADMSG and EFBIG
    int32_t held;             // records the file lacks that may not go
    char names[kNames][100];  // the first of them
};

// What the configuration file held when the table last read or wrote it,
// so that a save can tell that somebody has changed it since, and keep their
// text. `known` is written under the lock by the attach that builds the
// region, by a reload, and by every save that wrote the file; `writing`
// by a save, from just before it replaces the file until it has noted how
// that ended: a saver that dies in between leaves the file as it was or as
// `writing` says, either of them the library's own.
struct FileState {
    FileStamp known;
    FileStamp writing;
};

// What a change of several fields is about to change, copied before it
// begins, so that a change cut short by its process's death can be rolled
// back by the next holder of the lock: the record count and the records
// `first` .. `first + count - 1`, in `records[0 .. count - 1]`, with the
// tallies they are bound to. Written only by beginChange, endChange and
// repairAfterDeath.
struct UndoImage {
    uint32_t pending;
    int32_t proCount;
    int32_t first;
    int32_t count;
    ProStru records[kMaxRecords];
    int16_t tallyOf[kMaxRecords];
};

// Which changes of the table have reached the configuration file, written
// under the lock by the saves alone (table/table_save.h). Every change that
// is to be saved takes the next number, `changed`; a save writes the table
// as it stands when it copies it, and so covers every change numbered up to
// `changed` then, which it notes in `saved` when it ends, with how it ended:
// `failed` nonzero when it wrote nothing, `error` then saying why (0 when
// nothing said). Zero when the region is built: nothing changed, nothing
// saved.
//
// A reload (table/reload.h) replaces the table's records by the file's, and
// with them every change the file lacks: `written` is the last change a save
// that succeeded had written (or a reload took in), and the changes numbered
// after `droppedAfter` and up to `droppedThrough` are those reloads dropped
// before any save had written them, whose savers answer that they were not
// saved. A later reload that drops more widens the range from the earliest,
// since a saver of an earlier one may still be waiting: one whose change had
// been written is then told that it was not, never the other way round.
struct SaveState {
    uint64_t changed;
    uint64_t saved;
    int32_t error;
    uint32_t failed;
    // The seat of the attachment that holds the save turn
    // (platform::sharerWord), kNoSaver when none does: what a tool names to
    // a person kept waiting for it. Written by the saver alone.
    uint32_t saver;
    uint32_t reserved;
    uint64_t written;
    uint64_t droppedAfter;
    uint64_t droppedThrough;
};
constexpr uint32_t kNoSaver = 0;

// When a record was last stamped through the library (processActive), on
// the machine's steady clock, beside the stamp written, so that a tool can
// tell the age of a report across a step of the wall clock, or between
// processes whose wall clocks differ. Kept by slot and carried over by a
// reload only: a reader takes an entry for its record's only while the
// record's stamp is still the one written beside it.
struct StampClock {
    int32_t stamp;
    int32_t reserved;
    int64_t steady;
};

// The shared scratch area beside the table, one part for each owner.
struct Journal {
    LoadState load;
    UndoImage undo;
    // Where each name first lies in the table (table/name_index.h), rebuilt
    // under the lock at every change of the table's shape.
    NameIndex names;
    SaveState save;
    // The running counts and the slots processes hold (table/tallies.h).
    Tallies tallies;
    FileState file;
    ReloadReport reload;
    StampClock stamps[kMaxRecords];
};

// This process's attachment to the region, with the platform it reaches
// the system through: written by attach, detach and the table lock only.
struct Attachment {
    const platform::Platform *platform = &platform::kSystem;
    platform::SharedRegion region;
    ProTable *table = nullptr;  // null when the region could not be attached
    Journal *journal = nullptr;
    const char *configPath = nullptr;
    // This attachment's seat among the region's sharers, learnt when it
    // attaches and again in a forked child, so that a slot call reads it
    // from here, never from the platform's state that a detach frees.
    platform::SharerId seat;
    int error = 0;  // why the region could not be attached, as an errno value
    // Calls of this process inside a TableLock, and whether the attachment
    // is being dropped; read and written atomically.
    int32_t callsInProgress = 0;
    uint32_t detaching = 0;
};

// What one process keeps of the table. The exported functions use the one
// that the loader attached; tests hold several to act as several processes.
// Whether the process holds an execution slot is its seat's hold
// (table/tallies.h), which other processes see too.
struct Client {
    Attachment attachment;
    RecentNames recentNames;
    KeptChanges kept;
};

// Attaches `client` to the site's region through `platform`, which the
// client then keeps for every call; the first attach of a region fills the
// defaults and reads the configuration file. False, with `client` left
// detached and its attachment's error set, when the region cannot be
// created, opened or mapped, or is refused.
bool attach(Client *client, const Site &site, const platform::Platform &platform);
// Drops the attachment. Calls that begin afterwards act as on a client with
// no region; when a call is still in progress on another thread (the process
// is ending under it), the region is left in place for the system to reclaim
// with the process, so that the call keeps what it uses to the end.
void detach(Client *client);

// Counts a call in progress for as long as it lasts, for a part of a call
// that uses the attachment without the lock (a TableLock holds one too):
// while it lasts, a detach leaves the region in place. `attached` is false when the
// client had no region or was already letting it go; the call must then
// not use it.
class CallInProgress {
  public:
    explicit CallInProgress(Client *client);
    ~CallInProgress();
    CallInProgress(const CallInProgress &) = delete;
    CallInProgress &operator=(const CallInProgress &) = delete;
    bool attached() const { return attached_; }

  private:
    Client *client_;
    bool attached_ = false;
};

// In a forked child: the parent's calls in progress belong to the parent;
// the child shares only the attachment, from the seat the platform gave it,
// where it holds no slot.
void takeChildsPlace(Client *client);

// Copies `count` records as whole 32-bit words, each read and written at
// once, since slot calls write a record's exeCount without the lock; a copy
// to a lower place may overlap its source.
void copyRecords(ProStru *to, const ProStru *from, size_t count);

// Sets every slot to its default and proCount to 0.
void fillDefaults(ProTable *table, const uint8_t hostAddr[4]);

// Why a call holds no table to act on.
enum class NoTable : int32_t {
    none,      // it holds the table
    noRegion,  // the process has no region: it could not attach one (Attachment::error says why), or let it go
    timedOut,  // another process held the lock past the site's bound
};

// Holds the region's lock for one exported call, waiting for it at most the
// site's bound (errno is then set to ETIMEDOUT, and left alone otherwise).
// A client without a region holds nothing; the call then answers as on an
// empty table, or as the reason the lock gives says. Just
// before it lets go of the lock, it carries out the changes that signal
// handlers on its thread kept for the thread's call, and those the process
// kept for want of the lock (table/thread_call.h).
class TableLock {
  public:
    explicit TableLock(Client *client);
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    // The locked table, or null when there is none to use.
    ProTable *table() const { return held_ ? client_->attachment.table : nullptr; }
    // Why table() is null; none when it is not.
    NoTable why() const { return why_; }

  private:
    Client *client_;
    // First in, last out: the call is counted before the lock is taken and
    // until after it is let go.
    CallInProgress call_;
    bool held_ = false;
    NoTable why_ = NoTable::noRegion;
};

// Brackets a change of proCount and of the records `first` .. `first +
// count - 1`, the only ones it may touch: until endChange, a holder of the
// lock that finds the changer dead restores them as they were at
// beginChange. Only what the change touches is copied, so a change of one
// record costs one record. A range beyond the table is cut to it.
void beginChange(Client *client, int32_t first, int32_t count);
void endChange(Client *client);

// Restores what a dead holder of the lock left half-changed, and rebuilds
// the name index, which the holder may have been rebuilding.
void repairAfterDeath(Client *client);

}  // namespace sorvik

#endif
