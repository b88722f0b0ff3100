/*
 * Test helpers for Windows: file and path utilities that take UTF-8 and convert to UTF-16 or the
 * ANSI code page, and a Held that owns one kernel handle and closes it when destroyed or assigned
 * over. Held is filled by the file, mutex and mapping openers and can be released after a delay by
 * LetGoLater. Child-process drivers start a program with commands and read its output lines until
 * a marker. tryHolding and startHolding look for "holding"; Session looks for "serving" and then
 * sends commands over standard input and reads the replies.
 */
#include "support/windows_support.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace sorvik::wintest {
namespace {

// Nulls the pointer after closing, so a later call on the same Held, or on a moved-from one,
// closes nothing twice.
void closeHandle(void **handle) {
    if (*handle) CloseHandle(static_cast<HANDLE>(*handle));
    *handle = nullptr;
}

}  // namespace

bool fileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring wideOf(const std::string &utf8) {
    // The first call passes no buffer and only counts UTF-16 units; a count of zero (empty input
    // or failure) leaves the result empty.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

bool copyFile(const std::string &from, const std::string &to) {
    return CopyFileW(wideOf(from).c_str(), wideOf(to).c_str(), FALSE);
}

bool ansiOf(const std::string &utf8, std::string *ansi) {
    const std::wstring wide = wideOf(utf8);
    char bytes[512];
    BOOL lost = FALSE;
    // With WC_NO_BEST_FIT_CHARS and the lost flag, any character the ANSI code page cannot hold
    // exactly makes this return false rather than a look-alike. A result longer than 512 bytes
    // also fails, because the length comes back as 0.
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                           bytes, sizeof bytes, nullptr, &lost);
    if (length <= 0 || lost) return false;
    ansi->assign(bytes, static_cast<size_t>(length));
    return true;
}

std::vector<std::string> filesIn(const std::string &directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        // Directories, including "." and "..", are skipped; the sort below gives callers a stable
        // order.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

bool makeDirectory(const std::string &path) {
    // An already existing directory counts as success, so repeated setup does not fail.
    return CreateDirectoryA(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool setReadOnly(const std::string &path, bool readOnly) {
    // FILE_ATTRIBUTE_NORMAL replaces all attributes, so clearing read-only also clears any other
    // attribute the file had.
    return SetFileAttributesA(path.c_str(), readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

bool startWinsock() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void stopWinsock() { WSACleanup(); }

std::vector<uint8_t> resolvedHostAddress() {
    // Four zero bytes are returned when the host name cannot be found or has no IPv4 address;
    // otherwise only the first address is used.
    std::vector<uint8_t> address(4, 0);
    char name[256];
    if (gethostname(name, sizeof name) != 0) return address;
    const hostent *host = gethostbyname(name);
    if (host && host->h_addrtype == AF_INET && host->h_addr_list[0])
        address.assign(host->h_addr_list[0], host->h_addr_list[0] + 4);
    return address;
}

std::string besideThisProgram(const std::string &fileName) {
    char self[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, length);
    const size_t slash = path.find_last_of("\\/");
    // For example, "C:\t\a.exe" with "b.dll" gives "C:\t\b.dll". Without a separator, only
    // fileName is returned.
    return path.substr(0, slash == std::string::npos ? 0 : slash + 1) + fileName;
}

Held::~Held() { closeHandle(&handle_); }

Held &Held::operator=(Held &&other) noexcept {
    // Without this check, self-assignment would close the very handle it then keeps.
    if (this != &other) {
        closeHandle(&handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

Held openWithoutSharing(const std::string &path) {
    // Sharing only reads, so while this is held, others can read the file but not open it for
    // writing or deleting.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // INVALID_HANDLE_VALUE is turned into null, so a null Held means failure here as well as for
    // the mutex and mapping openers.
    return Held(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

Held openSharing(const std::string &path, unsigned long sharing) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    return Held(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

struct LetGoLater::Thread {
    std::thread thread;
};

// The thread keeps the raw pointer, so the Held must outlive this object. Assigning an empty Held
// closes the handle through move assignment.
LetGoLater::LetGoLater(Held *held, milliseconds after) : thread_(std::make_unique<Thread>()) {
    thread_->thread = std::thread([held, after] {
        std::this_thread::sleep_for(after);
        *held = Held();
    });
}

// Joining makes destruction wait until the delay has passed and the handle is closed.
LetGoLater::~LetGoLater() { thread_->thread.join(); }

Held namedMutex(const std::string &name) { return Held(CreateMutexA(nullptr, FALSE, name.c_str())); }

// If a mutex of that name already exists, Windows ignores the request for initial ownership and
// this thread does not own it.
Held heldMutex(const std::string &name) { return Held(CreateMutexA(nullptr, TRUE, name.c_str())); }

Held namedMapping(const std::string &name, size_t bytes) {
    // Backed by the page file; the size is passed as the low 32 bits only.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes),
                                        name.c_str());
    return Held(mapping);
}

bool terminateOnly(const test::Child &child) {
    if (!child.process) return false;
    // Also returns false when the process has not ended within ten seconds of being terminated.
    return TerminateProcess(static_cast<HANDLE>(child.process), 1) &&
           WaitForSingleObject(static_cast<HANDLE>(child.process), 10000) == WAIT_OBJECT_0;
}

LoadedLibrary::LoadedLibrary(const std::string &path) : module_(LoadLibraryA(path.c_str())) {}

void *LoadedLibrary::find(const char *exportName) const {
    return module_ ? reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module_), exportName)) : nullptr;
}

void LoadedLibrary::unload() {
    if (module_) FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
}

std::unique_ptr<test::ChildGuard> tryHolding(const std::string &program, std::vector<std::string> arguments,
                                             std::string *printed, bool *held, milliseconds limit) {
    arguments.insert(arguments.begin(), program);
    arguments.push_back("hold");
    auto child = std::make_unique<test::ChildGuard>(test::startChild(arguments));
    std::string all, line;
    // Lines printed before "holding" are collected. If readLine fails within the limit, line is
    // not "holding", so held reports false.
    while (test::readLine(*child, &line, limit)) {
        if (line == "holding") break;
        all += line + "\n";
    }
    *held = line == "holding";
    if (printed) *printed = all;
    // The child is returned even when it did not hold, so its guard still cleans it up.
    return child;
}

std::unique_ptr<test::ChildGuard> startHolding(const std::string &program, std::vector<std::string> arguments,
                                               std::string *printed, milliseconds limit) {
    std::string all;
    bool held = false;
    auto child = tryHolding(program, std::move(arguments), &all, &held, limit);
    if (!held) ADD_FAILURE() << program << " did not get to hold: " << all;
    if (printed) *printed = all;
    return child;
}

Session::Session(const std::string &program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    arguments.push_back("serve");
    child_ = test::startChild(arguments);
    std::string line;
    while (test::readLine(child_, &line)) {
        if (line == "serving") return;
        started_ += line + "\n";
    }
    // The failure is recorded but the constructor returns normally; ask then fails on its own
    // reads.
    ADD_FAILURE() << program << " did not start serving: " << started_;
}

Session::~Session() {
    // Closing the child's input ends its command loop, so the wait below can finish.
    test::closeInput(&child_);
    test::waitChild(&child_);
}

std::string Session::ask(const std::string &command) {
    std::string line;
    // Expects exactly one line per command and returns an empty line when none arrives.
    if (!test::writeInput(child_, command + "\n") || !test::readLine(child_, &line)) ADD_FAILURE() << "no answer to " << command;
    return line;
}

std::string Session::ask(const std::string &command, int lines) {
    std::string all, line;
    if (!test::writeInput(child_, command + "\n")) ADD_FAILURE() << "cannot send " << command;
    for (int i = 0; i < lines; ++i) {
        if (!test::readLine(child_, &line)) {
            ADD_FAILURE() << "no line " << i + 1 << " of " << lines << " answering " << command;
            break;
        }
        all += line + "\n";
    }
    return all;
}

std::string probe(const std::string &program, const std::vector<std::string> &commands) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), commands.begin(), commands.end());
    int status = -2;
    const std::string out = test::runProgram(argv, &status);
    // A nonzero exit status fails the test, but the output is still returned so the caller's
    // checks can show it.
    EXPECT_EQ(status, 0) << out;
    return out;
}

}  // namespace sorvik::wintest
