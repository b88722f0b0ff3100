#include "control/admission.h"

#include <atomic>

#include "table/accessors.h"
#include "table/record_lookup.h"

namespace sorvik {
namespace {

// The attachment's views as a slot call reads them without the lock: a
// detach clears them, and leaves what they pointed at readable (or replaced
// by memory of its own, on POSIX), so a call that read them just before
// still reads and writes memory that is there.
ProTable *tableOf(Client *client) {
    return std::atomic_ref<ProTable *>(client->attachment.table).load(std::memory_order_acquire);
}
Journal *journalOf(Client *client) {
    return std::atomic_ref<Journal *>(client->attachment.journal).load(std::memory_order_acquire);
}

// What a slot call learns of its record without the lock: nothing when it
// must ask under the lock.
bool recalled(Client *client, Journal *journal, const char *name, FoundRecord *found) {
    if (anyExposed(client)) return false;
    return recallRecord(&client->recentNames, name, tableGeneration(&journal->tallies), found);
}

// The first record whose baseName is `name`, under the lock, noted for the
// calls to come. False when none has it.
bool findAndNote(Client *client, ProTable *table, const char *name, FoundRecord *found) SORVIK_REQUIRES(kTableLock) {
    Tallies &tallies = client->attachment.journal->tallies;
    const int32_t record = firstByBaseName(client, table, name);
    if (record < 0 || !tallyOfRecord(&tallies, table, record, &found->tally, &found->tag)) return false;
    found->record = record;
    noteRecord(&client->recentNames, foldName(name), tableGeneration(&tallies), *found);
    return true;
}

int32_t logInOnTable(Client *client, ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock) {
    Journal *journal = client->attachment.journal;
    const platform::SharerId seat = client->attachment.seat;
    if (holdsSlot(&journal->tallies, seat)) return 0;
    FoundRecord found;
    if (!findAndNote(client, table, name, &found)) return 1;
    // A client may have written the permit through a pointer it was handed;
    // the record's own is the one that holds.
    const ProStru &record = table->records[found.record];
    setTallyPermit(&journal->tallies, table, found.record, record.permitExeCount, false);
    // Nothing freezes a tally while the lock is held, but a tally a dead
    // holder of it left frozen answers `locked` until it is repaired.
    return takeSlot(&journal->tallies, table, seat, found.record, found.tally, found.tag) == SlotAnswer::taken ? 1
                                                                                                              : 0;
}

// A slot call's answer without the lock, when it has one.
bool answered(SlotAnswer slot, int32_t *answer) {
    switch (slot) {
        case SlotAnswer::taken:
            *answer = 1;
            return true;
        case SlotAnswer::refused:
        case SlotAnswer::none:
            *answer = 0;
            return true;
        case SlotAnswer::locked:
            break;
    }
    return false;
}

}  // namespace

bool logInWithoutLock(Client *client, const char *name, int32_t *answer) {
    Journal *journal = journalOf(client);
    FoundRecord found;
    if (!journal || !recalled(client, journal, name, &found)) return false;
    return answered(
        takeSlot(&journal->tallies, tableOf(client), client->attachment.seat, found.record, found.tally, found.tag),
        answer);
}

int32_t logInLocked(Client *client, const char *name) {
    TableLock lock(client);
    return lock.table() ? logInOnTable(client, lock.table(), name) : 0;
}

int32_t logIn(Client *client, const char *name) {
    int32_t answer;
    return logInWithoutLock(client, name, &answer) ? answer : logInLocked(client, name);
}

bool logOutWithoutLock(Client *client, const char *name, int32_t *answer) {
    Journal *journal = journalOf(client);
    FoundRecord found;
    if (!journal || !recalled(client, journal, name, &found)) return false;
    return answered(giveSlotBack(&journal->tallies, tableOf(client), client->attachment.seat), answer);
}

int32_t logOut(Client *client, const char *name) {
    int32_t answer;
    if (logOutWithoutLock(client, name, &answer)) return answer;
    TableLock lock(client);
    return lock.table() ? logOutLocked(client, lock.table(), name) : 0;
}

int32_t logOutLocked(Client *client, ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock) {
    FoundRecord found;
    if (!findAndNote(client, table, name, &found)) return 0;
    return giveSlotBack(&client->attachment.journal->tallies, table, client->attachment.seat) == SlotAnswer::taken
               ? 1
               : 0;
}

bool canExecute(const Client *client, const ProTable *table, int32_t record) SORVIK_REQUIRES(kTableLock) {
    return static_cast<int64_t>(tallyCount(&client->attachment.journal->tallies, table, record)) <
           table->records[record].permitExeCount;
}

bool isExecuting(const Client *client, const ProTable *table, int32_t record) SORVIK_REQUIRES(kTableLock) {
    return tallyCount(&client->attachment.journal->tallies, table, record) > 0;
}

bool mustReExecute(const Client *client, const ProTable *table, int32_t record) SORVIK_REQUIRES(kTableLock) {
    return static_cast<int64_t>(tallyCount(&client->attachment.journal->tallies, table, record)) <
           table->records[record].minExeCount;
}

}  // namespace sorvik
