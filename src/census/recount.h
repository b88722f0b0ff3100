// Recounting the running copies of controlled programs into their tallies
// (table/tallies.h): the copies that run, by the names of copy_names.h, plus
// the live slot holders whose copy is not among them. The two that take a
// table expect its lock held and a snapshot taken before it was taken, its
// coverage settled; the one that takes only a client takes both itself.
#ifndef SORVIK_CENSUS_RECOUNT_H
#define SORVIK_CENSUS_RECOUNT_H

#include "census/snapshot.h"
#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Recounts record `index` from `snapshot`. A failed snapshot changes
// nothing, a partial one only raises the count; so does one for which no
// memory could be had.
void recountOne(Client *client, ProTable *table, int32_t index, const TaskSnapshot &snapshot)
    SORVIK_REQUIRES(kTableLock);

// Recounts every record in use from `snapshot`. The number of tasks in the
// snapshot, at most SORVIK_MAX_TASKS; 0, with no record changed, when the
// snapshot failed.
int32_t recountAll(Client *client, ProTable *table, const TaskSnapshot &snapshot) SORVIK_REQUIRES(kTableLock);

// recountAll on the client's table, from a snapshot taken through the
// client's platform before the lock; the snapshot is slow and the lock is
// never held across it. It looks up in full only the cut names that could be
// a record's.
int32_t recountAll(Client *client);

}  // namespace sorvik

#endif
