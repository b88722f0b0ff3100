// Scratch sites, files and the helper's and probe's ways of holding for the
// Windows tests (their child processes are support/child_process.h's): what
// they need of the system, so that they need no Windows header. One test
// still includes it, file_replace_test.cc, for the one system call it makes
// itself (RemoveDirectoryA).
#ifndef SORVIK_TESTS_WIN32_SUPPORT_WINDOWS_SUPPORT_H
#define SORVIK_TESTS_WIN32_SUPPORT_WINDOWS_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_site.h"
#include "table/attachment.h"

namespace sorvik::wintest {

using std::chrono::milliseconds;
using test::kPatience;

// The scratch sites, files and bounded runs every platform's tests use.
using test::finishesWithin;
using test::readFile;
using test::ScratchSite;
using test::writeFile;

bool fileExists(const std::string &path);
bool copyFile(const std::string &from, const std::string &to);  // paths in UTF-8
// `utf8` in the ANSI code page, false when that code page lacks one of its
// characters.
bool ansiOf(const std::string &utf8, std::string *ansi);
// The names of the files in `directory`, sorted.
std::vector<std::string> filesIn(const std::string &directory);
bool makeDirectory(const std::string &path);
bool setReadOnly(const std::string &path, bool readOnly);

// Winsock for this process, as a caller of the library may set it up.
bool startWinsock();
void stopWinsock();
// The first IPv4 address of this host's name as Winsock resolves it; zeros
// when it cannot (Winsock not started, or no such name).
std::vector<uint8_t> resolvedHostAddress();

// The full path of this test program, and of a file beside it.
std::string besideThisProgram(const std::string &fileName);

// Holds a Windows object open for as long as it lives.
class Held {
  public:
    Held() = default;
    explicit Held(void *handle) : handle_(handle) {}
    ~Held();
    Held(Held &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Held &operator=(Held &&other) noexcept;
    bool valid() const { return handle_ != nullptr; }

  private:
    void *handle_ = nullptr;
};

// The file opened for reading with neither write nor delete sharing, so
// that nobody can replace it while held.
Held openWithoutSharing(const std::string &path);
// The file opened for reading with the sharing given (FILE_SHARE_* bits;
// 0 shares it with nobody, so that nobody can even read it), as a scanner,
// a backup tool or an editor holds it.
Held openSharing(const std::string &path, unsigned long sharing);
// Lets go of `held` once `after` has passed, on a thread of its own, while
// the test goes on; the thread is joined when the object goes.
class LetGoLater {
  public:
    LetGoLater(Held *held, milliseconds after);
    ~LetGoLater();
    LetGoLater(const LetGoLater &) = delete;
    LetGoLater &operator=(const LetGoLater &) = delete;

  private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};
// A named mutex: holding one under a region's name keeps a mapping of that
// name from being created.
Held namedMutex(const std::string &name);
// A named mutex this process owns, held until the Held goes.
Held heldMutex(const std::string &name);
// A paging-file mapping of `bytes` under `name`.
Held namedMapping(const std::string &name, size_t bytes);

// Ends the child's process outright, as a crash would, and waits for its
// end, leaving its pipes open: whatever it started that shares them sees no
// end of its input. False when it could not be ended.
bool terminateOnly(const test::Child &child);

// A DLL loaded into this process, as LoadLibrary loads it, until unloaded
// or gone.
class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::string &path);
    ~LoadedLibrary() { unload(); }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;
    bool loaded() const { return module_ != nullptr; }
    void *find(const char *exportName) const;  // null when it has no such export
    void unload();

  private:
    void *module_ = nullptr;
};

// Starts `program` with `arguments` followed by "hold" (the helper's and the
// probe's command to wait for the end of their input) and waits until it
// prints "holding"; *printed gets the lines it printed before. The child is
// returned either way; a test failure tells when it did not get to hold.
std::unique_ptr<test::ChildGuard> startHolding(const std::string &program, std::vector<std::string> arguments,
                                               std::string *printed, milliseconds limit = kPatience);

// The same without the test failure: *held says whether it got to hold.
std::unique_ptr<test::ChildGuard> tryHolding(const std::string &program, std::vector<std::string> arguments,
                                             std::string *printed, bool *held, milliseconds limit = kPatience);

// A client program started with `arguments` followed by "serve" (the
// probe's command to run further commands from its input, one a line),
// keeping its library loaded while a test talks to it. Its input is closed
// when the session goes, and it is given kPatience to end by itself.
class Session {
  public:
    explicit Session(const std::string &program, std::vector<std::string> arguments = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // What the program printed before it began to serve.
    const std::string &started() const { return started_; }
    // Sends one command and gives the one line it answers; a test failure
    // when no line comes within kPatience.
    std::string ask(const std::string &command);
    // Sends one command and gives the `lines` lines it answers, each with
    // its newline.
    std::string ask(const std::string &command, int lines);
    uint32_t processId() const { return static_cast<uint32_t>(child_.pid); }

  private:
    test::Child child_;
    std::string started_;
};

// Runs `program` once with `commands` as its arguments; what it printed.
// A test failure when it does not end with 0 within twenty seconds.
std::string probe(const std::string &program, const std::vector<std::string> &commands);

}  // namespace sorvik::wintest

#endif
