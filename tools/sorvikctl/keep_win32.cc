// sorvikctl keep on Windows: the record's minimum of copies kept running,
// each started through `sorvikctl run` so that it holds a slot, by the
// rules keep follows on POSIX (keep_posix.cc): a recount before every start or
// stop, a back-off after exits, a pause after a refusal, and with --enforce
// its newest copies stopped above the permit and all of them when the
// record goes.
//
// Every copy runs in a job object of keep's own that ends them all when its
// handle closes, so a keep that ends however it ends leaves no copy behind.
// A copy is stopped by a Ctrl-Break sent to its process group, which its
// command gets from the system (its run outlives it to give the slot back),
// and after the grace time by ending the copy's run, whose own job then ends
// its command's tree. Keep stops on Ctrl-C, Ctrl-Break, or the console's
// closing, and answers 0 once every copy ended.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "wide_text.h"
#include "keep_record.h"
#include "records.h"
#include "sorvik.h"

namespace sorvikctl {
namespace {

constexpr int kRefused = kNoSlot;
constexpr double kPoll = 0.25;
constexpr double kRecountEvery = 1.0;
constexpr double kAtOnce = 2.0;
constexpr double kRefusedFirst = 0.25;
constexpr double kRefusedLongest = 2.0;

volatile LONG gStopEvent = -1;

BOOL WINAPI noteStop(DWORD event) {
    InterlockedExchange(&gStopEvent, static_cast<LONG>(event));
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console closing, a logoff or a shutdown: the system ends keep
    // once this returns, and the job its copies; a few seconds are the
    // main thread's to stop them first.
    Sleep(4000);
    return TRUE;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string copies(int32_t n) { return n == 1 ? "1 copy" : std::to_string(n) + " copies"; }

struct Copy {
    HANDLE process;
    DWORD pid;
    int number;
    double started;
    HANDLE slotPipe;  // where its run says it took its slot; null once it has said or ended
    bool holdsSlot;
    double stopAt;    // 0 while it is not being stopped
    bool killed;
};

struct Keeper {
    std::string name;
    KeepOptions options;
    std::wstring self;
    std::vector<std::string> command;
    HANDLE job = nullptr;
    std::vector<Copy> copies;
    int startedCount = 0;
    double pause = 0;
    double notBefore = 0;
    double refusedPause = 0;
    double refusedUntil = 0;
    double lastRecount = -1e9;
    bool haveRecord = true;
    int32_t min = 0;
    int32_t permit = 0;
    std::string lastNotice;
};

void say(const Keeper &k, const std::string &text) {
    std::fprintf(stderr, "sorvikctl keep %s: %s\n", k.name.c_str(), text.c_str());
    std::fflush(stderr);
}

void sayOnce(Keeper &k, const std::string &text) {
    if (text == k.lastNotice) return;
    k.lastNotice = text;
    say(k, text);
}

void start(Keeper &k, double at) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        say(k, "cannot start a process: error " + std::to_string(GetLastError()));
        k.refusedPause = kRefusedLongest;
        k.refusedUntil = at + k.refusedPause;
        return;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quoted(k.self) + L" run --refused-status " + std::to_wstring(kRefused) + L" --slot-fd " +
                        std::to_wstring(reinterpret_cast<uintptr_t>(writeEnd)) + L" " + quoted(wide(k.name)) + L" --";
    for (const std::string &word : k.command) line += L" " + quoted(wide(word));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A process group of its own, to be sent a Ctrl-Break alone; in keep's
    // job before it runs, so that nothing it starts escapes.
    const BOOL created = CreateProcessW(k.self.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
    CloseHandle(writeEnd);
    if (!created || !AssignProcessToJobObject(k.job, info.hProcess)) {
        say(k, "cannot start a process: error " + std::to_string(GetLastError()));
        if (created) {
            TerminateProcess(info.hProcess, kRunFailed);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
        CloseHandle(readEnd);
        k.refusedPause = kRefusedLongest;
        k.refusedUntil = at + k.refusedPause;
        return;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    const int number = ++k.startedCount;
    k.copies.push_back(Copy{info.hProcess, info.dwProcessId, number, at, readEnd, false, 0, false});
    say(k, "started copy " + std::to_string(number) + " (pid " + std::to_string(info.dwProcessId) + ")");
}

void hearSlot(Copy &copy) {
    if (!copy.slotPipe) return;
    DWORD ready = 0;
    if (PeekNamedPipe(copy.slotPipe, nullptr, 0, nullptr, &ready, nullptr) && ready == 0) return;
    char said[8];
    DWORD got = 0;
    if (ready > 0 && ReadFile(copy.slotPipe, said, sizeof said, &got, nullptr) && got > 0) copy.holdsSlot = true;
    CloseHandle(copy.slotPipe);
    copy.slotPipe = nullptr;
}

void stop(Keeper &k, Copy &copy, double at, const std::string &why) {
    if (copy.stopAt > 0) return;
    copy.stopAt = at;
    say(k, "stopping copy " + std::to_string(copy.number) + " (pid " + std::to_string(copy.pid) + "): " + why);
    // Without a console to share there is nobody to send it to: the grace
    // time then passes and the copy is ended.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, copy.pid);
}

void killCopy(Keeper &k, Copy &copy) {
    copy.killed = true;
    say(k, "copy " + std::to_string(copy.number) + " (pid " + std::to_string(copy.pid) + ") did not stop within " +
               std::to_string(static_cast<int>(k.options.grace)) + "s; ending it");
    TerminateProcess(copy.process, 1);
}

void ended(Keeper &k, const Copy &copy, int status, double at) {
    const double ran = at - copy.started;
    const std::string said = "copy " + std::to_string(copy.number) + " (pid " + std::to_string(copy.pid) +
                             ") ended with status " + std::to_string(status);
    if (copy.stopAt > 0) return say(k, said);
    if (status == kRefused && !copy.holdsSlot) {
        k.refusedPause = k.refusedPause == 0 ? kRefusedFirst : std::min(k.refusedPause * 2, kRefusedLongest);
        k.refusedUntil = at + k.refusedPause;
        return say(k, "copy " + std::to_string(copy.number) + " refused: no slot was free");
    }
    say(k, said);
    if (ran >= k.options.backoffMax) k.pause = k.options.backoffMin;
    if ((status == 126 || status == 127) && ran < kAtOnce) {
        k.notBefore = at + k.options.backoffMax;
        return say(k, "the command cannot be run (status " + std::to_string(status) + ")");
    }
    if (at < k.notBefore) return;
    k.notBefore = at + k.pause;
    k.pause = std::min(k.pause * 2, k.options.backoffMax);
}

void reap(Keeper &k, double at) {
    for (size_t i = 0; i < k.copies.size();) {
        Copy &copy = k.copies[i];
        hearSlot(copy);
        if (WaitForSingleObject(copy.process, 0) != WAIT_OBJECT_0) {
            if (copy.stopAt > 0 && !copy.killed && at - copy.stopAt >= k.options.grace) killCopy(k, copy);
            ++i;
            continue;
        }
        hearSlot(copy);
        if (copy.slotPipe) CloseHandle(copy.slotPipe);
        DWORD code = kRunFailed;
        GetExitCodeProcess(copy.process, &code);
        CloseHandle(copy.process);
        const Copy gone = copy;
        k.copies.erase(k.copies.begin() + static_cast<long>(i));
        ended(k, gone, static_cast<int>(code), at);
    }
}

int unsettled(const Keeper &k) {
    int n = 0;
    for (const Copy &c : k.copies) n += c.slotPipe && c.stopAt == 0 ? 1 : 0;
    return n;
}

int beingStopped(const Keeper &k) {
    int n = 0;
    for (const Copy &c : k.copies) n += c.stopAt > 0 ? 1 : 0;
    return n;
}

void recordGone(Keeper &k, double at) {
    if (!k.haveRecord) return;
    k.haveRecord = false;
    if (!k.options.enforce || k.copies.empty())
        return say(k, std::string("the record was deleted; starting no more copies") +
                          (k.copies.empty() ? "" : ", leaving the running ones alone"));
    say(k, "the record was deleted; starting no more copies and stopping mine (--enforce)");
    for (Copy &copy : k.copies) stop(k, copy, at, "its record was deleted");
}

void followLimits(Keeper &k, const Record &record) {
    const int32_t min = record.fields.minExeCount, permit = record.fields.permitExeCount;
    const std::string note = limitsNote(k.haveRecord, min, permit, k.min, k.permit);
    if (note.empty()) return;
    say(k, note);
    k.haveRecord = true;
    k.min = min;
    k.permit = permit;
    k.refusedPause = 0;
    k.refusedUntil = 0;
    k.lastNotice.clear();
}

void enforcePermit(Keeper &k, const Record &record, int32_t running, double at) {
    int excess = running - record.fields.permitExeCount - beingStopped(k);
    for (auto copy = k.copies.rbegin(); excess > 0 && copy != k.copies.rend(); ++copy) {
        if (copy->stopAt > 0) continue;
        stop(k, *copy, at, "over the permit (" + copies(running) + " run, " +
                               std::to_string(record.fields.permitExeCount) + " permitted)");
        --excess;
    }
}

void startWanted(Keeper &k, const Record &record, int32_t running, double at) {
    const int pending = unsettled(k);
    int wanted = record.fields.minExeCount - running - pending;
    if (wanted <= 0) {
        k.lastNotice.clear();
        return;
    }
    const int room = record.fields.permitExeCount - running - pending;
    if (room <= 0) {
        sayOnce(k, "below the minimum of " + std::to_string(record.fields.minExeCount) + " but at the permit: " +
                       copies(running) + " run, " + std::to_string(record.fields.permitExeCount) + " permitted");
        return;
    }
    k.lastNotice.clear();
    wanted = std::min(wanted, room);
    for (int i = 0; i < wanted; ++i) start(k, at);
}

bool wouldAct(const Keeper &k, const Record &record, bool mayStart) {
    const int32_t counted = record.fields.exeCount + unsettled(k);
    if (k.options.enforce && record.fields.exeCount > record.fields.permitExeCount) return true;
    return mayStart && counted < record.fields.minExeCount && counted < record.fields.permitExeCount;
}

void step(Keeper &k, double at) {
    reap(k, at);
    std::optional<Record> record = findRecord(k.name);
    if (!record) return recordGone(k, at);
    followLimits(k, *record);
    const bool mayStart = at >= k.notBefore && at >= k.refusedUntil;
    if (!wouldAct(k, *record, mayStart) && at - k.lastRecount < kRecountEvery) return;
    k.lastRecount = at;
    IsProcessMustReExecute(k.name.c_str());
    record = findRecord(k.name);
    if (!record) return recordGone(k, at);
    const int32_t running = record->fields.exeCount;
    if (k.options.enforce) enforcePermit(k, *record, running, at);
    if (mayStart) startWanted(k, *record, running, at);
}

}  // namespace

int keepRunning(const std::string &name, const KeepOptions &options, const std::vector<std::string> &command) {
    if (options.stale > 0) {
        std::fprintf(stderr, "sorvikctl keep: --stale is not available on Windows\n");
        return kUsage;
    }
    Record record;
    if (const int refused = takeRecordToKeep(name, command, &record); refused != 0) return refused;
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    if (length == 0 || length >= std::size(self)) {
        std::fprintf(stderr, "sorvikctl keep: cannot find its own program\n");
        return kRunFailed;
    }

    Keeper k;
    k.name = record.baseName;
    k.options = options;
    k.self.assign(self, length);
    k.command = command;
    k.pause = options.backoffMin;
    k.min = record.fields.minExeCount;
    k.permit = record.fields.permitExeCount;
    k.job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!k.job || !SetInformationJobObject(k.job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        std::fprintf(stderr, "sorvikctl keep: cannot make a job object: error %lu\n", GetLastError());
        return kRunFailed;
    }
    SetConsoleCtrlHandler(noteStop, TRUE);

    say(k, "keeping at least " + copies(k.min) + " running (permit " + std::to_string(k.permit) + ")");
    while (gStopEvent < 0) {
        step(k, now());
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kPoll * 1000)));
    }
    say(k, "stopping " + copies(static_cast<int32_t>(k.copies.size())));
    for (Copy &copy : k.copies) stop(k, copy, now(), "keep is stopping");
    while (!k.copies.empty()) {
        reap(k, now());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CloseHandle(k.job);
    say(k, "stopped; every copy ended and its slot is given back");
    return 0;
}

}  // namespace sorvikctl
