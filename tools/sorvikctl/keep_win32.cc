#include <cstdio>

#include "commands.h"

namespace sorvikctl {

int keepRunning(const std::string &, const KeepOptions &, const std::vector<std::string> &) {
    std::fprintf(stderr, "sorvikctl keep: not available on this system\n");
    return kRunFailed;
}

}  // namespace sorvikctl
