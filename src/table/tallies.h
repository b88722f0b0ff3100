// The running count of each record and the execution slots that processes
// hold, kept beside the table so that a slot is taken and given back
// without the table lock, and so that every count is what runs plus what
// holds a slot, proven alive by the kernel.
//
// Each record in use is bound to a tally: one 64-bit word, changed whole by
// compare-and-swap, that holds the record's running count, its permit as
// admission reads it, a tag that changes whenever the binding changes (the
// record moved, went or came, or a dead holder's change was rolled back),
// and a freeze mark. A frozen tally is changed only by the holder of the
// table lock; a slot call that finds one frozen goes through the lock.
//
// Each sharer of the region (one attachment, so one process; a forked child
// is a sharer of its own) has a hold: one 64-bit word naming the tally it
// holds a slot of, if any, stamped with the sharer's token so that a hold
// left by an attachment that has gone is never taken for its successor's.
// A hold moves idle -> taking -> held when a slot is taken, and held ->
// giving -> idle when it is given back; only its own process writes those
// steps, the middle one of each being the moment its tally's count changes.
// The holder of the table lock writes a hold only while the tally it names
// is frozen and after its own process has finished the step it was making,
// or waited for it in vain: to release it (a reset), or to note a credit.
//
// A credit says that the last recount of a tally counted the sharer's
// process among the copies that run: its own login then takes the slot
// without counting the copy twice.
//
// The count a recount stores is the copies that run plus the live holders
// whose copy is not among them: a holder's copy is among them when the
// holder is one of them or the parent of one (a launcher and its command).
// A holder is live while the system proves its attachment lasts; a slot is
// given back by a logout, by the holder's end, which the next recount sees,
// or by a reset. Between recounts, logins add one and logouts take one.
#ifndef SORVIK_TABLE_TALLIES_H
#define SORVIK_TABLE_TALLIES_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "sorvik.h"
#include "table/lock_annotations.h"

namespace sorvik {

struct ProTable;
struct Client;

struct Tallies {
    uint64_t words[SORVIK_MAX_RECORDS];      // by tally
    uint64_t holds[platform::kMaxSharers];   // by sharer seat
    int16_t tallyOf[SORVIK_MAX_RECORDS];     // by record in use: its tally
    int16_t recordOf[SORVIK_MAX_RECORDS];    // by tally: its record, -1 when free
    // Changes, under the lock, whenever a record moves, comes, goes, is
    // renamed or is exposed to writes through a pointer: what a process
    // learnt of where names lie (table/recent_names.h) holds while it
    // stands. Never 0 once the table is built.
    uint32_t generation;
};

// The table's generation now, and its next one (under the lock).
uint32_t tableGeneration(const Tallies *tallies);
void nextGeneration(Tallies *tallies);

// The largest count and permit a tally holds; a permit above it admits as
// many, and a count that would pass it stays there.
constexpr uint32_t kMostInTally = (1u << 20) - 1;

// A tally word, taken apart.
struct TallyWord {
    uint32_t count;
    uint32_t permit;
    uint16_t tag;
    bool frozen;

    static constexpr TallyWord of(uint64_t word) {
        return TallyWord{static_cast<uint32_t>(word & kMostInTally), static_cast<uint32_t>((word >> 20) & kMostInTally),
                         static_cast<uint16_t>(word >> 40), ((word >> 56) & 1) != 0};
    }
    constexpr uint64_t word() const {
        return static_cast<uint64_t>(count & kMostInTally) | (static_cast<uint64_t>(permit & kMostInTally) << 20) |
               (static_cast<uint64_t>(tag) << 40) | (static_cast<uint64_t>(frozen ? 1 : 0) << 56);
    }
};

// The permit a tally holds for a record's permitExeCount: below 0 admits
// none, as 0 does.
uint32_t tallyPermit(int32_t permitExeCount);

// A hold word, taken apart.
struct Hold {
    enum Kind : uint32_t { idle, taking, held, giving };
    Kind kind;
    uint16_t tally;   // for taking, held and giving
    uint16_t token;   // the sharer's token when it wrote the hold
    bool credit;      // the last recount of creditTally counted this process as running
    uint16_t creditTally;

    static constexpr Hold of(uint64_t word) {
        return Hold{static_cast<Kind>(word & 3), static_cast<uint16_t>((word >> 2) & 0x1ff),
                    static_cast<uint16_t>(word >> 11), ((word >> 27) & 1) != 0,
                    static_cast<uint16_t>((word >> 28) & 0x1ff)};
    }
    constexpr uint64_t word() const {
        return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(tally & 0x1ff) << 2) |
               (static_cast<uint64_t>(token) << 11) | (static_cast<uint64_t>(credit ? 1 : 0) << 27) |
               (static_cast<uint64_t>(creditTally & 0x1ff) << 28);
    }
};

// ---- A copy's own process, without the table lock --------------------------
// Both are async-signal-safe and never wait: a tally found frozen, or bound
// since to another record (`tag`), is answered `locked`, for the caller to
// make the call again under the lock, where nothing can freeze it.

enum class SlotAnswer { taken, refused, none, locked };

// Takes a slot of tally `tally`, bound to record `record` under `tag` when
// the caller found the record, for the sharer `seat`: taken, or refused when
// the count leaves no room or the sharer holds a slot already (or is in the
// middle of taking or giving one).
SlotAnswer takeSlot(Tallies *tallies, ProTable *table, platform::SharerId seat, int32_t record, int16_t tally,
                    uint16_t tag);

// Gives back the slot that sharer `seat` holds, whatever its tally: taken
// (given back), or none when it holds none.
SlotAnswer giveSlotBack(Tallies *tallies, ProTable *table, platform::SharerId seat);

// Whether sharer `seat` holds a slot, as far as its own hold tells.
bool holdsSlot(const Tallies *tallies, platform::SharerId seat);

// The tally of record `record` and its tag now; false for a record out of
// use or unbound. Under the lock.
bool tallyOfRecord(const Tallies *tallies, const ProTable *table, int32_t record, int16_t *tally, uint16_t *tag);

// Makes sharer `seat`'s hold idle, with nothing held and no credit: an
// attachment's first act with a seat, its own or a forked child's.
void startHold(Tallies *tallies, platform::SharerId seat);

// ---- Under the table lock ---------------------------------------------------

// Binds every record in use to a tally of its own with a count of 0 and its
// permit, and freezes the rest: a table built afresh.
void bindFreshTallies(Tallies *tallies, ProTable *table) SORVIK_REQUIRES(kTableLock);

// After a change of the records in use that the tallies did not follow (a
// dead holder's change rolled back): every record in use keeps the tally it
// is bound to, with its count, but under a new tag and the permit its record
// holds now; a record without one of its own is bound to a free one; the
// rest are frozen. Idempotent, so a holder dying in it leaves the same work.
void rebindTallies(Tallies *tallies, ProTable *table) SORVIK_REQUIRES(kTableLock);

// Binds record `record`, just appended, to a free tally: count 0, its permit.
void bindAppended(Tallies *tallies, ProTable *table, int32_t record) SORVIK_REQUIRES(kTableLock);

// Before records `first + 1` .. `count - 1` move down one place over record
// `first`, which goes: frees and freezes `first`'s tally, clearing every
// credit of it, and gives every moving tally a new tag, so that no slot call
// acts on a record by its old place. Then moves the bindings with the
// records (the records themselves are the caller's to move).
void unbindAndShift(Tallies *tallies, ProTable *table, int32_t first, int32_t count) SORVIK_REQUIRES(kTableLock);

// The count of record `record`'s tally now.
uint32_t tallyCount(const Tallies *tallies, const ProTable *table, int32_t record) SORVIK_REQUIRES(kTableLock);

// Sets the permit of record `record`'s tally; with `refuseBelowCount`,
// unless more copies are counted than the new permit allows (and some
// are): then false, and nothing changes. Atomic against slot calls in
// flight.
bool setTallyPermit(Tallies *tallies, ProTable *table, int32_t record, int32_t permitExeCount,
                    bool refuseBelowCount) SORVIK_REQUIRES(kTableLock);

// What a recount of a record counts: the running processes that bear its
// names (each with the process that started it), and whether the census saw
// every process of the machine.
struct RunningCopy {
    uint32_t processId;
    uint32_t parentId;
};
enum class Coverage { failed, partial, complete };

// The copies that run of one record that a recount counts, sorted by
// process id.
struct RecordCopies {
    int32_t record;
    const RunningCopy *copies;
    size_t count;
};

// Sets the tally of each record of `batch` (`size` distinct records in use)
// to the copies that run plus its live holders whose copy is not among them,
// as the header says, and notes the credit of every sharer among the copies,
// as `seats` names them, for the first record of the batch that counts it.
// A partial census only raises counts; a failed one changes nothing. Every
// tally of the batch is frozen first, so that one look at each sharer's hold
// serves them all. Waits a moment at most for slot calls in flight on them,
// and counts one that has not finished by then as a holder. `platform` and
// `region` ask the system whether holders live.
void recountTallies(Tallies *tallies, ProTable *table, const RecordCopies *batch, size_t size, Coverage coverage,
                    const platform::SharerSeats &seats, const platform::Platform &platform,
                    platform::SharedRegion *region) SORVIK_REQUIRES(kTableLock);

// Gives back every slot of record `record`'s tally and sets its count to 0.
// A holder whose process stopped in the middle of giving its slot back (or
// of taking one) keeps it, and counts.
void resetTally(Tallies *tallies, ProTable *table, int32_t record, const platform::Platform &platform,
                platform::SharedRegion *region) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
