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

#include "census/controllable.h"
#include "census/recount.h"
#include "census/snapshot.h"
#include "control/admission.h"
#include "control/deferred_changes.h"
#include "control/liveness.h"
#include "control/recounted_calls.h"
#include "table/accessors.h"
#include "table/record_lookup.h"
#include "table/thread_call.h"

namespace sorvik {
namespace {

Client gClient;

// A process without the table answers a login or logout as one whose library
// could not be loaded, never as an empty table that lets everything run.
int32_t slotCall(int32_t (*call)(Client *, ProTable *, const char *), const char *name) {
    Client *client = processClient();
    TableLock lock(client);
    return lock.table() ? call(client, lock.table(), name) : 0;
}

int32_t recounted(RecountedCall::Kind kind, const char *name, const RecordSettings &settings = {}) {
    return runRecounted(processClient(), {kind, name, settings});
}

// Marks the thread as inside a call until the returned object goes; made
// only when it is not inside one already.
OuterCall outerCall() { return OuterCall(processClient(), carryOutChange); }

// A nested logout is answered 1 once it is kept, as a liveness call is
// answered 1 unless it could not be kept.
int32_t keptLogOut(const char *name) { return deferChange(DeferredChange::logOut, name) == Deferral::kept ? 1 : 0; }
int32_t keptLiveness(DeferredChange::Kind kind, const char *name, const char *text = nullptr) {
    return deferChange(kind, name, text) == Deferral::dropped ? 0 : 1;
}

}  // namespace

Client *processClient() { return &gClient; }

bool onProcessAttach() { return attach(&gClient, kBuildSite); }

void onProcessDetach(bool processEnding) {
    // At the end of the process the system drops the attachment itself, and
    // releasing it could pull the region from under a call another thread
    // is still making.
    if (!processEnding) detach(&gClient);
}

void onProcessForked() {
    forgetParentCalls(&gClient);
    forgetInheritedChanges();
}

}  // namespace sorvik

using namespace sorvik;

extern "C" {

int32_t SORVIK_CALL GetControllableProcessNum(void) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return recordsInUse(lock.table());
}

ProStru *SORVIK_CALL GetProcessStruAt(int32_t index) {
    if (insideCall()) return nullptr;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return handOutRecord(processClient(), lock.table(), index);
}

char *SORVIK_CALL GetProcessNameAt(int32_t index) {
    if (insideCall()) return nullptr;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return handOutBaseName(processClient(), lock.table(), index);
}

int32_t SORVIK_CALL GetProcessPermitExeCountAt(int32_t index) {
    if (insideCall()) return -1;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return permitExeCountAt(lock.table(), index);
}

int32_t SORVIK_CALL GetProcessMinExeCountAt(int32_t index) {
    if (insideCall()) return -1;
    OuterCall call = outerCall();
    TableLock lock(processClient());
    return minExeCountAt(lock.table(), index);
}

// Reads nothing shared, so it needs no lock; but it allocates.
int32_t SORVIK_CALL GetTaskList(_TASK_LIST *list) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return list ? fillTaskList(list) : 0;
}

int32_t SORVIK_CALL GetControllableTaskList(_TASK_LIST *list) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return listControllable(processClient(), list);
}

int32_t SORVIK_CALL RefreshAllSorvikStr(void) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return recountAll(processClient());
}

int32_t SORVIK_CALL processLogIn(const char *name) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return slotCall(logIn, name);
}

int32_t SORVIK_CALL processLogOut(const char *name) {
    if (insideCall()) return keptLogOut(name);
    OuterCall call = outerCall();
    return slotCall(logOut, name);
}

int32_t SORVIK_CALL processCanExecute(const char *name) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return recounted(RecountedCall::canExecute, name);
}

int32_t SORVIK_CALL processIsExecuting(const char *name) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return recounted(RecountedCall::isExecuting, name);
}

int32_t SORVIK_CALL IsProcessMustReExecute(const char *name) {
    if (insideCall()) return 0;
    OuterCall call = outerCall();
    return recounted(RecountedCall::mustReExecute, name);
}

// Nested, they change nothing and leave errno as the handler found it.
int32_t SORVIK_CALL addOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount, int32_t userParamA,
                                  int32_t userParamB) {
    if (insideCall()) return kNoRecord;
    OuterCall call = outerCall();
    return recounted(RecountedCall::add, name, {minExeCount, permitExeCount, userParamA, userParamB});
}

int32_t SORVIK_CALL ModifyOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount) {
    if (insideCall()) return kNoRecord;
    OuterCall call = outerCall();
    return recounted(RecountedCall::modify, name, {minExeCount, permitExeCount, 0, 0});
}

int32_t SORVIK_CALL DeleteOneProcess(const char *name) {
    if (insideCall()) return kNoRecord;
    OuterCall call = outerCall();
    return recounted(RecountedCall::remove, name);
}

int32_t SORVIK_CALL processActive(const char *name) {
    if (insideCall()) return keptLiveness(DeferredChange::stampActive, name);
    OuterCall call = outerCall();
    Client *client = processClient();
    TableLock lock(client);
    stampActive(client, lock.table(), name);
    return 1;
}

int32_t SORVIK_CALL processMsg(const char *name, const char *text) {
    if (insideCall()) return keptLiveness(DeferredChange::leaveMessage, name, text);
    OuterCall call = outerCall();
    Client *client = processClient();
    TableLock lock(client);
    leaveMessage(client, lock.table(), name, text);
    return 1;
}

int32_t SORVIK_CALL processMsgReset(const char *name) {
    if (insideCall()) return keptLiveness(DeferredChange::resetRunState, name);
    OuterCall call = outerCall();
    Client *client = processClient();
    TableLock lock(client);
    resetRunState(client, lock.table(), name);
    return 1;
}

}  // extern "C"
