// The probe program (support/probe.c) in a child process that keeps the
// test site's library loaded while a test talks to it.
#ifndef SORVIK_TESTS_SUPPORT_PROBE_SESSION_H
#define SORVIK_TESTS_SUPPORT_PROBE_SESSION_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch.h"

namespace sorvik::test {

// The probe's path and the test site's file and region, set by the build.
extern const std::string kProbe;
extern const std::string kSiteConfig;
extern const std::string kSiteRegion;
extern const std::string kSiteRunDir;
// How long the test site's library waits for another process.
extern const std::chrono::milliseconds kSiteWait;
// The sleeper program, a process that only waits.
extern const std::string kSleeperPath;
// sorvik_refuser: `kRefuserPath CALL PROGRAM ARGS...` runs PROGRAM under a
// seccomp filter that answers EPERM for one kind of call (support/refuser.c).
extern const std::string kRefuserPath;
// A library that, preloaded with SORVIK_TEST_STOP_IN set, stops its program
// inside one call of the C library (support/stop_in_call.c).
extern const std::string kStopInCallPath;

// `base` made unique to this test process, keeping its length when it can,
// so that concurrent test runs never count each other's processes.
std::string uniqueName(const std::string &base);

// Runs the probe once with these commands; its output. Fails the test when
// the probe does not end well.
std::string probe(const std::vector<std::string> &commands);

class ProbeSession {
  public:
    // Starts the probe with `commands`, then "serve". `launch` is the command
    // line that runs a probe (another user's, another library's), the test
    // site's probe when empty.
    explicit ProbeSession(const std::vector<std::string> &commands = {},
                          const std::vector<std::string> &launch = {});
    ~ProbeSession();
    ProbeSession(const ProbeSession &) = delete;
    ProbeSession &operator=(const ProbeSession &) = delete;

    // What the probe printed before it began to serve.
    const std::string &started() const { return started_; }
    // Sends one command and gives the one line it answers.
    std::string ask(const std::string &command);
    pid_t pid() const { return child_.pid; }
    // Ends the probe with SIGKILL, as a crash would.
    void kill();

  private:
    Child child_;
    std::string started_;
};

// Makes the test site's table afresh from `config` and keeps it while the
// session it gives lives, as the programs of a site keep theirs loaded. The
// caller ends any session it held before, so that nobody holds the old one.
std::unique_ptr<ProbeSession> freshTable(const std::string &config);

// Starts `program` with `args` as a child with no standard input or output;
// its pid. stopProcess kills it and collects it.
pid_t startProcess(const std::string &program, const std::vector<std::string> &args = {});
void stopProcess(pid_t pid);

// Whether process `pid` runs `program` now: it has started it and has not
// ended (a zombie has ended).
bool runsProgram(pid_t pid, const std::string &program);

// The state letter of process `pid` from /proc ('T' stopped, 'Z' a
// zombie); '?' when it cannot be read.
char processState(pid_t pid);

// Stops `pid`, whose threads call the library without pause, at an instant
// when one of them holds the table's lock of region `region` in
// `runDirectory` and has said so in the lock's holder word; false when no
// try caught one.
bool stopWhileHolding(pid_t pid, const std::string &runDirectory = kSiteRunDir,
                      const std::string &region = kSiteRegion);

// Copies of the sleeper program under chosen file names in a directory of
// their own, started and ended by pid.
class Sleepers {
  public:
    Sleepers();
    ~Sleepers();
    pid_t start(const std::string &fileName, const std::vector<std::string> &args = {});
    void stop(pid_t pid);
    // A file in the directory, for scripts the test writes.
    std::string path(const std::string &fileName) const { return directory_ + "/" + fileName; }
    // A shell script of `body`, started by its #! line; "$0.fifo" is a FIFO
    // nobody writes, for a body that must wait without forking.
    pid_t startScript(const std::string &fileName, const std::string &body);

  private:
    std::string directory_;
    std::vector<pid_t> running_;
};

}  // namespace sorvik::test

#endif
