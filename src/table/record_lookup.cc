/*
 * Connects a client's attachment to the journal's name index and tally generation. Lookups pass
 * the index, or null when there is no journal, in which case the table is walked. reindexNames and
 * handOutRecord advance the generation whenever the index or the exposures change, so records
 * recalled by name without the lock are no longer trusted. countLockedCall periodically asks the
 * platform which handed-out places are still held and ends the exposures that lapsed.
 */
#include "table/record_lookup.h"

#include "table/accessors.h"

#include <atomic>

namespace sorvik {
namespace {

const NameIndex *indexOf(const Client *client) { return client->attachment.journal ? &client->attachment.journal->names : nullptr; }

}  // namespace

int32_t firstByBaseName(const Client *client, const ProTable *table, const char *name, int32_t from)
    SORVIK_REQUIRES(kTableLock) {
    return indexedByBaseName(indexOf(client), table, name, from);
}

int32_t firstByWholeName(const Client *client, const ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock) {
    return indexedByWholeName(indexOf(client), table, name);
}

void reindexNames(Client *client, const ProTable *table) SORVIK_REQUIRES(kTableLock) {
    Journal *journal = client->attachment.journal;
    if (!journal) return;
    // The generation advances along with the rebuild, so any record recalled at the old generation
    // is no longer used.
    nextGeneration(&journal->tallies);
    rebuildNameIndex(&journal->names, table);
}

ProStru *handOutRecord(Client *client, ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock) {
    ProStru *record = recordAt(table, index);
    Attachment &attachment = client->attachment;
    if (record && attachment.journal) {
        // When the platform cannot note the handout, the place is exposed for good, since it can
        // never be known to lapse.
        const bool noted = attachment.platform->noteHandedOut(&attachment.region, index);
        // Before the pointer leaves: from now on a slot call finds no record
        // by what it learnt before, and goes through the lock while any
        // record is exposed.
        if (exposeRecord(&attachment.journal->names, table, index, !noted))
            nextGeneration(&attachment.journal->tallies);
    }
    return record;
}

void countLockedCall(Client *client) SORVIK_REQUIRES(kTableLock) {
    Attachment &attachment = client->attachment;
    if (!attachment.journal) return;
    NameIndex &names = attachment.journal->names;
    // Checks only while something is exposed, and only once every kCallsBetweenExposureChecks
    // locked calls.
    if (names.exposedCount == 0 || ++names.callsSinceCheck < kCallsBetweenExposureChecks) return;
    names.callsSinceCheck = 0;
    static_assert(platform::kMaxHandedOut >= kMaxRecords, "a note for every slot");
    uint32_t stillHeld[platform::kMaxHandedOut / 32];
    // When the platform cannot report which places are held, exposures are left as they are.
    if (!attachment.platform->handedOutRecords(&attachment.region, stillHeld)) return;
    if (endLapsedExposures(&names, attachment.table, stillHeld)) nextGeneration(&attachment.journal->tallies);
}

bool anyExposed(const Client *client) {
    const Journal *journal = client->attachment.journal;
    // Without a journal this reports exposure, which sends slot calls through the lock.
    return !journal ||
           std::atomic_ref<int32_t>(const_cast<int32_t &>(journal->names.exposedCount)).load(std::memory_order_acquire) != 0;
}

char *handOutBaseName(Client *client, ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock) {
    ProStru *record = handOutRecord(client, table, index);
    return record ? recordBaseName(record) : nullptr;
}

}  // namespace sorvik
