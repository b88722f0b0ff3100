// The exported boundary: every exported call takes the process's attachment
// here, and only here, and hands it to the subsystem that answers it, under
// the table lock. The calls that count processes take the lock themselves,
// since the count is slow and the lock is never held across it.
//
// Each call first asks whether its thread is already inside a call, as it
// is when a signal handler interrupted one: such a call answers at once,
// without the lock and without allocating, and leaves the change it asks
// for to the interrupted call (table/thread_call.h). Otherwise it marks the
// thread as inside a call for its whole length, the snapshots taken outside
// the lock included.
#include "library.h"

#include <cerrno>

#include "call_answers.h"
#include "census/controllable.h"
#include "census/recount.h"
#include "census/snapshot.h"
#include "control/admission.h"
#include "control/deferred_changes.h"
#include "control/liveness.h"
#include "control/recounted_calls.h"
#include "table/accessors.h"
#include "table/record_lookup.h"
#include "table/table_save.h"
#include "table/thread_call.h"

namespace sorvik {
namespace {

// Constant-initialized, so that it is whole before any loader entry runs:
// a dynamic initializer could run after the entry that attached it.
constinit Client gClient;

// The answer of a call that found no table, for the reason the lock gave
// (call_answers.h). A change the call asks for, when it may not wait, is
// kept for the process's next holder of the lock.
int32_t withoutTable(Call call, NoTable why = NoTable::noRegion,
                     DeferredChange::Kind kind = DeferredChange::logOut, const char *name = nullptr,
                     const char *text = nullptr) {
    const CallAnswers &answers = answersOf(call);
    const int32_t answer = why == NoTable::timedOut ? answers.timedOut : answers.withoutTable;
    // Every call that gave up waiting says so, whatever it answers.
    if (why == NoTable::timedOut) errno = ETIMEDOUT;
    switch (answer) {
        case kNoRecordWithReason:
            if (const int error = processClient()->attachment.error) errno = error;
            return kNoRecord;
        case kNoRecordTimedOut:
            errno = ETIMEDOUT;
            return kNoRecord;
        case kKeptForLater:
            if (!keepForLater(processClient(), carryOutChange, kind, name, text)) return answers.nothingToKeep;
            return 1;
        default:
            return answer;
    }
}

// The answer of a call made from a handler inside another call of its
// thread; a change that it asks for is kept for that call.
int32_t fromHandler(Call call, DeferredChange::Kind kind = DeferredChange::logOut, const char *name = nullptr,
                    const char *text = nullptr) {
    const CallAnswers &answers = answersOf(call);
    if (answers.fromHandler != kKeptForTheCall) return answers.fromHandler;
    switch (deferChange(kind, name, text)) {
        case Deferral::kept:
            return 1;
        case Deferral::nothingToDo:
            return answers.nothingToKeep;
        case Deferral::dropped:
            break;
    }
    return 0;
}

// `act` on the locked table, or the call's answer without one; the change
// a timed-out call asks for is `kind` on `name` (and `text`).
template <typename Act>
int32_t onTable(Call call, Act act, DeferredChange::Kind kind = DeferredChange::logOut, const char *name = nullptr,
                const char *text = nullptr) {
    Client *client = processClient();
    TableLock lock(client);
    return lock.table() ? act(client, lock.table()) : withoutTable(call, lock.why(), kind, name, text);
}

int32_t recounted(Call call, RecountedCall::Kind kind, const char *name, const RecordSettings &settings = {}) {
    const RecountedAnswer answer = runRecounted(processClient(), {kind, name, settings});
    return answer.why == NoTable::none ? answer.value : withoutTable(call, answer.why);
}

// Marks the thread as inside a call until the returned object goes; made
// only when it is not inside one already.
OuterCall outerCall() { return OuterCall(processClient(), carryOutChange); }

// A note on a record (a liveness stamp, a message, a reset of its run
// state), which answers 1 once made or kept: `note` on the locked table, or
// `kind` on `name` (and `text`) kept for the call this thread is inside when
// made from a handler within one, or for the process's next holder of the
// lock when the lock could not be had.
template <typename Note>
int32_t recordNote(Call call, DeferredChange::Kind kind, const char *name, const char *text, Note note) {
    if (insideCall()) return fromHandler(call, kind, name, text);
    OuterCall outer = outerCall();
    return onTable(
        call,
        [&note](Client *client, ProTable *table) SORVIK_REQUIRES(kTableLock) {
            note(client, table);
            return 1;
        },
        kind, name, text);
}

}  // namespace

Client *processClient() { return &gClient; }

bool onProcessAttach() {
    platform::useTaskIterator(kBuildSite.taskIterator);
    return attach(&gClient, kBuildSite, platform::kSystem);
}

void onProcessDetach(bool processEnding) {
    // At the end of the process the system drops the attachment itself, and
    // releasing it could pull the region from under a call another thread
    // is still making.
    if (!processEnding) detach(&gClient);
}

void onProcessForked() {
    takeChildsPlace(&gClient);
    forgetInheritedChanges();
}

}  // namespace sorvik

using namespace sorvik;

extern "C" {

int32_t SORVIK_CALL GetControllableProcessNum(void) {
    if (insideCall()) return fromHandler(Call::getControllableProcessNum);
    OuterCall call = outerCall();
    return onTable(Call::getControllableProcessNum, [](Client *, ProTable *table) { return recordsInUse(table); });
}

// The pointer calls have no table to point into without one, nor from a
// handler: NULL.
ProStru *SORVIK_CALL GetProcessStruAt(int32_t index) {
    if (insideCall()) return nullptr;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return lock.table() ? handOutRecord(processClient(), lock.table(), index) : nullptr;
}

char *SORVIK_CALL GetProcessNameAt(int32_t index) {
    if (insideCall()) return nullptr;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return lock.table() ? handOutBaseName(processClient(), lock.table(), index) : nullptr;
}

int32_t SORVIK_CALL GetProcessPermitExeCountAt(int32_t index) {
    if (insideCall()) return fromHandler(Call::getProcessPermitExeCountAt);
    OuterCall call = outerCall();
    return onTable(Call::getProcessPermitExeCountAt,
                   [index](Client *, ProTable *table) { return permitExeCountAt(table, index); });
}

int32_t SORVIK_CALL GetProcessMinExeCountAt(int32_t index) {
    if (insideCall()) return fromHandler(Call::getProcessMinExeCountAt);
    OuterCall call = outerCall();
    return onTable(Call::getProcessMinExeCountAt,
                   [index](Client *, ProTable *table) { return minExeCountAt(table, index); });
}

// Reads nothing shared, so it needs no lock, nor the table; but it
// allocates.
int32_t SORVIK_CALL GetTaskList(_TASK_LIST *list) {
    if (insideCall()) return fromHandler(Call::getTaskList);
    OuterCall call = outerCall();
    return list ? fillTaskList(list, *processClient()->attachment.platform) : 0;
}

// Without the table these two answer as on a table of no records, which
// is what they find: no process is controllable, and RefreshAllSorvikStr
// recounts nothing and answers how many processes run.
int32_t SORVIK_CALL GetControllableTaskList(_TASK_LIST *list) {
    if (insideCall()) return fromHandler(Call::getControllableTaskList);
    OuterCall call = outerCall();
    return listControllable(processClient(), list);
}

int32_t SORVIK_CALL RefreshAllSorvikStr(void) {
    if (insideCall()) return fromHandler(Call::refreshAllSorvikStr);
    OuterCall call = outerCall();
    return recountAll(processClient());
}

// The slot calls take the lock only when they must (control/admission.h),
// and mark their thread as inside a call only then: without the lock they
// are async-signal-safe and wait for nothing, so a handler that interrupts
// one may make any call, and one made from a handler inside another call
// goes that way too when it can. Without a table they answer 0, as the lock
// would.
int32_t SORVIK_CALL processLogIn(const char *name) {
    if (insideCall()) return fromHandler(Call::processLogIn);
    int32_t answer;
    if (logInWithoutLock(processClient(), name, &answer)) return answer;
    OuterCall call = outerCall();
    return logInLocked(processClient(), name);
}

int32_t SORVIK_CALL processLogOut(const char *name) {
    int32_t answer;
    if (logOutWithoutLock(processClient(), name, &answer)) return answer;
    if (insideCall()) return fromHandler(Call::processLogOut, DeferredChange::logOut, name);
    OuterCall call = outerCall();
    return onTable(Call::processLogOut,
                   [name](Client *client, ProTable *table)
                       SORVIK_REQUIRES(kTableLock) { return logOutLocked(client, table, name); },
                   DeferredChange::logOut, name);
}

int32_t SORVIK_CALL processCanExecute(const char *name) {
    if (insideCall()) return fromHandler(Call::processCanExecute);
    OuterCall call = outerCall();
    return recounted(Call::processCanExecute, RecountedCall::canExecute, name);
}

int32_t SORVIK_CALL processIsExecuting(const char *name) {
    if (insideCall()) return fromHandler(Call::processIsExecuting);
    OuterCall call = outerCall();
    return recounted(Call::processIsExecuting, RecountedCall::isExecuting, name);
}

int32_t SORVIK_CALL IsProcessMustReExecute(const char *name) {
    if (insideCall()) return fromHandler(Call::isProcessMustReExecute);
    OuterCall call = outerCall();
    return recounted(Call::isProcessMustReExecute, RecountedCall::mustReExecute, name);
}

int32_t SORVIK_CALL addOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount, int32_t userParamA,
                                  int32_t userParamB) {
    if (insideCall()) return fromHandler(Call::addOneProcess);
    OuterCall call = outerCall();
    return recounted(Call::addOneProcess, RecountedCall::add, name,
                     {minExeCount, permitExeCount, userParamA, userParamB});
}

int32_t SORVIK_CALL ModifyOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount) {
    if (insideCall()) return fromHandler(Call::modifyOneProcess);
    OuterCall call = outerCall();
    return recounted(Call::modifyOneProcess, RecountedCall::modify, name, {minExeCount, permitExeCount, 0, 0});
}

int32_t SORVIK_CALL DeleteOneProcess(const char *name) {
    if (insideCall()) return fromHandler(Call::deleteOneProcess);
    OuterCall call = outerCall();
    return recounted(Call::deleteOneProcess, RecountedCall::remove, name);
}

int32_t SORVIK_CALL ReloadProcessTable(void) {
    if (insideCall()) return fromHandler(Call::reloadProcessTable);
    OuterCall call = outerCall();
    const RecountedAnswer answer = runReload(processClient());
    return answer.why == NoTable::none ? answer.value : withoutTable(Call::reloadProcessTable, answer.why);
}

int32_t SORVIK_CALL SaveProcessTable(void) {
    if (insideCall()) return fromHandler(Call::saveProcessTable);
    OuterCall call = outerCall();
    int error = 0;
    if (saveOverFile(processClient(), &error)) return kDone;
    if (error == ECANCELED) return withoutTable(Call::saveProcessTable);
    errno = error;
    return kNotSaved;
}

// A question that takes no lock, waits for nothing and changes nothing, so
// it may be asked from anywhere, a signal handler included.
int32_t SORVIK_CALL IsProcessTableOpen(void) {
    Client *client = processClient();
    CallInProgress call(client);
    if (call.attached()) return 1;
    if (const int error = client->attachment.error) errno = error;
    return 0;
}

int32_t SORVIK_CALL processActive(const char *name) {
    return recordNote(Call::processActive, DeferredChange::stampActive, name, nullptr,
                      [name](Client *client, ProTable *table)
                          SORVIK_REQUIRES(kTableLock) { stampActive(client, table, name); });
}

int32_t SORVIK_CALL processMsg(const char *name, const char *text) {
    return recordNote(Call::processMsg, DeferredChange::leaveMessage, name, text,
                      [name, text](Client *client, ProTable *table)
                          SORVIK_REQUIRES(kTableLock) { leaveMessage(client, table, name, text); });
}

int32_t SORVIK_CALL processMsgReset(const char *name) {
    return recordNote(Call::processMsgReset, DeferredChange::resetRunState, name, nullptr,
                      [name](Client *client, ProTable *table)
                          SORVIK_REQUIRES(kTableLock) { resetRunState(client, table, name); });
}

}  // extern "C"
