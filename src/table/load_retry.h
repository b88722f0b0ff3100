// Taking in a file that another program held when the table was built.
//
// Scanners, backups and editors hold a file for a moment, some sharing it
// with nobody; the platform waits such a hold out for about a second
// (platform::ReadResult::held). A table built while the hold lasted longer
// starts without any of the file's records and refuses every save, as a
// table that could not read its file does (LoadState). Unlike other
// failures the hold passes, so the calls read the file again, at most once
// a steady second, until one gets it: its records then take their places in
// the table as a reload's would, and the saves are allowed again.
#ifndef SORVIK_TABLE_LOAD_RETRY_H
#define SORVIK_TABLE_LOAD_RETRY_H

#include "platform/platform.h"
#include "table/attachment.h"

namespace sorvik {

// Before a call takes the table lock, on a thread that does not hold it:
// when the table lacks the records of a file that was held
// (LoadState::held) and a try is due, reads the file, holding nothing, and
// takes what it read into the table under the lock. Unlike a reload it
// needs no save turn: while the load's error stands every save refuses to
// write, so no save under way can write its older copy after it. A file
// still held leaves everything as it was until the next try; one that is gone is taken for an empty file, as the
// load takes it; one that fails otherwise ends the tries, its error refusing
// the saves from then on as the load's would have. errno is left as it was.
void retryHeldLoad(Client *client);

// Under the lock: the records of the file whose text
// (`size` bytes of `text`; null for a file that is not there) was read
// take the place of the table's, which lacks them all, as a reload's do
// (table/reload.h), keeping each record's run-time state by whole name. The
// records the table holds that the file lacks (added while the file was
// held) follow them, as changes that the file does not hold yet, which the
// next save writes. False, changing nothing, when no memory can be had.
bool takeInHeldFile(Client *client, ProTable *table, const char *text, size_t size) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
