/*
 * Starts a tool as a child whose stdout and stderr go to files in a fresh /tmp directory, and
 * follows it by pid. The constructor gives startProgram a hook run in the child before exec: an
 * optional process group of its own, a wait on the gate pipe, and default SIGINT and SIGQUIT.
 * ended() reaps without blocking and caches the status, wait() polls it through eventually(), and
 * the destructor kills and reaps a child still running before removing the directory.
 */
#include "support/tool_launch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/child_process.h"
#include "support/scratch.h"

namespace sorvik::test {

Launch::Launch(const std::string &tool, const std::vector<std::string> &args, const int *gate, bool ownGroup)
    : args_(args) {
    char pattern[] = "/tmp/sorvik-launch-XXXXXX";
    directory_ = mkdtemp(pattern);
    Program program{{tool}};
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.out = Stream::file(directory_ + "/out");
    program.err = Stream::file(directory_ + "/err");
    program.unset = {"LD_LIBRARY_PATH"};
    program.beforeExec = [gate, ownGroup] {
        if (ownGroup) setpgid(0, 0);
        if (gate) {
            // The child's own copy of the writing end must close first, or read would never see
            // end of file and the child would wait forever.
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            close(gate[0]);
        }
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    };
    Child child = startProgram(program);
    close(child.fromChild);
    pid_ = child.pid;
    // Both sides, so that the group exists whichever runs first.
    if (ownGroup && pid_ > 0) setpgid(pid_, pid_);
}

Launch::~Launch() {
    if (status_ == kRunning && pid_ > 0) {
        kill(pid_, SIGKILL);
        awaitExit(pid_, std::chrono::seconds(10), describe());
    }
    std::filesystem::remove_all(directory_);
}

bool Launch::ended() {
    if (status_ == kRunning) {
        int status = 0;
        // waitpid returns 0 while the child runs; a death by signal becomes -1, which differs from
        // kRunning, and exit code 3 becomes 3.
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_ != kRunning;
}

int Launch::wait(std::chrono::milliseconds limit) {
    eventually([this] { return ended(); }, limit);
    return status_;
}

std::string Launch::out() const { return readFile(directory_ + "/out"); }
std::string Launch::err() const { return readFile(directory_ + "/err"); }

std::string Launch::describe() const {
    std::string line = "command:";
    for (const std::string &a : args_) line += " '" + a + "'";
    return line + "\nstatus " + std::to_string(status_) + "\nstdout:\n" + out() + "stderr:\n" + err();
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace sorvik::test
