#include "table/table_save.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"
#include "table/file_stamp.h"
#include "table/kept_errno.h"

namespace sorvik {
namespace {

// Every change made so far, as a save's change number.
constexpr uint64_t kLatest = UINT64_MAX;

// The table as a save writes it, copied under the lock.
struct SaveCopy {
    ProTable *table = nullptr;  // records in use and proCount only
    uint64_t covers = 0;        // the last change that the copy holds
    int loadError = 0;          // a load that refuses every save
    FileState file;             // what the file may hold without anybody else's edit
};

// What a saver found when it had the turn and looked at the save state.
enum class Found { covered, dropped, copied, pending, noTable, timedOut };

bool droppedByReload(const SaveState &state, uint64_t change) {
    return change != kLatest && change > state.droppedAfter && change <= state.droppedThrough;
}

// `overFile`: the copy is written whatever the state says. Without `copy`,
// only whether the change is settled: pending when it is not.
Found coveredOrCopy(Client *client, uint64_t change, bool overFile, SaveCopy *copy) {
    TableLock lock(client);
    const ProTable *table = lock.table();
    if (!table) return lock.why() == NoTable::timedOut ? Found::timedOut : Found::noTable;
    const Journal &journal = *client->attachment.journal;
    const SaveState &state = journal.save;
    if (!overFile) {
        // Before the covered test: a later save that covers the number of a
        // dropped change wrote the table without it.
        if (droppedByReload(state, change)) return Found::dropped;
        if (state.saved >= (change == kLatest ? state.changed : change) && state.failed == 0) return Found::covered;
    }
    if (!copy) return Found::pending;
    copy->covers = state.changed;
    copy->loadError = journal.load.error;
    copy->file = journal.file;
    const int32_t count = recordsInUse(table);
    copy->table->proCount = count;
    copyRecords(copy->table->records, table->records, static_cast<size_t>(count));
    return Found::copied;
}

// Whether the file holds nothing but what the library itself last read or
// wrote, and may be written over without losing anybody's edit; `found` is
// what it holds. A file that is gone holds nothing to lose; one that cannot
// be read may hold anything.
bool onlyOurs(const platform::Platform &platform, const char *path, const FileState &file, FileStamp *found,
              int *error) {
    if (!stampFile(platform, path, found, error)) return false;
    if (found->present == 0 || sameStamp(*found, file.known) ||
        (file.writing.present && sameStamp(*found, file.writing)))
        return true;
    *error = kFileChanged;
    return false;
}

// Notes, before the file is replaced, what it is about to hold; and, when
// it was `found` to hold what a dead saver was writing, that it does: that
// file stays known as the library's own should this saver die too. False
// when the client let its region go meanwhile.
bool noteWriting(Client *client, const FileStamp &found, const FileStamp &next) {
    TableLock lock(client);
    if (!lock.table()) return false;
    FileState &file = client->attachment.journal->file;
    if (found.present && file.writing.present && sameStamp(found, file.writing)) file.known = found;
    file.writing = next;
    return true;
}

// Notes how the save of everything up to `covers` ended, and what the file
// holds when it was written. A holder of the lock that dies halfway leaves
// the outcome noted before the number it belongs to: a reader then takes a
// newer outcome for an older save, which makes it save again where it need
// not, or trust a later success that covers more.
void noteOutcome(Client *client, uint64_t covers, bool failed, int error, const FileStamp &written) {
    TableLock lock(client);
    if (!lock.table()) return;
    Journal &journal = *client->attachment.journal;
    // What the file holds is so whatever the numbers: saves take turns.
    if (!failed) journal.file.known = written;
    journal.file.writing = noFile();
    SaveState &state = journal.save;
    if (!failed && covers > state.written) state.written = covers;
    if (covers < state.saved) return;
    std::atomic_ref<int32_t>(state.error).store(failed ? error : 0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(state.failed).store(failed ? 1 : 0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<uint64_t>(state.saved).store(covers, std::memory_order_relaxed);
}

// Writes the copy, unless a load refuses it, a name would not read back or
// (unless `overFile`) somebody changed the file.
bool writeCopy(Client *client, const SaveCopy &copy, bool overFile, int *error) {
    const Attachment &attachment = client->attachment;
    const platform::Platform &platform = *attachment.platform;
    *error = copy.loadError;
    std::string text;
    bool saved = *error == 0 && savedText(*copy.table, &text, error);
    const FileStamp next = saved ? stampOf(text.data(), text.size()) : noFile();
    FileStamp found{};
    saved = saved && (overFile || onlyOurs(platform, attachment.configPath, copy.file, &found, error));
    if (saved && !noteWriting(client, found, next)) {
        *error = ECANCELED;
        saved = false;
    }
    saved = saved && platform.replaceFile(attachment.configPath, text.data(), text.size(), error);
    noteOutcome(client, copy.covers, !saved, *error, next);
    return saved;
}

// The save itself, in the turn; errno is the caller's to keep.
bool saveInTurn(Client *client, uint64_t change, bool overFile, int *error) {
    SaveCopy copy;
    copy.table = static_cast<ProTable *>(std::malloc(sizeof(ProTable)));
    if (!copy.table) {
        *error = ENOMEM;
        return false;
    }
    bool saved = false;
    switch (coveredOrCopy(client, change, overFile, &copy)) {
        case Found::covered:
            saved = true;
            break;
        case Found::dropped:
            *error = kFileChanged;
            break;
        case Found::noTable:
            *error = ECANCELED;
            break;
        case Found::timedOut:
            *error = ETIMEDOUT;
            break;
        case Found::copied:
            saved = writeCopy(client, copy, overFile, error);
            break;
        case Found::pending:
            break;
    }
    std::free(copy.table);
    return saved;
}

// Names the saver in the journal for as long as it holds the turn.
void noteSaver(Client *client, bool saving) {
    std::atomic_ref<uint32_t>(client->attachment.journal->save.saver)
        .store(saving ? platform::sharerWord(client->attachment.seat) : kNoSaver, std::memory_order_relaxed);
}

// A change waiting for the turn. Saves take turns in no order, and under
// load a waiter could see turn after turn go to others until its bound ran
// out; but each of those saves copies the table as it is, changes made
// before included. So the waiter looks, between tries, at whether a save
// wrote its change, read without the lock; whether it truly did (a reload
// may have dropped it) is settled under the lock.
struct Waiter {
    Client *client;
    uint64_t change;
};

bool stillWanted(void *context) {
    const Waiter &waiter = *static_cast<const Waiter *>(context);
    SaveState &state = waiter.client->attachment.journal->save;
    const uint64_t saved = std::atomic_ref<uint64_t>(state.saved).load(std::memory_order_acquire);
    return saved < waiter.change || std::atomic_ref<uint32_t>(state.failed).load(std::memory_order_relaxed) != 0;
}

bool saveWithTurn(Client *client, uint64_t change, bool overFile, int *error) {
    KeptErrno kept;
    // A save that failed after the look and before the lock sends the waiter
    // back to wait; twice more at most, so the whole wait stays bounded.
    for (int tries = 0;; ++tries) {
        *error = 0;
        Waiter waiter{client, change};
        const bool mayStop = !overFile && change != kLatest;
        SaveTurnHeld turn(client, true, mayStop ? stillWanted : nullptr, &waiter);
        if (turn.held()) return saveInTurn(client, change, overFile, error);
        if (turn.error() != 0) {
            *error = turn.error();
            return false;
        }
        switch (coveredOrCopy(client, change, false, nullptr)) {
            case Found::covered:
                return true;
            case Found::dropped:
                *error = kFileChanged;
                return false;
            case Found::noTable:
                *error = ECANCELED;
                return false;
            case Found::timedOut:
                *error = ETIMEDOUT;
                return false;
            case Found::pending:
            case Found::copied:
                if (tries == 2) {
                    *error = ETIMEDOUT;
                    return false;
                }
                break;
        }
    }
}

}  // namespace

uint64_t numberChange(Client *client) {
    // Read without the lock by saveIfBehind.
    std::atomic_ref<uint64_t> changed(client->attachment.journal->save.changed);
    const uint64_t next = changed.load(std::memory_order_relaxed) + 1;
    changed.store(next, std::memory_order_release);
    return next;
}

Unsaved unsavedChanges(const Journal &journal) {
    SaveState &state = const_cast<SaveState &>(journal.save);
    const uint64_t changed = std::atomic_ref<uint64_t>(state.changed).load(std::memory_order_acquire);
    const uint64_t saved = std::atomic_ref<uint64_t>(state.saved).load(std::memory_order_acquire);
    const bool failed = std::atomic_ref<uint32_t>(state.failed).load(std::memory_order_relaxed) != 0;
    return {changed > saved ? changed - saved : 0,
            failed ? std::atomic_ref<int32_t>(state.error).load(std::memory_order_relaxed) : 0};
}

bool saveChange(Client *client, uint64_t change, int *error) { return saveWithTurn(client, change, false, error); }

bool saveOverFile(Client *client, int *error) { return saveWithTurn(client, kLatest, true, error); }

// The turn is opened through the region's own state, which a detach must
// leave in place until the turn is over.
SaveTurnHeld::SaveTurnHeld(Client *client, bool wait, platform::StillWanted stillWanted, void *context)
    : client_(client), call_(client) {
    if (!call_.attached()) {
        error_ = ECANCELED;
        return;
    }
    Attachment &attachment = client->attachment;
    held_ = attachment.platform->takeSaveTurn(&attachment.region, &turn_, wait, stillWanted, context, &error_);
    if (held_) noteSaver(client, true);
}

SaveTurnHeld::~SaveTurnHeld() {
    if (!held_) return;
    noteSaver(client_, false);
    client_->attachment.platform->endSaveTurn(&turn_);
}

bool saveAllInTurn(Client *client, int *error) {
    KeptErrno kept;
    *error = 0;
    return saveInTurn(client, kLatest, false, error);
}

void noteDroppedByReload(Client *client) {
    SaveState &state = client->attachment.journal->save;
    if (state.written >= state.changed) return;
    if (state.droppedThrough <= state.droppedAfter) state.droppedAfter = state.written;
    state.droppedThrough = state.changed;
}

void noteReloaded(Client *client, const FileStamp &read) {
    Journal &journal = *client->attachment.journal;
    journal.file.known = read;
    journal.file.writing = noFile();
    SaveState &state = journal.save;
    state.written = state.changed;
    std::atomic_ref<int32_t>(state.error).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(state.failed).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<uint64_t>(state.saved).store(state.changed, std::memory_order_relaxed);
}

void saveIfBehind(Client *client, bool wait, bool retryFailed) {
    CallInProgress call(client);
    if (!call.attached()) return;
    const Unsaved unsaved = unsavedChanges(*client->attachment.journal);
    // A failed save counts its changes as tried: they are behind by its error.
    const bool failed = unsaved.error != 0;
    if (failed ? !retryFailed : unsaved.changes == 0) return;
    KeptErrno kept;
    SaveTurnHeld turn(client, wait);
    int error = 0;
    if (turn.held()) saveInTurn(client, kLatest, false, &error);
}

}  // namespace sorvik
