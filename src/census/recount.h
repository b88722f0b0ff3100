// Recounting the running copies of controlled programs. The two that take a
// table expect its lock held and a snapshot taken before it was taken; the
// one that takes a client takes both itself.
#ifndef SORVIK_CENSUS_RECOUNT_H
#define SORVIK_CENSUS_RECOUNT_H

#include "census/snapshot.h"
#include "table/table.h"

namespace sorvik {

// What a count from the snapshot makes of a stored one: a complete snapshot
// replaces it, a partial one only raises it (the processes it cannot see
// may be the ones counted), a failed one leaves it.
int32_t recounted(int32_t stored, int32_t counted, Coverage coverage);

// Sets record `index`'s exeCount from the number of tasks whose name equals
// its whole proName (so a proName with a directory part counts 0), by
// `recounted`. The snapshot's coverage is settled.
void recountOne(ProTable *table, int32_t index, const TaskSnapshot &snapshot);

// Sets every record's exeCount from the number of tasks whose name equals its
// baseName, by `recounted`. The number of tasks in the snapshot, at most
// SORVIK_MAX_TASKS; 0, with no record changed, when the snapshot failed.
int32_t recountAll(ProTable *table, const TaskSnapshot &snapshot);

// recountAll on the client's table, from a snapshot taken through the
// client's platform before the lock; the snapshot is slow and the lock is
// never held across it. It looks up in full only the cut names that could be
// a record's baseName.
int32_t recountAll(Client *client);

}  // namespace sorvik

#endif
