// The configuration file: five values a record, "name min permit a b".
#ifndef SORVIK_TABLE_CONFIG_FILE_H
#define SORVIK_TABLE_CONFIG_FILE_H

#include <cstddef>
#include <string>

#include "table/attachment.h"

namespace sorvik {

// 350 entries never need more; the bound keeps a stray huge file from
// exhausting the memory of the process that happens to load first.
constexpr size_t kMaxConfigRead = 16u << 20;

// Reads entries of a name and three or four whole numbers of 32 bits,
// separated by any white space, into slots 0 onward of a table that holds
// its defaults, and sets proCount. A value is a whole word. An entry whose
// name and first three numbers stand on one line ends with that line unless
// the line gives the fourth number too, so the next line always begins the
// next entry, whatever its name looks like; an entry that runs over lines
// takes a fourth number from wherever it comes. A UTF-8 byte-order mark
// before the first entry is passed over. Reading ends at the first entry
// with fewer than three numbers, where a number belongs but the word there
// is none (a word that begins with a digit or a sign included, also where the
// fourth number may stand) or lies beyond 32 bits, at a name that fails
// readBackFault (too long for proName, over 99 characters, or holding a NUL
// byte), or at an entry after the 350th; what came before stays loaded, and
// the report says where and why reading ended (stop none when it read to
// the end). `cut` says that the text is the start of a longer file: an entry
// that reaches its end may go on beyond it, and ends the reading instead.
ConfigReport parseConfig(const char *text, size_t size, ProTable *table, bool cut = false);

// The text saveTable writes: one line a record in table order,
// "%s    %d\t%d   %d   %d" ended by CR LF on every platform.
std::string formatConfig(const ProTable &table);

// The error a load answers for reading that ended at `stop`: 0 when the
// whole file was read, EFBIG for entries or text beyond what is read,
// EBADMSG for an entry the reader could not take.
int loadErrorOf(ConfigStop stop);

// Reads the file at `path` into the table, at most its first
// kMaxConfigRead bytes. 0 when the table now holds all that the file holds,
// a missing file reading as an empty table. Otherwise an errno value: why
// the file could not be read (a directory, FIFO, device or socket there
// included), the table then left empty; or, when reading ended before the
// end of the file, EBADMSG for an entry it could not take and EFBIG for
// entries or text beyond what it reads, the table then holding what came
// before and `report` (when given) saying where and why.
// `stamp`, when given, gets the stamp of what was read (table/file_stamp.h),
// noFile when there was none. `held`, when given, tells whether the file
// could not be read because another program held it (ReadResult::held),
// which passes, the error then being EACCES.
int loadConfig(const platform::Platform &platform, const char *path, ProTable *table,
               ConfigReport *report = nullptr, FileStamp *stamp = nullptr, bool *held = nullptr);

// The stamp of what the file at `path` holds now, read as loadConfig reads
// it: noFile when nothing is there. False, with `error` saying why, when
// something is there that cannot be read.
bool stampFile(const platform::Platform &platform, const char *path, FileStamp *stamp, int *error);

// The text saveTable writes for the table: false, with `error` EINVAL, when
// a record in use holds a name that would not read back (see below).
bool savedText(const ProTable &table, std::string *text, int *error);

// Replaces the file at `path` by the table's records (see
// platform::replaceFile). False, with the old file intact and `error`
// saying why, when the new file could not be written whole; also when a
// record in use holds a name that would not read back as itself
// (readBackFault, an unterminated field being too long), which would shift
// or lose every record after it (the error is then EINVAL).
// `written`, when given, gets the stamp of what the file then holds.
bool saveTable(const platform::Platform &platform, const char *path, const ProTable &table, int *error = nullptr,
               FileStamp *written = nullptr);

}  // namespace sorvik

#endif
