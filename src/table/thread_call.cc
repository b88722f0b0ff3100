#include "table/thread_call.h"

#include "table/table_save.h"

namespace sorvik {
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<OuterCall *>::is_always_lock_free,
              "a signal handler may use only lock-free atomics");

// Initial-exec where the object format has it: read from a handler, the
// variable must already be there, with no allocation on first use.
#if defined(__ELF__)
#define SORVIK_TLS_IN_PLACE __attribute__((tls_model("initial-exec")))
#else
#define SORVIK_TLS_IN_PLACE
#endif
SORVIK_TLS_IN_PLACE thread_local std::atomic<OuterCall *> gOuterCall{nullptr};

OuterCall *outerCall() {
    OuterCall *call = gOuterCall.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return call;
}

void setOuterCall(OuterCall *call) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gOuterCall.store(call, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whether `name` could be a record's baseName: no longer than a record holds.
bool fitsRecord(const char *name) {
    if (!name) return false;
    for (size_t length = 0; length <= kMaxNameLength; ++length)
        if (name[length] == '\0') return true;
    return false;
}

}  // namespace

bool insideCall() { return outerCall() != nullptr; }

Deferral deferChange(DeferredChange::Kind kind, const char *name, const char *text) {
    OuterCall *call = outerCall();
    if (!call || !fitsRecord(name) || (kind == DeferredChange::leaveMessage && !text)) return Deferral::nothingToDo;
    // A handler that interrupts this one between the load and the exchange
    // claims the place first; the exchange then fails and the next is tried.
    uint32_t place = call->kept_.load(std::memory_order_relaxed);
    do {
        if (place >= kDeferredChanges) return Deferral::dropped;
    } while (!call->kept_.compare_exchange_weak(place, place + 1, std::memory_order_relaxed));
    OuterCall::Held &kept = call->held_[place];
    kept.change.kind = kind;
    copyBounded(kept.change.name, sizeof kept.change.name, name);
    copyBounded(kept.change.text, sizeof kept.change.text, text ? text : "");
    std::atomic_signal_fence(std::memory_order_release);
    kept.ready.store(1, std::memory_order_relaxed);
    return Deferral::kept;
}

OuterCall::OuterCall(Client *client, CarryOut carryOut) : client_(client), carryOut_(carryOut) { setOuterCall(this); }

OuterCall::~OuterCall() {
    for (;;) {
        while (pending()) {
            TableLock lock(client_);  // carries them out as it lets go
            if (lock.why() == NoTable::timedOut)
                keepKeptForLater();
            else if (!lock.table())
                carryOutKept(nullptr);
        }
        // Changes the table holds and its file does not, left by a saver
        // that died or gave up waiting, are saved by the next call that
        // finds the turn free.
        saveIfBehind(client_, false);
        setOuterCall(nullptr);
        // A handler that came between the last look and the mark's end
        // found the mark still set and kept its change here.
        if (!pending()) return;
        setOuterCall(this);
    }
}

void OuterCall::carryOutKept(ProTable *table) {
    for (;;) {
        const uint32_t kept = kept_.load(std::memory_order_relaxed);
        if (done_ < kept) {
            Held &held = held_[done_];
            // A place claimed but never made whole belongs to a handler that
            // left by longjmp; its change is incomplete and is skipped.
            const bool whole = held.ready.load(std::memory_order_relaxed) != 0;
            std::atomic_signal_fence(std::memory_order_acquire);
            if (whole && table) carryOut_(client_, table, held.change);
            held.ready.store(0, std::memory_order_relaxed);
            ++done_;
            continue;
        }
        // Nothing was kept: there is nothing to free, and a handler that
        // keeps a change from here on is seen by the caller's next look.
        // Most calls end here, without a locked instruction.
        if (kept == 0) return;
        // All done: the places are free again, unless a handler claimed one
        // since the load, whose change is then carried out first.
        uint32_t expected = kept;
        if (kept_.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) {
            done_ = 0;
            return;
        }
    }
}

void OuterCall::keepKeptForLater() {
    while (done_ < kept_.load(std::memory_order_relaxed)) {
        Held &held = held_[done_];
        const bool whole = held.ready.load(std::memory_order_relaxed) != 0;
        std::atomic_signal_fence(std::memory_order_acquire);
        if (whole)
            keepForLater(client_, carryOut_, held.change.kind, held.change.name, held.change.text);
        held.ready.store(0, std::memory_order_relaxed);
        ++done_;
    }
    carryOutKept(nullptr);
}

namespace {

enum EntryState : uint32_t { kFree, kWriting, kReady, kCarrying };

std::atomic_ref<uint32_t> stateOf(KeptChanges::Entry &entry) { return std::atomic_ref<uint32_t>(entry.state); }

}  // namespace

bool keepForLater(Client *client, CarryOut carryOut, DeferredChange::Kind kind, const char *name,
                  const char *text) {
    if (!fitsRecord(name) || (kind == DeferredChange::leaveMessage && !text)) return false;
    KeptChanges &kept = client->kept;
    std::atomic_ref<CarryOut>(kept.carryOut).store(carryOut, std::memory_order_relaxed);
    for (KeptChanges::Entry &entry : kept.entries) {
        uint32_t free = kFree;
        if (!stateOf(entry).compare_exchange_strong(free, kWriting, std::memory_order_acquire)) continue;
        entry.ticket = std::atomic_ref<uint32_t>(kept.nextTicket).fetch_add(1, std::memory_order_relaxed);
        entry.change.kind = kind;
        copyBounded(entry.change.name, sizeof entry.change.name, name);
        copyBounded(entry.change.text, sizeof entry.change.text, text ? text : "");
        stateOf(entry).store(kReady, std::memory_order_release);
        return true;
    }
    return false;
}

void carryOutKeptForLater(Client *client, ProTable *table) {
    KeptChanges &kept = client->kept;
    const CarryOut carryOut = std::atomic_ref<CarryOut>(kept.carryOut).load(std::memory_order_relaxed);
    if (!carryOut) return;
    for (;;) {
        // The oldest ready one; tickets wrap, so they are compared by their
        // distance from the next one to be given.
        const uint32_t next = std::atomic_ref<uint32_t>(kept.nextTicket).load(std::memory_order_relaxed);
        KeptChanges::Entry *oldest = nullptr;
        for (KeptChanges::Entry &entry : kept.entries)
            if (stateOf(entry).load(std::memory_order_acquire) == kReady &&
                (!oldest || next - entry.ticket > next - oldest->ticket))
                oldest = &entry;
        if (!oldest) return;
        uint32_t ready = kReady;
        if (!stateOf(*oldest).compare_exchange_strong(ready, kCarrying, std::memory_order_acquire)) continue;
        carryOut(client, table, oldest->change);
        stateOf(*oldest).store(kFree, std::memory_order_release);
    }
}

void forgetKeptForLater(Client *client) {
    for (KeptChanges::Entry &entry : client->kept.entries) stateOf(entry).store(kFree, std::memory_order_relaxed);
}

void carryOutDeferred(Client *client, ProTable *table) {
    OuterCall *call = outerCall();
    if (call && table && call->client_ == client) call->carryOutKept(table);
}

void forgetInheritedChanges() {
    if (OuterCall *call = outerCall()) call->carryOutKept(nullptr);
}

}  // namespace sorvik
