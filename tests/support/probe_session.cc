#include "support/probe_session.h"

#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

namespace sorvik::test {

const std::string kProbe = SORVIK_PROBE;
const std::string kSiteConfig = SORVIK_TEST_SITE_CONFIG;
const std::string kSiteRegion = SORVIK_TEST_SITE_REGION;
const std::string kSiteRunDir = SORVIK_TEST_SITE_RUN_DIR;
const std::string kSleeperPath = SORVIK_SLEEPER;
const std::string kRefuserPath = SORVIK_REFUSER;
const std::string kStopInCallPath = SORVIK_STOP_IN_CALL;
const std::chrono::milliseconds kSiteWait{SORVIK_TEST_SITE_WAIT_MILLISECONDS};

std::string uniqueName(const std::string &base) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%05x", static_cast<unsigned>(getpid()) & 0xfffffu);
    if (base.size() <= 6) return base + tag;
    return base.substr(0, base.size() - 5) + tag;
}

std::string probe(const std::vector<std::string> &commands) {
    std::vector<std::string> argv{kProbe};
    argv.insert(argv.end(), commands.begin(), commands.end());
    int status = 0;
    std::string out = runProgram(argv, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

std::unique_ptr<ProbeSession> freshTable(const std::string &config) {
    removeRegion(kSiteRunDir, kSiteRegion);
    writeFile(kSiteConfig, config);
    return std::make_unique<ProbeSession>();
}

ProbeSession::ProbeSession(const std::vector<std::string> &commands, const std::vector<std::string> &launch) {
    std::vector<std::string> argv = launch.empty() ? std::vector<std::string>{kProbe} : launch;
    argv.insert(argv.end(), commands.begin(), commands.end());
    argv.push_back("serve");
    child_ = startChild(argv);
    std::string line;
    while (readLine(child_, &line)) {
        if (line == "serving") return;
        started_ += line + "\n";
    }
    ADD_FAILURE() << "the probe did not start serving: " << started_;
}

ProbeSession::~ProbeSession() {
    closeInput(&child_);
    waitChild(&child_);
}

std::string ProbeSession::ask(const std::string &command) {
    writeInput(child_, command + "\n");
    std::string line;
    if (!readLine(child_, &line)) ADD_FAILURE() << "no answer to " << command;
    return line;
}

void ProbeSession::kill() { killChild(&child_); }

pid_t startProcess(const std::string &program, const std::vector<std::string> &args) {
    Program started;
    started.argv = {program};
    started.argv.insert(started.argv.end(), args.begin(), args.end());
    started.out = Stream::null();
    Child child = startProgram(started);
    close(child.fromChild);
    return child.pid;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    awaitExit(pid, std::chrono::seconds(10), "a process killed with SIGKILL");
}

bool runsProgram(pid_t pid, const std::string &program) {
    const std::string process = "/proc/" + std::to_string(pid);
    const std::string stat = readFile(process + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    // A process whose first thread has ended shows as a zombie while its
    // other threads run: it has ended once that thread is its last.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long threads = 0;
    for (int i = 3; i <= 20 && fields >> field; ++i)
        if (i == 20) threads = std::atol(field.c_str());
    const char state = stat[close + 2];
    if (state == 'X' || (state == 'Z' && threads <= 1)) return false;
    // The command line of one of its threads names it once it runs it (the
    // first thread may have ended already).
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(process + "/task", error))
        if (readFile(task.path().string() + "/cmdline").find(program) != std::string::npos) return true;
    return false;
}

namespace {

void awaitExec(pid_t pid, const std::string &program) {
    for (int i = 0; i < 500; ++i) {
        if (runsProgram(pid, program)) return;
        usleep(10000);
    }
    ADD_FAILURE() << program << " did not start";
}

}  // namespace

Sleepers::Sleepers() {
    char pattern[] = "/tmp/sorvik-sleepers-XXXXXX";
    directory_ = mkdtemp(pattern);
}

Sleepers::~Sleepers() {
    for (pid_t pid : running_) stopProcess(pid);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

pid_t Sleepers::start(const std::string &fileName, const std::vector<std::string> &args) {
    const std::string copy = path(fileName);
    if (!std::filesystem::exists(copy)) std::filesystem::copy_file(kSleeperPath, copy);
    const pid_t pid = startProcess(copy, args);
    running_.push_back(pid);
    awaitExec(pid, copy);
    return pid;
}

pid_t Sleepers::startScript(const std::string &fileName, const std::string &body) {
    const std::string script = path(fileName);
    // A FIFO beside the script that nobody writes: `read line < "$0.fifo"`
    // waits on it forever without forking, so the script is one process.
    mkfifo((script + ".fifo").c_str(), 0600);
    writeFile(script, "#!/bin/sh\n" + body + "\n");
    chmod(script.c_str(), 0755);
    const pid_t pid = startProcess(script);
    running_.push_back(pid);
    awaitExec(pid, script);
    return pid;
}

void Sleepers::stop(pid_t pid) {
    stopProcess(pid);
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
}

// The state letter of process `pid` from /proc; '?' when it cannot be read.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Stops `pid`, whose threads call the library without pause, at an instant
// when one of them holds the table's lock and has said so in the lock's
// holder word (which it writes just after it takes the lock and clears just
// before it lets go); false when no try caught one.
bool stopWhileHolding(pid_t pid, const std::string &runDirectory, const std::string &region) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (kill(pid, SIGSTOP) != 0) return false;
        char state = '?';
        for (int i = 0; i < 1000 && (state = processState(pid)) != 'T'; ++i) {
            if (state == 'Z' || state == '?') return false;  // it ended
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        platform::LockView view;
        platform::LockHolder holder;
        const bool held = platform::openLockView(runDirectory.c_str(), region.c_str(), &view) &&
                          platform::lockHolder(view, &holder) && holder.processId != 0;
        platform::closeLockView(&view);
        if (held) return true;
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + attempt % 7 * 100));
    }
    return false;
}

}  // namespace sorvik::test
