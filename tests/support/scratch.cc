#include "support/scratch.h"

#include <pthread.h>
#include <unistd.h>

#include "platform/posix/forked_child.h"

namespace sorvik::test {
namespace {

// The test programs link the library's sources directly, without the
// shared object's loader entry, which registers the platform's part of a
// forked child; they register it themselves, as the entry does, so that
// the children they fork are set right as a user's are.
const int gForkHandlerRegistered = pthread_atfork(nullptr, nullptr, platform::platformForkedChild);

}  // namespace

void removeRegion(const std::string &runDirectory, const std::string &name) {
    unlink((runDirectory + "/" + name).c_str());
    unlink((runDirectory + "/" + name + ".lock").c_str());
}

}  // namespace sorvik::test
