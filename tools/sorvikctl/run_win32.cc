// sorvikctl run on Windows. The command and every process it starts run in
// a job object that ends them all when the job's last handle goes: this
// launcher holds it, so a launcher that ends however it ends takes its
// command's tree with it, and no copy outlives the slot it was counted in.
//
// The command stays in the launcher's console and process group. A Ctrl-C
// or Ctrl-Break typed at the console, or sent to the launcher's group, thus
// reaches the command once, from the system itself: the launcher only
// outlives it, to give the slot back when the command ends. A command in a
// group of its own would get Ctrl-C not at all (the system switches it off
// in a new group) and Ctrl-Break twice, from the console and passed on.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "commands.h"
#include "wide_text.h"
#include "run_slot.h"
#include "waits.h"
#include "sorvik.h"

namespace sorvikctl {
namespace {

// The console events this process has been sent since it began to wait; a
// launcher that waits for a slot gives up on the first.
volatile LONG gEvent = -1;

// The C runtime's numbers for the two events, for the 128 + N that run
// answers when one ends its wait, as a signal does on POSIX.
constexpr int kInterrupt = 2;   // SIGINT
constexpr int kBreak = 21;      // SIGBREAK

BOOL WINAPI noteEvent(DWORD event) {
    InterlockedExchange(&gEvent, static_cast<LONG>(event));
    // The console's window closing, the user logging off or the system
    // shutting down: the system ends this process after its handlers
    // return (or after a few seconds), and the job ends the command.
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

int eventStatus(LONG event) { return 128 + (event == CTRL_BREAK_EVENT ? kBreak : kInterrupt); }

// Takes a slot, waiting for one as `wait` says; as run_posix.cc does, with
// the console's events in place of signals.
bool takeSlot(const std::string &name, const RunWait &wait, int refusedStatus, int *status) {
    switch (tryFirst(name, wait.enabled, refusedStatus, status)) {
        case FirstTry::taken:
            return true;
        case FirstTry::stop:
            return false;
        case FirstTry::wait:
            break;
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double pause = 0.01;
    auto lastRecount = start;
    // Said to a person at the console, as on POSIX; a log gets the outcome alone.
    if (_isatty(_fileno(stderr)))
        std::fprintf(stderr, "sorvikctl run: waiting for a slot: %s\n", occupancy(name).c_str());
    for (;;) {
        double step = pause;
        if (wait.limit > 0) {
            const double left = wait.limit - seconds(Clock::now() - start);
            if (left <= 0) {
                std::fprintf(stderr, "sorvikctl run: gave up after %gs: %s\n", wait.limit, occupancy(name).c_str());
                return false;
            }
            step = std::min(step, left);
        }
        // In short steps, so that a Ctrl-C ends the wait at once.
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step));
        while (Clock::now() < until && gEvent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const LONG event = gEvent; event >= 0) {
            *status = eventStatus(event);
            return false;
        }
        pause = std::min(pause * 2, 1.0);
        // A recount walks every process, so it is made once a second.
        if (seconds(Clock::now() - lastRecount) >= 1.0) {
            processCanExecute(name.c_str());
            lastRecount = Clock::now();
        }
        if (processLogIn(name.c_str())) return true;
    }
}

// A job that ends every process in it when its last handle closes.
HANDLE killingJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

std::string systemMessage(DWORD error) {
    char text[256] = {};
    if (!FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                        sizeof text, nullptr))
        return "error " + std::to_string(error);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

// Starts `command` in `job`, suspended until it is in it, so that nothing
// it starts escapes. The process, or null with the exit status a shell gives
// for a command it cannot run (127 not found, 126 not runnable) in *status.
HANDLE start(const std::vector<std::string> &command, HANDLE job, int *status) {
    std::wstring line;
    for (const std::string &word : command) line += (line.empty() ? L"" : L" ") + quoted(wide(word));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Handles are inherited, so that a descriptor the caller meant for the
    // command (as keep's) reaches it; the search follows the system's rules
    // for a command line, the launcher's directory and PATH included.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &info)) {
        const DWORD error = GetLastError();
        std::fprintf(stderr, "sorvikctl run: cannot run %s: %s\n", command.front().c_str(),
                     systemMessage(error).c_str());
        *status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
        return nullptr;
    }
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        std::fprintf(stderr, "sorvikctl run: cannot put %s in a job object: %s\n", command.front().c_str(),
                     systemMessage(error).c_str());
        *status = kRunFailed;
        return nullptr;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    return info.hProcess;
}

}  // namespace

int runCommand(const std::string &name, const RunWait &wait, int refusedStatus, int slotFd,
               const std::vector<std::string> &command) {
    noteTheName(name, command);
    // From here on a Ctrl-C or Ctrl-Break can neither end the launcher
    // between taking the slot and giving it back, nor keep it from giving
    // the slot back once the command ends.
    SetConsoleCtrlHandler(noteEvent, TRUE);

    int status = 0;
    const bool taken = takeSlot(name, wait, refusedStatus, &status);
    // On Windows the descriptor is an inherited handle's value.
    if (slotFd >= 0) {
        const auto slotHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(slotFd));
        DWORD wrote = 0;
        if (taken) WriteFile(slotHandle, "slot\n", 5, &wrote, nullptr);
        CloseHandle(slotHandle);
    }
    if (!taken) return status;
    HANDLE job = killingJob();
    if (!job) {
        std::fprintf(stderr, "sorvikctl run: cannot make a job object: %s\n", systemMessage(GetLastError()).c_str());
        processLogOut(name.c_str());
        return kRunFailed;
    }
    if (HANDLE child = start(command, job, &status)) {
        WaitForSingleObject(child, INFINITE);
        DWORD code = kRunFailed;
        GetExitCodeProcess(child, &code);
        status = static_cast<int>(code);
        CloseHandle(child);
    }
    // What the command left running ends with it, before the slot goes back.
    CloseHandle(job);
    processLogOut(name.c_str());
    return status;
}

}  // namespace sorvikctl
