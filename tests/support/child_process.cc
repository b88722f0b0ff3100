/*
 * Runs a child to its end under one time bound: it writes and closes the child's input, reads its
 * output, then waits with whatever time reading left.
 */
#include "support/child_process.h"

namespace sorvik::test {

std::string runStarted(Child child, int *status, std::chrono::milliseconds limit, const std::string &input) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (child.pid < 0) {
        if (status) *status = -1;
        return "<not started>";
    }
    if (!input.empty()) writeInput(child, input);
    // The input is closed even when nothing was written, so a child reading to end of file can
    // finish.
    closeInput(&child);
    const std::string output = readAll(child, limit);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so a child still running once the reading used up the limit is killed and
    // collected.
    const int result = waitChild(&child, left.count() > 0 ? left : std::chrono::milliseconds(1));
    if (status) *status = result;
    return output;
}

std::string runProgram(const std::vector<std::string> &argv, int *status, std::chrono::milliseconds limit,
                       const std::string &input) {
    return runStarted(startChild(argv), status, limit, input);
}

}  // namespace sorvik::test
