// Child processes for the tests of every platform: started, read, written,
// waited for with a bound and killed through one interface, carried out by
// child_process_posix.cc on Linux and child_process_win.cc on Windows.
// A Child is a plain record: whoever holds it ends it, by waitChild or
// killChild (or by letting a ChildGuard go).
#ifndef SORVIK_TESTS_SUPPORT_CHILD_PROCESS_H
#define SORVIK_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sorvik::test {

// One end of a pipe between the test and a child: a descriptor on Linux, a
// HANDLE on Windows.
#ifdef _WIN32
using Pipe = void *;
inline constexpr Pipe kNoPipe = nullptr;
#else
using Pipe = int;
inline constexpr Pipe kNoPipe = -1;
#endif

// How long a test waits for a child by default before it gives up on it.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);

struct Child {
    pid_t pid = -1;            // -1 before it started, once it was not started, and once it ended
    Pipe fromChild = kNoPipe;  // what the child writes, read by readLine and readAll
    Pipe toChild = kNoPipe;    // the child's standard input, when it is the test's to write
#ifdef _WIN32
    void *process = nullptr;  // the process's HANDLE, to wait for it and end it
#endif
};

// Starts the program at argv[0] with the other words as its arguments. Its
// standard input is the Child's toChild (written with writeInput), its
// standard output the Child's fromChild and its standard error the test's. A program that cannot be
// started: pid -1 on Windows; on Linux a child that ends with 127.
Child startChild(const std::vector<std::string> &argv);

// Reads one line the child wrote, without its newline (on Windows without
// the carriage return before it either), waiting at most `limit`; false on
// timeout or when the child's output ended first.
bool readLine(const Child &child, std::string *line, std::chrono::milliseconds limit = kPatience);
// Everything the child writes until its output ends, waiting at most `limit`.
std::string readAll(const Child &child, std::chrono::milliseconds limit = kPatience);
// Writes `bytes` to the child's input; false when it cannot.
bool writeInput(const Child &child, const std::string &bytes);
// Ends the child's input, as the end of a file would.
void closeInput(Child *child);

// Waits at most `limit` for the child to end; kills it when it has not.
// Closes the Child's pipes. The exit status, or -1 when it was killed or
// died of a signal.
int waitChild(Child *child, std::chrono::milliseconds limit = kPatience);
// Kills the child, as a crash would end it, and waits for its end.
void killChild(Child *child);

// Runs a program with arguments (argv as startChild takes it) on `input`,
// waits at most `limit`, and gives its standard output; *status gets the
// exit status, or -1 when it was killed, died of a signal or did not start.
std::string runProgram(const std::vector<std::string> &argv, int *status,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       const std::string &input = std::string());
// The same for a child already started (`child.pid` below 0 when it did
// not start).
std::string runStarted(Child child, int *status, std::chrono::milliseconds limit, const std::string &input);

// A child that is killed when its guard goes, unless it has ended by then.
struct ChildGuard : Child {
    explicit ChildGuard(const Child &started) : Child(started) {}
    ~ChildGuard() { killChild(this); }
    ChildGuard(const ChildGuard &) = delete;
    ChildGuard &operator=(const ChildGuard &) = delete;
};

#ifdef _WIN32
// As startChild, with the program's standard error led into the Child's
// fromChild too, after its standard output, as a person at a console sees
// both.
Child startChildWithErrors(const std::vector<std::string> &argv);
// As runProgram, with standard error in the text given.
std::string runProgramWithErrors(const std::vector<std::string> &argv, int *status,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20));
#endif

#ifndef _WIN32
// What Linux alone offers: forked children, streams led anywhere, terminals
// and stopped processes.

// A child process started by fork, running `body` and exiting with its
// result; what it writes to `toParent` the Child's fromChild reads.
Child forkChild(const std::function<int(int toParent)> &body);
// Writes `line` and a newline to `fd`, as a forked child tells its parent.
void sendLine(int fd, const std::string &line);

// Where one standard stream of a started program leads.
struct Stream {
    enum Kind { kInherit, kNull, kParent, kFile, kDescriptor, kPipe };
    static Stream inherit() { return Stream{kInherit, std::string(), -1}; }
    static Stream null() { return Stream{kNull, std::string(), -1}; }
    // The Child's fromChild, read with readLine or from fromChild.
    static Stream toParent() { return Stream{kParent, std::string(), -1}; }
    // A file made (or cut to nothing) for the program to write, mode 0600.
    static Stream file(const std::string &path) { return Stream{kFile, path, -1}; }
    // A descriptor of the test's, such as a pipe's end.
    static Stream descriptor(int fd) { return Stream{kDescriptor, std::string(), fd}; }
    // Standard input only: a pipe whose other end is the Child's toChild.
    static Stream fromParent() { return Stream{kPipe, std::string(), -1}; }

    Kind kind = kInherit;
    std::string path;
    int fd = -1;
};

// A program to start as a child process, and the world it starts in.
struct Program {
    Program() = default;
    explicit Program(std::vector<std::string> command) : argv(std::move(command)) {}

    std::vector<std::string> argv;  // argv[0] the program's path (or a name, with searchPath)
    Stream in = Stream::null();
    Stream out = Stream::toParent();
    Stream err = Stream::inherit();
    bool searchPath = false;
    // On a terminal of its own: all three streams are the terminal, and the
    // Child's fromChild is its other side, to read what the program shows
    // and to write what it is typed.
    bool onTerminal = false;
    std::vector<std::string> unset;  // environment variables it starts without
    std::vector<std::pair<std::string, std::string>> environment;  // and with
    // Runs in the child just before the program replaces it.
    std::function<void()> beforeExec;
};
// Starts `program` as a child. The Child's pipe reaches the program only as
// a stream that leads to the parent; a program that cannot be started ends
// its child with 127.
Child startProgram(const Program &program);

// Waits at most `limit` for `pid`, a child of this process, to end; when it
// has not, kills it and fails the test, naming `what`. The exit status, or
// -1 when it died of a signal or had to be killed.
int awaitExit(pid_t pid, std::chrono::milliseconds limit, const std::string &what);
// Waits at most `limit` for `pid`, a child of this process, to stop (as by
// SIGSTOP); false, and a test failure naming `what`, when it has not.
bool awaitStop(pid_t pid, std::chrono::milliseconds limit, const std::string &what);
#endif

}  // namespace sorvik::test

#endif
