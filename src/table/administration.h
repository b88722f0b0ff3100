// Adding, changing and deleting records. Each expects the table lock held
// and, where it acts on a found record, that record just recounted; each
// makes its change and gives the call's result, with the change still to
// be saved once the lock is let go (finishChange), since a save never holds
// the table lock (table/table_save.h).
#ifndef SORVIK_TABLE_ADMINISTRATION_H
#define SORVIK_TABLE_ADMINISTRATION_H

#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// The results of the administration calls, as include/sorvik.h defines them.
constexpr int32_t kDone = SORVIK_DONE;
constexpr int32_t kCopiesRun = SORVIK_COPIES_RUN;
constexpr int32_t kNoRecord = SORVIK_NO_RECORD;
constexpr int32_t kNotSaved = SORVIK_NOT_SAVED;
// errno of kNotSaved when the file changed since the table last read or wrote it.
constexpr int kFileChanged = SORVIK_FILE_CHANGED;

struct RecordSettings {
    int32_t minExeCount;
    int32_t permitExeCount;
    int32_t userParamA;
    int32_t userParamB;
};

// A call's result before its save: `toSave` is the number of the change
// that the call made (numberChange), 0 when it changed nothing.
struct Change {
    int32_t result;
    uint64_t toSave;
};

// Without the table lock, on a thread marked as inside a call: the call's
// answer. A change is saved (saveChange); kDone once the file holds it,
// kNotSaved with errno saying why when it may not.
int32_t finishChange(Client *client, const Change &change);

// A change of limits is refused only when copies of the program run that
// the new permit does not allow. A negative permit allows no copy, as 0
// does: with none running it is accepted, like any other.

// Overwrites the settings of record `index` (found by whole proName); 1 when
// its recounted copies exceed the new permit.
Change updateRecord(Client *client, ProTable *table, int32_t index, const RecordSettings &settings)
    SORVIK_REQUIRES(kTableLock);

// Appends a record named `name`; 2 when the table is full or the name is
// not storableName.
Change appendRecord(Client *client, ProTable *table, const char *name, const RecordSettings &settings)
    SORVIK_REQUIRES(kTableLock);

// Sets the two limits of record `index`; 1 when its recounted copies exceed
// the new permit.
Change changeLimits(Client *client, ProTable *table, int32_t index, int32_t minExeCount, int32_t permitExeCount)
    SORVIK_REQUIRES(kTableLock);

// Whether record `index` may not go, by its last recount: copies of it run,
// or processes hold its slots. A deletion and a reload that drops the
// record both ask this.
bool mayNotGo(Client *client, const ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock);

// Deletes record `index`, moving the later ones down; 1 when copies run.
Change deleteRecord(Client *client, ProTable *table, int32_t index) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
