// Finding a client's records by name through the index that its region
// keeps (table/name_index.h), and handing out pointers into them. All of
// these expect the table lock held; `table` is the client's locked table.
#ifndef SORVIK_TABLE_RECORD_LOOKUP_H
#define SORVIK_TABLE_RECORD_LOOKUP_H

#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// findByBaseName and findByWholeName (accessors.h), with the same answers,
// at the same cost for every record. A client without a journal walks.
int32_t firstByBaseName(const Client *client, const ProTable *table, const char *name, int32_t from = 0)
    SORVIK_REQUIRES(kTableLock);
int32_t firstByWholeName(const Client *client, const ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock);

// Rebuilds the index after a change that moved, added or removed records,
// before the lock is let go, and moves the table to its next generation.
void reindexNames(Client *client, const ProTable *table) SORVIK_REQUIRES(kTableLock);

// Whether some record may be written through a pointer the library handed
// out, as far as the client can tell without the lock (true without a
// journal).
bool anyExposed(const Client *client);

// recordAt and baseNameAt for a pointer that leaves the library: the record
// is marked exposed first, since the client may write its name through the
// pointer at any time. The platform notes that the client's process holds
// the pointer; where it cannot, the record is exposed for good.
ProStru *handOutRecord(Client *client, ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock);
char *handOutBaseName(Client *client, ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock);

// Counts a locked call, and every kCallsBetweenExposureChecks of them while
// some record is exposed, asks the platform which places a process may still
// hold a pointer into, and ends the other exposures: once the processes
// that were handed pointers (sorvikctl listing the table, say) have ended,
// lookups of those records go through the index again. Counted in calls,
// not time, since an exposure costs only the calls that are made.
constexpr uint32_t kCallsBetweenExposureChecks = 4096;
void countLockedCall(Client *client) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
