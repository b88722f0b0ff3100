// The exported call a thread is inside, and what calls made by signal
// handlers on that thread meanwhile ask of it. A handler that interrupts a
// call may find its own thread holding the table lock, or inside malloc
// while it takes a snapshot: the handler's calls can neither wait for the
// lock nor allocate. They answer at once, and a change they ask for is kept
// in fixed fields of the interrupted call, which carries it out under the
// lock before it returns.
//
// Everything a nested call uses here is safe in a signal handler: a
// thread-local pointer that needs no allocation to read, lock-free atomics,
// and fixed-size copies. The interrupted call and its handlers run on one
// thread, so only the compiler's ordering matters between them.
#ifndef SORVIK_TABLE_THREAD_CALL_H
#define SORVIK_TABLE_THREAD_CALL_H

#include <atomic>
#include <cstdint>

#include "table/kept_changes.h"
#include "table/names.h"
#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// What a nested call leaves for the outer call is a DeferredChange
// (table/kept_changes.h).

// How many changes one call keeps for its thread at a time; the manual page
// sorvik(3) (docs/sorvik.3.in) gives the number.
constexpr uint32_t kDeferredChanges = 8;

// Whether the calling thread is inside an exported call: a call made now
// is nested in it, and must neither take the lock nor allocate.
bool insideCall();

enum class Deferral {
    kept,         // carried out when the outer call next lets go of the lock, or returns
    nothingToDo,  // no record could match: a null name or text, a name longer than a record holds
    dropped,      // the outer call already keeps kDeferredChanges changes; the newest is not kept
};

// From a nested call: keeps the change for the outer call.
Deferral deferChange(DeferredChange::Kind kind, const char *name, const char *text = nullptr);

// One exported call that its thread was not already inside, from its entry
// to its return: calls made meanwhile on the thread are nested in it. Its
// TableLocks carry out what they kept, in order, each time they are about
// to let go of the lock; when the call returns with changes still kept, it
// takes the lock once more for them. What cannot be carried out, for want
// of a table, is dropped, as the end of the process drops what it kept.
// A handler must not leave an interrupted call by longjmp: the call would
// stay marked, and keep the lock, for ever.
class OuterCall {
  public:
    OuterCall(Client *client, CarryOut carryOut);
    ~OuterCall();
    OuterCall(const OuterCall &) = delete;
    OuterCall &operator=(const OuterCall &) = delete;

  private:
    friend Deferral deferChange(DeferredChange::Kind, const char *, const char *);
    friend void carryOutDeferred(Client *, ProTable *);
    friend void forgetInheritedChanges();

    // A change a nested call kept for this one.
    struct Held {
        std::atomic<uint32_t> ready{0};  // the change is whole
        DeferredChange change;
    };
    bool pending() const { return kept_.load(std::memory_order_relaxed) != done_; }
    // Carries out every kept change on `table`, or drops them when it is null.
    void carryOutKept(ProTable *table);
    // Hands every kept change on to the process's changes kept for later,
    // for want of the lock.
    void keepKeptForLater();

    Client *client_;
    CarryOut carryOut_;
    // Places claimed by nested calls, in the order of the calls; only the
    // outer call empties them, once all are done, and only the outer call
    // moves `done_`.
    std::atomic<uint32_t> kept_{0};
    uint32_t done_ = 0;
    Held held_[kDeferredChanges];
};

// Run by a TableLock about to let go of `client`'s lock: carries out what
// nested calls kept for the thread's outer call, when it is a call of
// `client`.
void carryOutDeferred(Client *client, ProTable *table) SORVIK_REQUIRES(kTableLock);

// In a forked child: the changes that the parent's handlers kept are the
// parent's to carry out. A child forked by a handler that interrupted a call
// is still inside that call, as its copy of the thread is.
void forgetInheritedChanges();

// Keeps a change for the next holder of the lock in the client's process
// (table/kept_changes.h); false when the room is full. Async-signal-safe.
bool keepForLater(Client *client, CarryOut carryOut, DeferredChange::Kind kind, const char *name,
                  const char *text = nullptr);
// Under the lock: makes the changes the client's process kept, oldest
// first. Run by every TableLock about to let go of the lock.
void carryOutKeptForLater(Client *client, ProTable *table) SORVIK_REQUIRES(kTableLock);
// In a forked child: what the parent kept is the parent's.
void forgetKeptForLater(Client *client);

}  // namespace sorvik

#endif
