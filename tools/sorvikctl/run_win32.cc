#include <cstdio>

#include "commands.h"

namespace sorvikctl {

int runCommand(const std::string &, const RunWait &, int, int, const std::vector<std::string> &) {
    std::fprintf(stderr, "sorvikctl run: not available on this system\n");
    return kRunFailed;
}

}  // namespace sorvikctl
