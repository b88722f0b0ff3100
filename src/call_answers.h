// How each exported call answers when it cannot do what it is asked, kept
// in one place: the manual page sorvik(3) (docs/sorvik.3.in) tells callers
// the same in words, and a change here is a change there.
//
// Without the table: the process could not attach the shared region when
// the library loaded, or is ending and has let it go. It is answered as if
// the library had not loaded, never as an empty table that lets everything
// run.
//
// From a handler: the call was made while its own thread was already inside
// a call of the library, from a signal handler that interrupted it. It
// neither waits for the lock nor allocates.
//
// Timed out: another process held the table's lock (or the save turn) past
// the site's bound. The call fails closed, with errno ETIMEDOUT whatever it
// answers: nothing it answers lets a copy start, and a change it could not
// make is either not made or kept for the process's next holder of the
// lock, so that no slot is lost.
#ifndef SORVIK_CALL_ANSWERS_H
#define SORVIK_CALL_ANSWERS_H

#include <cstdint>

#include "sorvik.h"

namespace sorvik {

enum class Call {
    getControllableProcessNum,
    getProcessStruAt,
    getProcessNameAt,
    getProcessPermitExeCountAt,
    getProcessMinExeCountAt,
    addOneProcess,
    modifyOneProcess,
    deleteOneProcess,
    reloadProcessTable,
    saveProcessTable,
    getTaskList,
    getControllableTaskList,
    refreshAllSorvikStr,
    processLogIn,
    processLogOut,
    processCanExecute,
    processIsExecuting,
    isProcessMustReExecute,
    processActive,
    processMsg,
    processMsgReset,
    count,
};

// What a call answers in each case. Besides a number, an answer may be:
constexpr int32_t kAsForEmptyTable = INT32_MIN;   // what the call gives on a table of no records
constexpr int32_t kNoRecordWithReason = INT32_MIN + 1;  // SORVIK_NO_RECORD, errno saying why there is no table
constexpr int32_t kKeptForTheCall = INT32_MIN + 2;  // 1 once the change is kept for the interrupted call
                                                     // to make, 0 when there was no room to keep it
constexpr int32_t kKeptForLater = INT32_MIN + 3;  // 1 once the change is kept for the process's next
                                                   // holder of the lock, 0 when there was no room
constexpr int32_t kNoRecordTimedOut = INT32_MIN + 4;  // SORVIK_NO_RECORD with errno ETIMEDOUT: nothing changed
// The pointer calls answer NULL where the table gives 0.
struct CallAnswers {
    int32_t withoutTable;
    // A change asked for from a handler is never made, unless kept; errno is
    // left alone.
    int32_t fromHandler;
    // For a kept change that no record could match (a null name or text, a
    // name longer than a record holds): what the call itself answers then.
    int32_t nothingToKeep;
    int32_t timedOut;
};

// An administration call whose change is in the table but whose save timed
// out answers SORVIK_NOT_SAVED with errno ETIMEDOUT (table/administration.h);
// so does SaveProcessTable, whose change is the file's.
constexpr CallAnswers kCallAnswers[static_cast<int>(Call::count)] = {
    //                               without table         from a handler     none to keep  timed out
    /* GetControllableProcessNum  */ {0,                   0,                 0,            0},
    /* GetProcessStruAt           */ {0,                   0,                 0,            0},
    /* GetProcessNameAt           */ {0,                   0,                 0,            0},
    /* GetProcessPermitExeCountAt */ {-1,                  -1,                0,            -1},
    /* GetProcessMinExeCountAt    */ {-1,                  -1,                0,            -1},
    /* addOneProcess              */ {kNoRecordWithReason, SORVIK_NO_RECORD,  0,            kNoRecordTimedOut},
    /* ModifyOneProcess           */ {kNoRecordWithReason, SORVIK_NO_RECORD,  0,            kNoRecordTimedOut},
    /* DeleteOneProcess           */ {kNoRecordWithReason, SORVIK_NO_RECORD,  0,            kNoRecordTimedOut},
    /* ReloadProcessTable         */ {kNoRecordWithReason, SORVIK_NO_RECORD,  0,            kNoRecordTimedOut},
    /* SaveProcessTable           */ {kNoRecordWithReason, SORVIK_NO_RECORD,  0,            SORVIK_NOT_SAVED},
    /* GetTaskList (needs none)   */ {kAsForEmptyTable,    0,                 0,            kAsForEmptyTable},
    /* GetControllableTaskList    */ {kAsForEmptyTable,    0,                 0,            0},
    /* RefreshAllSorvikStr        */ {kAsForEmptyTable,    0,                 0,            0},
    /* processLogIn               */ {0,                   0,                 0,            0},
    /* processLogOut              */ {0,                   kKeptForTheCall,   0,            kKeptForLater},
    /* processCanExecute          */ {0,                   0,                 0,            0},
    /* processIsExecuting         */ {0,                   0,                 0,            0},
    /* IsProcessMustReExecute     */ {0,                   0,                 0,            0},
    /* processActive              */ {1,                   kKeptForTheCall,   1,            kKeptForLater},
    /* processMsg                 */ {1,                   kKeptForTheCall,   1,            kKeptForLater},
    /* processMsgReset            */ {1,                   kKeptForTheCall,   1,            kKeptForLater},
};

constexpr const CallAnswers &answersOf(Call call) { return kCallAnswers[static_cast<int>(call)]; }

}  // namespace sorvik

#endif
