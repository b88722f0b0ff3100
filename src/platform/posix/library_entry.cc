// The shared object's load and unload entry: the dynamic loader runs these
// once per process, as a Windows loader runs DllMain's process attach and
// detach. A fork makes a process the loader never sees, so the child is
// told apart here too.
#include "platform/platform.h"
#include "platform/posix/forked_child.h"

#include <pthread.h>

namespace {

// The one fork handler of the library. The platform's part comes first:
// the library above is built on it, and may take the lock or name the
// attachment in its part, which must then be the child's own thread and
// sharer slots rather than the parent's.
void sorvikForked() {
    sorvik::platform::platformForkedChild();
    sorvik::onProcessForked();
}

__attribute__((constructor)) void sorvikLoaded() {
    // Registered from this object, the handler goes when it is unloaded.
    pthread_atfork(sorvik::platform::platformBeforeFork, sorvik::platform::platformAfterForkInParent, sorvikForked);
    sorvik::onProcessAttach();
}

// The same destructor runs at dlclose and at exit, which cannot be told
// apart here.
__attribute__((destructor)) void sorvikUnloaded() { sorvik::onProcessDetach(false); }

}  // namespace
