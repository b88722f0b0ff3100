// sorvikctl (or any tool) started in the background by a test, its output
// going to files the test reads while it runs and after it ends.
#ifndef SORVIK_TESTS_SUPPORT_TOOL_LAUNCH_H
#define SORVIK_TESTS_SUPPORT_TOOL_LAUNCH_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sorvik::test {

class Launch {
  public:
    // Starts `tool` with `args`, without the build's LD_LIBRARY_PATH and with
    // SIGINT and SIGQUIT at their defaults (a test started in the background
    // of a shell inherits them ignored). `gate`: a pipe; when given, the
    // child waits until its writing end closes before it starts the tool, so
    // that several can be let go at once. `ownGroup`: the tool leads a
    // process group of its own, as a job of a shell or a unit of a service
    // manager does.
    Launch(const std::string &tool, const std::vector<std::string> &args, const int *gate = nullptr,
           bool ownGroup = false);
    // Kills it with SIGKILL when it still runs.
    ~Launch();
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    pid_t pid() const { return pid_; }
    // Whether it has ended, without waiting.
    bool ended();
    // The exit status once it ends, within `limit`; kRunning when it does not.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
    std::string out() const;
    std::string err() const;
    // The command line, status and output, for a failure message.
    std::string describe() const;

    static constexpr int kRunning = -1000;

  private:
    std::vector<std::string> args_;
    std::string directory_;
    pid_t pid_ = -1;
    int status_ = kRunning;
};

// Waits until `done` holds, at most `limit`; false when it never did.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace sorvik::test

#endif
