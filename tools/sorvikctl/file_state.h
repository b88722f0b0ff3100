// What sorvikctl can tell of why the library did not save: the
// configuration file as this user finds it, the part of it the table was
// loaded without, and a record whose name the file cannot hold.
#ifndef SORVIKCTL_FILE_STATE_H
#define SORVIKCTL_FILE_STATE_H

#include <optional>
#include <string>

#include "table/attachment.h"

namespace sorvikctl {

// Why the table could not be loaded from the configuration file: the reason
// the loading process met, which the library keeps with the table, or else
// why the file cannot be read by this user, the way the library reads it;
// "" when it can, or when there is none (an empty table).
// The table is shared only among processes of one user, so a file that this
// user cannot read could not be read when the table was loaded either,
// unless it changed since.
std::string unreadableReason();

// Where the table's load stopped reading the configuration file before its
// end, and why, as the table keeps it ("line 3: ..."); "" when the load read
// the whole file, could not read it at all, or cannot be told.
std::string unreadRest();

// Where and why a reading of the configuration file stopped, for people
// ("line 3: ..."); "" when it read the whole file.
std::string stopText(const sorvik::ConfigReport &report);

// What the last reload that was refused found, as the table keeps it;
// nothing when it cannot be read.
std::optional<sorvik::ReloadReport> lastRefusedReload();

// Whether the configuration file holds something else than what the table
// last read or wrote, as the library judges it before a save (by its bytes);
// false also when that cannot be told.
bool changedSinceTable();

// "2 changes not saved to FILE, though in effect in the table: WHY" when the
// table holds changes its file does not: a save under way or held up (who
// holds the turn to save, and in what state), or the last save's failure; ""
// when the file holds every change, or that cannot be told.
std::string unsavedNote();

// The first record in use whose name would not read back from the file
// (written into the live record through the pointer a program was handed),
// described for people; "" when there is none.
std::string unsavableRecord();

}  // namespace sorvikctl

#endif
