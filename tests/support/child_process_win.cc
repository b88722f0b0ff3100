/*
 * Starts a program as a child on Windows, with pipes to its standard input and from its standard
 * output, and then reads, writes, waits and kills through the handles kept in a Child. start
 * builds a quoted command line and converts it from UTF-8 to UTF-16. It creates two inheritable
 * pipes, marks the parent's ends as not inheritable, and closes the child's ends in the parent
 * once CreateProcessW returns. readLine and readAll poll PeekNamedPipe against a deadline rather
 * than block on a read. waitChild closes every handle and sets pid to -1, whether or not the child
 * ended in time.
 */
#include <windows.h>

#include <algorithm>

#include "support/child_process.h"

namespace sorvik::test {
namespace {

std::string quoted(const std::string &argument) {
    // An argument is left bare only when it is not empty and holds no space, tab or quote;
    // otherwise it is wrapped in quotes with each quote escaped. For example, `a b` becomes `"a
    // b"`, `say"hi` becomes `"say\"hi"`, and an empty argument becomes `""`.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Setting the field to null makes a second close of the same field do nothing.
void closeHandle(void **handle) {
    if (*handle) CloseHandle(static_cast<HANDLE>(*handle));
    *handle = nullptr;
}

// What is in the child's output pipe, without waiting; false once the pipe
// is broken, when the child ended and all of it was read.
bool available(const Child &child, DWORD *bytes) {
    *bytes = 0;
    return child.fromChild && PeekNamedPipe(child.fromChild, nullptr, 0, nullptr, bytes, nullptr);
}

// A Child with no process handle, such as one that never started, counts as ended.
bool ended(const Child &child) { return !child.process || WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0; }

}  // namespace

namespace {
std::wstring wideOf(const std::string &text) {
    // The first call only measures the UTF-16 length: 6 bytes of "héllo" give 5 units. A failed
    // conversion gives 0 units and so an empty string.
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}
}  // namespace

namespace {

Child start(const std::vector<std::string> &argv, bool withErrors) {
    Child child;
    if (argv.empty()) return child;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, toChild = nullptr, fromChild = nullptr, childOut = nullptr;
    // childIn is the read end that the child gets as its input; toChild is the end the test writes
    // to.
    if (!CreatePipe(&childIn, &toChild, &inherit, 0)) return child;
    if (!CreatePipe(&fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        CloseHandle(toChild);
        return child;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine = quoted(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) commandLine += " " + quoted(argv[i]);
    // UTF-8 in, so that a program may be started under any name.
    const std::wstring program = wideOf(argv[0]);
    std::wstring wideCommandLine = wideOf(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    // withErrors sends the child's errors into the same pipe as its output; otherwise they go to
    // the test's own standard error.
    startup.hStdError = withErrors ? childOut : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // argv[0] is also passed as the application name, so it is taken as a path and not searched
    // for. Handle inheritance must be on for the standard handles to reach the child.
    const BOOL created = CreateProcessW(program.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    // The parent drops its copies of the child's ends whether or not the child started. While the
    // parent holds childOut, the output pipe could never break.
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!created) {
        CloseHandle(toChild);
        CloseHandle(fromChild);
        return child;
    }
    CloseHandle(info.hThread);
    child.process = info.hProcess;
    child.pid = static_cast<pid_t>(info.dwProcessId);
    child.toChild = toChild;
    child.fromChild = fromChild;
    return child;
}

}  // namespace

Child startChild(const std::vector<std::string> &argv) { return start(argv, false); }

Child startChildWithErrors(const std::vector<std::string> &argv) { return start(argv, true); }

std::string runProgramWithErrors(const std::vector<std::string> &argv, int *status, std::chrono::milliseconds limit) {
    return runStarted(startChildWithErrors(argv), status, limit, "");
}

bool readLine(const Child &child, std::string *line, std::chrono::milliseconds limit) {
    line->clear();
    // The deadline is in milliseconds on the tick counter.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
    for (;;) {
        DWORD bytes = 0;
        if (!available(child, &bytes)) return false;  // the child ended
        if (bytes == 0) {
            if (GetTickCount64() >= deadline) return false;
            Sleep(5);
            continue;
        }
        // A byte at a time, so that nothing after the line is taken from
        // the pipe.
        char c;
        DWORD got = 0;
        if (!ReadFile(child.fromChild, &c, 1, &got, nullptr) || got == 0) return false;
        if (c == '\n') {
            // Drops the carriage return of a CRLF ending.
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        line->push_back(c);
    }
}

std::string readAll(const Child &child, std::chrono::milliseconds limit) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
    std::string all;
    for (;;) {
        DWORD bytes = 0;
        if (!available(child, &bytes)) break;
        if (bytes > 0) {
            char buffer[512];
            DWORD got = 0;
            // Reads no more than PeekNamedPipe reported, so that ReadFile never blocks.
            if (!ReadFile(child.fromChild, buffer, std::min<DWORD>(bytes, sizeof buffer), &got, nullptr) || got == 0)
                break;
            all.append(buffer, got);
            continue;
        }
        // Peeks once more after the exit check, because output may have arrived between the first
        // peek and the child's end.
        if (ended(child) && (!available(child, &bytes) || bytes == 0)) break;
        if (GetTickCount64() >= deadline) break;
        Sleep(5);
    }
    // Lines as readLine gives them.
    std::string text;
    // A carriage return is dropped only right before a newline: "a\r\nb\r" becomes "a\nb\r".
    for (size_t i = 0; i < all.size(); ++i)
        if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) text += all[i];
    return text;
}

bool writeInput(const Child &child, const std::string &bytes) {
    if (!child.toChild) return false;
    DWORD written = 0;
    // A partial write counts as failure.
    return WriteFile(child.toChild, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Closing the write end lets the child read end-of-input.
void closeInput(Child *child) { closeHandle(&child->toChild); }

int waitChild(Child *child, std::chrono::milliseconds limit) {
    int status = -1;
    if (child->process) {
        // If the wait times out or fails, status stays -1. The child is then terminated with exit
        // code 0xdead and given kPatience to end.
        if (WaitForSingleObject(child->process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (GetExitCodeProcess(child->process, &code)) status = static_cast<int>(code);
        } else {
            TerminateProcess(child->process, 0xdead);
            WaitForSingleObject(child->process, static_cast<DWORD>(kPatience.count()));
        }
    }
    closeHandle(&child->process);
    closeHandle(&child->fromChild);
    closeHandle(&child->toChild);
    child->pid = -1;
    return status;
}

void killChild(Child *child) {
    if (child->process) TerminateProcess(child->process, 0xdead);
    // The status that waitChild returns here is discarded.
    waitChild(child, kPatience);
}

}  // namespace sorvik::test
