#include "table/table_save.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "table/accessors.h"
#include "table/config_file.h"
#include "table/kept_errno.h"

namespace sorvik {
namespace {

// The table as a save writes it, copied under the lock.
struct SaveCopy {
    ProTable *table = nullptr;  // records in use and proCount only
    uint64_t covers = 0;        // the last change that the copy holds
    int loadError = 0;          // a load that refuses every save
};

// What a saver found when it had the turn and looked at the save state.
enum class Found { covered, copied, noTable, timedOut };

Found coveredOrCopy(Client *client, uint64_t change, SaveCopy *copy) {
    TableLock lock(client);
    const ProTable *table = lock.table();
    if (!table) return lock.why() == NoTable::timedOut ? Found::timedOut : Found::noTable;
    const Journal &journal = *client->attachment.journal;
    const SaveState &state = journal.save;
    if (state.saved >= change && state.failed == 0) return Found::covered;
    copy->covers = state.changed;
    copy->loadError = journal.load.error;
    const int32_t count = recordsInUse(table);
    copy->table->proCount = count;
    copyRecords(copy->table->records, table->records, static_cast<size_t>(count));
    return Found::copied;
}

// Notes how the save of everything up to `covers` ended. A holder of the lock
// that dies halfway leaves the outcome noted before the number it belongs
// to: a reader then takes a newer outcome for an older save, which makes it
// save again where it need not, or trust a later success that covers more.
void noteOutcome(Client *client, uint64_t covers, bool failed, int error) {
    TableLock lock(client);
    if (!lock.table()) return;
    SaveState &state = client->attachment.journal->save;
    if (covers < state.saved) return;
    std::atomic_ref<int32_t>(state.error).store(failed ? error : 0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(state.failed).store(failed ? 1 : 0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<uint64_t>(state.saved).store(covers, std::memory_order_relaxed);
}

// The save itself, in the turn; errno is the caller's to keep.
bool saveInTurnUnnamed(Client *client, uint64_t change, int *error) {
    SaveCopy copy;
    copy.table = static_cast<ProTable *>(std::malloc(sizeof(ProTable)));
    if (!copy.table) {
        *error = ENOMEM;
        return false;
    }
    bool saved = false;
    switch (coveredOrCopy(client, change, &copy)) {
        case Found::covered:
            saved = true;
            break;
        case Found::noTable:
            *error = ECANCELED;
            break;
        case Found::timedOut:
            *error = ETIMEDOUT;
            break;
        case Found::copied: {
            const Attachment &attachment = client->attachment;
            *error = copy.loadError;
            saved = *error == 0 && saveTable(*attachment.platform, attachment.configPath, *copy.table, error);
            noteOutcome(client, copy.covers, !saved, *error);
            break;
        }
    }
    std::free(copy.table);
    return saved;
}

// Names the saver in the journal for as long as it holds the turn.
void noteSaver(Client *client, bool saving) {
    std::atomic_ref<uint32_t>(client->attachment.journal->save.saver)
        .store(saving ? platform::sharerWord(client->attachment.seat) : kNoSaver, std::memory_order_relaxed);
}

// The save itself, in the turn; errno is the caller's to keep.
bool saveInTurn(Client *client, uint64_t change, int *error) {
    noteSaver(client, true);
    const bool saved = saveInTurnUnnamed(client, change, error);
    noteSaver(client, false);
    return saved;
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

bool saveChange(Client *client, uint64_t change, int *error) {
    KeptErrno kept;
    *error = 0;
    // The turn is opened through the region's own state, which a detach
    // must leave in place until the save is over.
    CallInProgress call(client);
    if (!call.attached()) {
        *error = ECANCELED;
        return false;
    }
    Attachment &attachment = client->attachment;
    platform::SaveTurn turn;
    if (!attachment.platform->takeSaveTurn(&attachment.region, &turn, true, error)) return false;
    const bool saved = saveInTurn(client, change, error);
    attachment.platform->endSaveTurn(&turn);
    return saved;
}


}  // namespace sorvik

namespace sorvik {

void saveIfBehind(Client *client, bool wait) {
    CallInProgress call(client);
    if (!call.attached()) return;
    const Unsaved unsaved = unsavedChanges(*client->attachment.journal);
    if (unsaved.changes == 0 || unsaved.error != 0) return;
    KeptErrno kept;
    Attachment &attachment = client->attachment;
    platform::SaveTurn turn;
    int error = 0;
    if (!attachment.platform->takeSaveTurn(&attachment.region, &turn, wait, &error)) return;
    const uint64_t changed =
        std::atomic_ref<uint64_t>(attachment.journal->save.changed).load(std::memory_order_acquire);
    saveInTurn(client, changed, &error);
    attachment.platform->endSaveTurn(&turn);
}

}  // namespace sorvik
