// Toolhelp shows every process of the machine to every caller.
#include "platform/platform.h"

namespace sorvik::platform {

ProcessView processView() { return ProcessView{}; }

}  // namespace sorvik::platform
