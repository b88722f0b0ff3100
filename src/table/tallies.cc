#include "table/tallies.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "table/accessors.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "slot calls run in signal handlers and across processes");
static_assert(SORVIK_MAX_RECORDS <= 512 && platform::kMaxSharers <= 1024, "the words' fields hold every index");

std::atomic_ref<uint64_t> wordOf(Tallies *tallies, int32_t tally) { return std::atomic_ref<uint64_t>(tallies->words[tally]); }
std::atomic_ref<uint64_t> holdOf(Tallies *tallies, uint32_t seat) { return std::atomic_ref<uint64_t>(tallies->holds[seat]); }
uint64_t loadWord(const Tallies *tallies, int32_t tally) {
    return std::atomic_ref<uint64_t>(const_cast<Tallies *>(tallies)->words[tally]).load(std::memory_order_acquire);
}
std::atomic_ref<int16_t> tallyOfRef(Tallies *tallies, int32_t record) {
    return std::atomic_ref<int16_t>(tallies->tallyOf[record]);
}
std::atomic_ref<int16_t> recordOfRef(Tallies *tallies, int32_t tally) {
    return std::atomic_ref<int16_t>(tallies->recordOf[tally]);
}

bool validTally(int32_t tally) { return tally >= 0 && tally < kMaxRecords; }

// The running count that readers of the record see in exeCount: written by
// every change of the tally just before the change itself, so that of two
// changes made at once the one that lands last has written last.
void mirror(ProTable *table, int32_t record, uint32_t count) {
    if (!table || record < 0 || record >= kMaxRecords) return;
    std::atomic_ref<int32_t>(table->records[record].exeCount).store(static_cast<int32_t>(count),
                                                                     std::memory_order_relaxed);
}

uint16_t nextTag(uint16_t tag) { return tag == 0xffff ? 1 : static_cast<uint16_t>(tag + 1); }

// Changes the tally word by `change` (TallyWord -> TallyWord) whatever slot
// calls do meanwhile: under the lock, where nobody else freezes it.
template <typename Change>
TallyWord changeWord(Tallies *tallies, int32_t tally, Change change) {
    std::atomic_ref<uint64_t> word = wordOf(tallies, tally);
    uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        const TallyWord next = change(TallyWord::of(seen));
        if (word.compare_exchange_weak(seen, next.word(), std::memory_order_acq_rel)) return next;
    }
}

TallyWord freeze(Tallies *tallies, int32_t tally) {
    return changeWord(tallies, tally, [](TallyWord w) {
        w.frozen = true;
        return w;
    });
}

// Which entry of a recount's batch each tally counts for; -1 for a tally
// outside it.
struct BatchEntries {
    int16_t of[kMaxRecords];
    BatchEntries() {
        for (int16_t &e : of) e = -1;
    }
    // The batch of `tally` alone.
    static BatchEntries only(int32_t tally) {
        BatchEntries entries;
        if (validTally(tally)) entries.of[tally] = 0;
        return entries;
    }
    int32_t entryOf(int32_t tally) const { return validTally(tally) ? of[tally] : -1; }
};

// Clears every credit of a tally of the batch.
void clearCredits(Tallies *tallies, const BatchEntries &entries) {
    for (uint32_t seat = 0; seat < platform::kMaxSharers; ++seat) {
        std::atomic_ref<uint64_t> hold = holdOf(tallies, seat);
        uint64_t seen = hold.load(std::memory_order_relaxed);
        for (;;) {
            Hold h = Hold::of(seen);
            if (!h.credit || entries.entryOf(h.creditTally) < 0) break;
            h.credit = false;
            h.creditTally = 0;
            if (hold.compare_exchange_weak(seen, h.word(), std::memory_order_relaxed)) break;
        }
    }
}

// The sharers in the middle of taking or giving back a slot of a tally of
// the batch, each with the hold it showed; waited for a moment, since each
// is a couple of instructions from done unless its thread was stopped or
// preempted. Those still in the middle afterwards are left in `unsettled`.
struct Unsettled {
    bool seat[platform::kMaxSharers] = {};
};
void settle(Tallies *tallies, const BatchEntries &batch, Unsettled *unsettled, const platform::Platform &platform,
            platform::SharedRegion *region) {
    // Two milliseconds in all: a step takes a few instructions, and a thread
    // preempted in one runs again within a scheduler's tick on a busy
    // machine; a stopped one holds up no recount longer.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(2);
    bool patient = true;
    for (uint32_t seat = 0; seat < platform::kMaxSharers; ++seat) {
        const uint64_t first = holdOf(tallies, seat).load(std::memory_order_acquire);
        const Hold h = Hold::of(first);
        if ((h.kind != Hold::taking && h.kind != Hold::giving) || batch.entryOf(h.tally) < 0) continue;
        // A sharer that has gone finishes nothing, and counts for nothing.
        if (platform.sharerState(region, {static_cast<uint16_t>(seat), h.token}).life == platform::SharerLife::gone)
            continue;
        while (patient && holdOf(tallies, seat).load(std::memory_order_acquire) == first) {
            std::this_thread::yield();
            patient = Clock::now() < giveUp;
        }
        if (holdOf(tallies, seat).load(std::memory_order_acquire) == first) unsettled->seat[seat] = true;
    }
}

}  // namespace

uint32_t tallyPermit(int32_t permitExeCount) {
    if (permitExeCount < 0) return 0;
    return static_cast<uint32_t>(permitExeCount) > kMostInTally ? kMostInTally
                                                                : static_cast<uint32_t>(permitExeCount);
}

// ---- A copy's own process ------------------------------------------------------

// The fields of a tally word as the slot calls read them, without taking it
// apart: they run in every process at every login and logout.
constexpr uint64_t kCountBits = kMostInTally;
constexpr int kPermitShift = 20;
constexpr int kTagShift = 40;
constexpr uint64_t kFrozenBit = uint64_t{1} << 56;
uint32_t countOf(uint64_t word) { return static_cast<uint32_t>(word & kCountBits); }
uint32_t permitOf(uint64_t word) { return static_cast<uint32_t>((word >> kPermitShift) & kCountBits); }
// Whether a slot call may change the word: not frozen, and still bound as
// the caller found it.
bool usableWord(uint64_t word, uint16_t tag) {
    return (word & kFrozenBit) == 0 && static_cast<uint16_t>(word >> kTagShift) == tag;
}
static_assert(TallyWord{1, 2, 3, true}.word() == (1 | (uint64_t{2} << kPermitShift) | (uint64_t{3} << kTagShift) | kFrozenBit),
              "the slot calls read the fields where TallyWord puts them");

uint64_t holdWord(Hold::Kind kind, int32_t tally, uint16_t token) {
    return Hold{kind, static_cast<uint16_t>(tally), token, false, 0}.word();
}

SlotAnswer takeSlot(Tallies *tallies, ProTable *table, platform::SharerId seat, int32_t record, int16_t tally,
                    uint16_t tag) {
    if (seat.slot >= platform::kMaxSharers || !validTally(tally)) return SlotAnswer::refused;
    std::atomic_ref<uint64_t> hold = holdOf(tallies, seat.slot);
    std::atomic_ref<uint64_t> word = wordOf(tallies, tally);
    const uint64_t idle = holdWord(Hold::idle, 0, seat.token);
    uint64_t seenHold = hold.load(std::memory_order_acquire);
    for (;;) {
        const Hold h = Hold::of(seenHold);
        // A hold another attachment left in the seat is nothing of this one.
        if (h.token != seat.token) {
            hold.compare_exchange_strong(seenHold, idle);
            continue;
        }
        if (h.kind != Hold::idle) return SlotAnswer::refused;
        uint64_t seenWord = word.load(std::memory_order_acquire);
        if (!usableWord(seenWord, tag)) return SlotAnswer::locked;
        // A process the last recount counted as running is in the count
        // already: taking its slot adds no copy.
        const uint32_t added = h.credit && h.creditTally == tally ? 0 : 1;
        // No locked instruction for a refusal. A permit is at most
        // kMostInTally, so the count never passes it either.
        if (countOf(seenWord) + added > permitOf(seenWord)) return SlotAnswer::refused;
        if (!hold.compare_exchange_strong(seenHold, holdWord(Hold::taking, tally, seat.token),
                                          std::memory_order_acq_rel))
            continue;
        for (;;) {
            mirror(table, record, countOf(seenWord) + added);
            if (word.compare_exchange_strong(seenWord, seenWord + added, std::memory_order_acq_rel)) {
                hold.store(holdWord(Hold::held, tally, seat.token), std::memory_order_release);
                return SlotAnswer::taken;
            }
            SlotAnswer answer = SlotAnswer::taken;
            if (!usableWord(seenWord, tag))
                answer = SlotAnswer::locked;
            else if (countOf(seenWord) + added > permitOf(seenWord))
                answer = SlotAnswer::refused;
            if (answer != SlotAnswer::taken) {
                // Only this process writes a hold in the middle of a step, so
                // a plain store takes the step back.
                if ((seenWord & kFrozenBit) == 0) mirror(table, record, countOf(seenWord));
                hold.store(idle, std::memory_order_release);
                return answer;
            }
        }
    }
}

SlotAnswer giveSlotBack(Tallies *tallies, ProTable *table, platform::SharerId seat) {
    if (seat.slot >= platform::kMaxSharers) return SlotAnswer::none;
    std::atomic_ref<uint64_t> hold = holdOf(tallies, seat.slot);
    uint64_t seenHold = hold.load(std::memory_order_acquire);
    const Hold h = Hold::of(seenHold);
    if (h.token != seat.token || h.kind != Hold::held || !validTally(h.tally)) return SlotAnswer::none;
    const int32_t tally = h.tally;
    // A reset may have given the slot back meanwhile.
    if (!hold.compare_exchange_strong(seenHold, holdWord(Hold::giving, tally, seat.token), std::memory_order_acq_rel))
        return SlotAnswer::none;
    std::atomic_ref<uint64_t> word = wordOf(tallies, tally);
    uint64_t seenWord = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seenWord & kFrozenBit) != 0) {
            hold.store(seenHold, std::memory_order_release);
            return SlotAnswer::locked;
        }
        const uint64_t taken = countOf(seenWord) > 0 ? 1 : 0;
        mirror(table, recordOfRef(tallies, tally).load(std::memory_order_acquire), countOf(seenWord) - static_cast<uint32_t>(taken));
        if (word.compare_exchange_strong(seenWord, seenWord - taken, std::memory_order_acq_rel)) break;
    }
    hold.store(holdWord(Hold::idle, 0, seat.token), std::memory_order_release);
    return SlotAnswer::taken;
}

bool holdsSlot(const Tallies *tallies, platform::SharerId seat) {
    if (seat.slot >= platform::kMaxSharers) return false;
    const Hold h = Hold::of(
        std::atomic_ref<uint64_t>(const_cast<Tallies *>(tallies)->holds[seat.slot]).load(std::memory_order_acquire));
    return h.token == seat.token && h.kind == Hold::held;
}

bool tallyOfRecord(const Tallies *tallies, const ProTable *table, int32_t record, int16_t *tally, uint16_t *tag) {
    if (record < 0 || record >= recordsInUse(table)) return false;
    const int16_t t = tallies->tallyOf[record];
    if (!validTally(t) || tallies->recordOf[t] != record) return false;
    *tally = t;
    *tag = TallyWord::of(loadWord(tallies, t)).tag;
    return true;
}

void startHold(Tallies *tallies, platform::SharerId seat) {
    if (seat.slot >= platform::kMaxSharers) return;
    holdOf(tallies, seat.slot).store(Hold{Hold::idle, 0, seat.token, false, 0}.word(), std::memory_order_release);
}

uint32_t tableGeneration(const Tallies *tallies) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(tallies->generation)).load(std::memory_order_acquire);
}

// ---- Under the table lock -----------------------------------------------------

void nextGeneration(Tallies *tallies) {
    std::atomic_ref<uint32_t> generation(tallies->generation);
    const uint32_t next = generation.load(std::memory_order_relaxed) + 1;
    generation.store(next == 0 ? 1 : next, std::memory_order_release);
}

void bindFreshTallies(Tallies *tallies, ProTable *table) {
    tallies->generation = 1;
    const int32_t records = recordsInUse(table);
    for (int32_t t = 0; t < kMaxRecords; ++t) {
        const bool used = t < records;
        tallies->tallyOf[t] = static_cast<int16_t>(used ? t : -1);
        tallies->recordOf[t] = static_cast<int16_t>(used ? t : -1);
        const TallyWord w{0, used ? tallyPermit(table->records[t].permitExeCount) : 0, 1, !used};
        tallies->words[t] = w.word();
        if (used) table->records[t].exeCount = 0;
    }
}

void rebindTallies(Tallies *tallies, ProTable *table) {
    const int32_t records = recordsInUse(table);
    // Which record each tally is bound to, from the records' side, which a
    // rollback restores; a tally two records name goes to the first.
    int16_t owner[kMaxRecords];
    for (int16_t &o : owner) o = -1;
    for (int32_t r = 0; r < records; ++r) {
        const int16_t t = tallyOfRef(tallies, r).load(std::memory_order_relaxed);
        if (validTally(t) && owner[t] < 0) owner[t] = static_cast<int16_t>(r);
        else tallyOfRef(tallies, r).store(-1, std::memory_order_relaxed);
    }
    for (int32_t r = 0; r < records; ++r) {
        if (tallyOfRef(tallies, r).load(std::memory_order_relaxed) >= 0) continue;
        for (int16_t t = 0; t < kMaxRecords; ++t) {
            if (owner[t] >= 0) continue;
            owner[t] = static_cast<int16_t>(r);
            // A tally that comes to a record starts from nothing held.
            clearCredits(tallies, BatchEntries::only(t));
            changeWord(tallies, t, [](TallyWord w) {
                w.count = 0;
                return w;
            });
            tallyOfRef(tallies, r).store(t, std::memory_order_relaxed);
            break;
        }
    }
    for (int32_t t = 0; t < kMaxRecords; ++t) {
        const int32_t r = owner[t];
        recordOfRef(tallies, t).store(static_cast<int16_t>(r), std::memory_order_release);
        const TallyWord w = changeWord(tallies, t, [&](TallyWord w) {
            w.tag = nextTag(w.tag);
            w.frozen = r < 0;
            if (r >= 0) w.permit = tallyPermit(table->records[r].permitExeCount);
            return w;
        });
        if (r >= 0) mirror(table, r, w.count);
    }
}

void bindAppended(Tallies *tallies, ProTable *table, int32_t record) {
    for (int16_t t = 0; t < kMaxRecords; ++t) {
        if (recordOfRef(tallies, t).load(std::memory_order_relaxed) >= 0) continue;
        clearCredits(tallies, BatchEntries::only(t));
        const uint32_t permit = tallyPermit(table->records[record].permitExeCount);
        changeWord(tallies, t, [permit](TallyWord w) { return TallyWord{0, permit, nextTag(w.tag), false}; });
        mirror(table, record, 0);
        tallyOfRef(tallies, record).store(t, std::memory_order_relaxed);
        recordOfRef(tallies, t).store(static_cast<int16_t>(record), std::memory_order_release);
        return;
    }
}

void unbindAndShift(Tallies *tallies, ProTable *table, int32_t first, int32_t count) {
    const int16_t gone = tallies->tallyOf[first];
    if (validTally(gone)) {
        freeze(tallies, gone);
        recordOfRef(tallies, gone).store(-1, std::memory_order_release);
        clearCredits(tallies, BatchEntries::only(gone));
    }
    for (int32_t r = first + 1; r < count; ++r) {
        const int16_t t = tallies->tallyOf[r];
        if (!validTally(t)) continue;
        // The new tag first: a slot call that read the old place now fails
        // its compare-and-swap and asks again under the lock.
        changeWord(tallies, t, [](TallyWord w) {
            w.tag = nextTag(w.tag);
            return w;
        });
        recordOfRef(tallies, t).store(static_cast<int16_t>(r - 1), std::memory_order_release);
        tallyOfRef(tallies, r - 1).store(t, std::memory_order_relaxed);
    }
    if (count > 0) tallyOfRef(tallies, count - 1).store(-1, std::memory_order_relaxed);
    (void)table;
}

uint32_t tallyCount(const Tallies *tallies, const ProTable *table, int32_t record) {
    int16_t tally;
    uint16_t tag;
    if (!tallyOfRecord(tallies, table, record, &tally, &tag)) return 0;
    return TallyWord::of(loadWord(tallies, tally)).count;
}

bool setTallyPermit(Tallies *tallies, ProTable *table, int32_t record, int32_t permitExeCount,
                    bool refuseBelowCount) {
    int16_t tally;
    uint16_t tag;
    if (!tallyOfRecord(tallies, table, record, &tally, &tag)) return true;
    const uint32_t permit = tallyPermit(permitExeCount);
    std::atomic_ref<uint64_t> word = wordOf(tallies, tally);
    uint64_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        TallyWord w = TallyWord::of(seen);
        if (refuseBelowCount && w.count > 0 && static_cast<int64_t>(permitExeCount) < static_cast<int64_t>(w.count))
            return false;
        if (w.permit == permit) return true;
        w.permit = permit;
        if (word.compare_exchange_weak(seen, w.word(), std::memory_order_acq_rel)) return true;
    }
}

namespace {

// Whether `copies`, sorted by process id, holds process `processId`.
bool amongCopies(const RunningCopy *copies, size_t count, uint32_t processId) {
    size_t low = 0, high = count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (copies[middle].processId < processId) low = middle + 1;
        else high = middle;
    }
    return low < count && copies[low].processId == processId;
}

// Whether a holder's copy is among the copies: it is one, or started one.
bool coveredBy(const RunningCopy *copies, size_t count, uint32_t processId) {
    if (processId == 0) return false;
    if (amongCopies(copies, count, processId)) return true;
    for (size_t i = 0; i < count; ++i)
        if (copies[i].parentId == processId) return true;
    return false;
}

// Notes on every sharer's hold whether a count of the batch just made
// counted its process among the copies, as a credit of the first record of
// the batch that did; a credit of an earlier record outside the batch
// stands, since its login finds that first, and so does one of a record of
// the batch that counted the process. A complete census only.
void noteCredits(Tallies *tallies, const BatchEntries &entries, const RecordCopies *batch, const int16_t *tallyOf,
                 size_t size, const platform::SharerSeats &seats) {
    for (uint32_t seat = 0; seat < platform::kMaxSharers; ++seat) {
        const uint32_t processId = seats.processId[seat];
        const auto counts = [&](size_t entry) {
            return processId != 0 && amongCopies(batch[entry].copies, batch[entry].count, processId);
        };
        int32_t first = -1;
        uint16_t firstTally = 0;
        for (size_t i = 0; processId != 0 && i < size; ++i) {
            if (tallyOf[i] >= 0 && (first < 0 || batch[i].record < first) && counts(i)) {
                first = batch[i].record;
                firstTally = static_cast<uint16_t>(tallyOf[i]);
            }
        }
        std::atomic_ref<uint64_t> hold = holdOf(tallies, seat);
        uint64_t seen = hold.load(std::memory_order_acquire);
        for (;;) {
            Hold h = Hold::of(seen);
            const int32_t creditEntry = h.credit ? entries.entryOf(h.creditTally) : -1;
            // Only an idle hold of the seat's present attachment takes a
            // credit; the process writes its hold itself in the middle of a
            // step.
            if (first >= 0 && h.kind == Hold::idle && h.token == seats.token[seat]) {
                if (h.credit && h.creditTally == firstTally) break;
                if (h.credit && creditEntry < 0 && validTally(h.creditTally)) {
                    const int16_t other = recordOfRef(tallies, h.creditTally).load(std::memory_order_relaxed);
                    if (other >= 0 && other < first) break;
                }
                h.credit = true;
                h.creditTally = firstTally;
            } else {
                if (creditEntry < 0 || counts(static_cast<size_t>(creditEntry))) break;
                h.credit = false;
                h.creditTally = 0;
            }
            if (hold.compare_exchange_weak(seen, h.word(), std::memory_order_acq_rel)) break;
        }
    }
}

}  // namespace

void recountTallies(Tallies *tallies, ProTable *table, const RecordCopies *batch, size_t size, Coverage coverage,
                    const platform::SharerSeats &seats, const platform::Platform &platform,
                    platform::SharedRegion *region) {
    if (coverage == Coverage::failed || size == 0) return;
    size = std::min(size, static_cast<size_t>(kMaxRecords));
    BatchEntries entries;
    int16_t tallyOf[kMaxRecords];
    uint64_t before[kMaxRecords];
    uint64_t counted[kMaxRecords];
    for (size_t i = 0; i < size; ++i) {
        uint16_t tag;
        tallyOf[i] = -1;
        if (!tallyOfRecord(tallies, table, batch[i].record, &tallyOf[i], &tag)) continue;
        entries.of[tallyOf[i]] = static_cast<int16_t>(i);
        before[i] = freeze(tallies, tallyOf[i]).word();
        counted[i] = batch[i].count;
    }
    Unsettled unsettled;
    settle(tallies, entries, &unsettled, platform, region);
    for (uint32_t seat = 0; seat < platform::kMaxSharers; ++seat) {
        const Hold h = Hold::of(holdOf(tallies, seat).load(std::memory_order_acquire));
        if (h.kind == Hold::idle) continue;
        const int32_t entry = entries.entryOf(h.tally);
        if (entry < 0) continue;
        // A step begun once the tally was frozen cannot end in a change of it.
        if (h.kind == Hold::taking && !unsettled.seat[seat]) continue;
        const platform::SharerState state = platform.sharerState(region, {static_cast<uint16_t>(seat), h.token});
        if (state.life == platform::SharerLife::gone) continue;
        if (!coveredBy(batch[entry].copies, batch[entry].count, state.processId)) ++counted[entry];
    }
    if (coverage == Coverage::complete)
        noteCredits(tallies, entries, batch, tallyOf, size, seats);
    else
        clearCredits(tallies, entries);
    for (size_t i = 0; i < size; ++i) {
        if (tallyOf[i] < 0) continue;
        const TallyWord was = TallyWord::of(before[i]);
        uint64_t count = counted[i] > kMostInTally ? kMostInTally : counted[i];
        if (coverage == Coverage::partial && was.count > count) count = was.count;
        mirror(table, batch[i].record, static_cast<uint32_t>(count));
        TallyWord after = was;
        after.count = static_cast<uint32_t>(count);
        after.frozen = false;
        wordOf(tallies, tallyOf[i]).store(after.word(), std::memory_order_release);
    }
}

void resetTally(Tallies *tallies, ProTable *table, int32_t record, const platform::Platform &platform,
                platform::SharedRegion *region) {
    int16_t tally;
    uint16_t tag;
    if (!tallyOfRecord(tallies, table, record, &tally, &tag)) return;
    const TallyWord before = freeze(tallies, tally);
    const BatchEntries entries = BatchEntries::only(tally);
    Unsettled unsettled;
    settle(tallies, entries, &unsettled, platform, region);
    // Every settled holder gives its slot back; one whose process stopped in
    // the middle of a step keeps it, and counts, since its own next step
    // would undo a release.
    uint32_t count = 0;
    for (uint32_t seat = 0; seat < platform::kMaxSharers; ++seat) {
        std::atomic_ref<uint64_t> hold = holdOf(tallies, seat);
        uint64_t seen = hold.load(std::memory_order_acquire);
        for (;;) {
            const Hold h = Hold::of(seen);
            if (h.tally != tally || h.kind == Hold::idle) break;
            if (h.kind != Hold::held) {
                if (unsettled.seat[seat] &&
                    platform.sharerState(region, {static_cast<uint16_t>(seat), h.token}).life !=
                        platform::SharerLife::gone)
                    ++count;
                break;
            }
            if (hold.compare_exchange_weak(seen, Hold{Hold::idle, 0, h.token, false, 0}.word(),
                                           std::memory_order_acq_rel))
                break;
        }
    }
    clearCredits(tallies, entries);
    mirror(table, record, count);
    TallyWord after = before;
    after.count = count;
    after.frozen = false;
    wordOf(tallies, tally).store(after.word(), std::memory_order_release);
}

}  // namespace sorvik
