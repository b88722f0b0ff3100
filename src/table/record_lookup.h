// Finding a client's records by name through the index that its region
// keeps (table/name_index.h), and handing out pointers into them. All of
// these expect the table lock held; `table` is the client's locked table.
#ifndef SORVIK_TABLE_RECORD_LOOKUP_H
#define SORVIK_TABLE_RECORD_LOOKUP_H

#include "table/table.h"

namespace sorvik {

// findByBaseName and findByWholeName (accessors.h), with the same answers,
// at the same cost for every record. A client without a journal walks.
int32_t firstByBaseName(const Client *client, const ProTable *table, const char *name, int32_t from = 0);
int32_t firstByWholeName(const Client *client, const ProTable *table, const char *name);

// Rebuilds the index after a change that moved, added or removed records,
// before the lock is let go.
void reindexNames(Client *client, const ProTable *table);

// recordAt and baseNameAt for a pointer that leaves the library: the record
// is marked exposed first, since the client may write its name through the
// pointer at any time.
ProStru *handOutRecord(Client *client, ProTable *table, int32_t index);
char *handOutBaseName(Client *client, ProTable *table, int32_t index);

}  // namespace sorvik

#endif
