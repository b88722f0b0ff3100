// Windows has no task iterator to install: the library takes every count
// from the system's own process list (Toolhelp), which shows every process
// of the machine to every user.
#include <cstdio>
#include <string>

#include "commands.h"

namespace sorvikctl {

int census(const std::string &action) {
    if (action == "status") {
        std::printf("no task iterator on Windows: processes are counted from the system's process list\n");
        return kNo;
    }
    std::fprintf(stderr, "sorvikctl census %s: Windows has no task iterator; the library counts processes from the "
                 "system's process list, which needs nothing installed\n", action.c_str());
    return kNo;
}

}  // namespace sorvikctl
