// Saving the table to its configuration file, outside the table lock.
//
// A change is made and numbered under the table lock, which is then let go;
// the save follows in the save turn (platform.h), which serialises savers
// among themselves and never blocks the other calls of the library. The turn
// is taken before the table lock, never while holding it, and the table lock
// is held in the turn only to read and note the save state and to copy the
// table: the file is formatted, written and synced with the table lock free.
//
// A save never writes over a file that somebody changed since the table
// last read or wrote it (table/file_stamp.h): it fails instead, keeping the
// change in the table, until a reload takes the file in or a save is told
// to write over it.
//
// Each save writes the table as it stands when the save copies it, so a
// save covers every change made before it; a change whose saver finds, in
// its turn, that a later save already covered it, and succeeded, is saved
// without writing again. A waiting saver is so superseded by the first one
// that goes after its change; an administration call still returns only
// once a save that covers its change has ended.
#ifndef SORVIK_TABLE_TABLE_SAVE_H
#define SORVIK_TABLE_TABLE_SAVE_H

#include <cstdint>

#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Under the table lock, after a change that is to be saved: its number in
// the journal's save state, which saveChange takes.
uint64_t numberChange(Client *client) SORVIK_REQUIRES(kTableLock);

// Without the table lock, on a thread marked as inside a call of the
// library (table/thread_call.h), so that a signal handler's call never
// waits for the turn its own thread holds: saves the table as it now stands,
// unless a save that ended successfully since already covers change
// `change`. True when the file holds the change; false, with `error` saying
// why (0 when nothing said), when it may not. The change stays in the table
// either way, to reach the file with the next save that succeeds. A table
// that could not be loaded whole never replaces its file: the save fails
// with the load's error (table.h, LoadState). No turn to be had fails with
// the platform's error, and a client letting go of its region while the
// call was in progress fails with ECANCELED. A file changed since the table
// last read or wrote it is left as it is, and the save fails with
// kFileChanged (administration.h), as it does for a change that a reload
// dropped before any save had written it. errno is left as it was.
bool saveChange(Client *client, uint64_t change, int *error);

// Without the table lock, on a thread marked as inside a call (or letting
// the region go): when the table holds changes its file does not (their
// saver died, or gave up waiting) and the last save did not fail, saves
// them, so that no change the table accepted is lost. With `wait` false it
// takes the save turn only when it is free at once: a turn held is a save
// under way, which covers them. A failed save is left to the next change's
// save, as a failed save always is, unless `retryFailed`: a process letting
// the region go makes no next change, and may take the table with it. A
// retry writes over no file edited by hand. errno is left as it was.
void saveIfBehind(Client *client, bool wait, bool retryFailed = false);

// The changes the table holds that its file does not, and why the last save
// of them failed (0 when it did not): what `sorvikctl list` reports.
struct Unsaved {
    uint64_t changes;
    int error;
};
Unsaved unsavedChanges(const Journal &journal);

// saveChange for every change made so far, written over whatever the file
// holds now, changed since or not: for an administrator who was told that
// it changed, and chose the table. Refused as saveChange is otherwise.
bool saveOverFile(Client *client, int *error);

// The save turn, held for as long as the object lives, by a save or by what
// must not run beside one (a reload), on a thread marked as inside a call;
// the journal names its holder meanwhile (SaveState::saver). With `wait`,
// waits for it the site's bound at most, else takes it only when free at
// once. `held()` false, with `error()` saying why, when none could be had
// (ETIMEDOUT past the bound, EWOULDBLOCK held without `wait`).
class SaveTurnHeld {
  public:
    // `stillWanted` and `context` as takeSaveTurn has them: a turn not held
    // with error() 0 was no longer wanted.
    explicit SaveTurnHeld(Client *client, bool wait = true, platform::StillWanted stillWanted = nullptr,
                          void *context = nullptr);
    ~SaveTurnHeld();
    SaveTurnHeld(const SaveTurnHeld &) = delete;
    SaveTurnHeld &operator=(const SaveTurnHeld &) = delete;
    bool held() const { return held_; }
    int error() const { return error_; }

  private:
    Client *client_;
    CallInProgress call_;
    platform::SaveTurn turn_;
    bool held_ = false;
    int error_ = 0;
};

// In a SaveTurnHeld, without the table lock: saves every change made so far
// that no save has yet written, as saveChange would. True when the file now
// holds them all.
bool saveAllInTurn(Client *client, int *error);

// Under the table lock, in a SaveTurnHeld, around a reload that replaces the
// table's records by those of the file as `read` stamps it. Before the
// records change: every change that no save has written is dropped with
// them, and its saver will answer so. After they changed: the table is what
// the file holds, and every change made so far counts as saved.
void noteDroppedByReload(Client *client) SORVIK_REQUIRES(kTableLock);
void noteReloaded(Client *client, const FileStamp &read) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
