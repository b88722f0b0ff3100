/*
 * Deletes a region's file and its ".lock" companion in the run directory; unlink's results are not
 * checked.
 */
#include "support/scratch.h"

#include <unistd.h>

namespace sorvik::test {

void removeRegion(const std::string &runDirectory, const std::string &name) {
    unlink((runDirectory + "/" + name).c_str());
    unlink((runDirectory + "/" + name + ".lock").c_str());
}

}  // namespace sorvik::test
