// One process's attachment to the shared region (table/shared_layout.h),
// and the table lock that every change of the table's shape is made under.
#ifndef SORVIK_TABLE_ATTACHMENT_H
#define SORVIK_TABLE_ATTACHMENT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "table/kept_changes.h"
#include "table/lock_annotations.h"
#include "table/recent_names.h"
#include "table/shared_layout.h"

namespace sorvik {

// The bound of every wait on another process, unless the build gives its
// site another.
constexpr uint32_t kDefaultWaitMilliseconds = 5000;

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
class SORVIK_SCOPED_CAPABILITY TableLock {
  public:
    explicit TableLock(Client *client) SORVIK_ACQUIRE(kTableLock);
    ~TableLock() SORVIK_RELEASE();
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
void beginChange(Client *client, int32_t first, int32_t count) SORVIK_REQUIRES(kTableLock);
void endChange(Client *client) SORVIK_REQUIRES(kTableLock);

// Restores what a dead holder of the lock left half-changed, and rebuilds
// the name index, which the holder may have been rebuilding.
void repairAfterDeath(Client *client) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
