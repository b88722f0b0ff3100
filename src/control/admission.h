// Execution admission: the calls a controlled program makes about itself.
//
// A process takes and gives back its execution slot without the table lock
// where it can (table/tallies.h): it finds its record by what it learnt
// under the lock before (table/recent_names.h), and a refusal costs it no
// locked instruction. It goes through the lock when it learnt nothing yet
// of the name, when the table changed shape since, when a record is exposed
// to writes through a pointer, or when a recount has the tally frozen. One
// slot per process: while it holds one, or is taking or giving one back on
// another thread, every login answers 0.
#ifndef SORVIK_CONTROL_ADMISSION_H
#define SORVIK_CONTROL_ADMISSION_H

#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Takes a slot of the first record whose baseName is `name`: 1, also when
// no record matches (nothing is taken then); 0 when the process holds a slot
// already, the record leaves no room, the process has no seat, or there is
// no table.
int32_t logIn(Client *client, const char *name);
// The same in two halves: without the lock, async-signal-safe, true with
// the answer in `answer` when it could be given so; and under the lock, for
// the rest.
bool logInWithoutLock(Client *client, const char *name, int32_t *answer);
int32_t logInLocked(Client *client, const char *name);

// Gives back the slot the process holds, whatever record it belongs to,
// when some record's baseName is `name`: 1; 0 when no record has the name
// (nothing changes), the process holds none (a reset may have taken it), or
// there is no table.
int32_t logOut(Client *client, const char *name);
bool logOutWithoutLock(Client *client, const char *name, int32_t *answer);

// logOut with the table lock already held: a change a signal handler kept
// for the call its thread was inside.
int32_t logOutLocked(Client *client, ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock);

// The three questions, asked of a record just recounted.
bool canExecute(const Client *client, const ProTable *table, int32_t record);     // a copy more may start
bool isExecuting(const Client *client, const ProTable *table, int32_t record);    // a copy runs
bool mustReExecute(const Client *client, const ProTable *table, int32_t record);  // fewer run than must

}  // namespace sorvik

#endif
