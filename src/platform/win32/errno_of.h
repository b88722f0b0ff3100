// Windows' error numbers as the errno values every error at the platform's
// seam is told in.
#ifndef SORVIK_PLATFORM_WIN32_ERRNO_OF_H
#define SORVIK_PLATFORM_WIN32_ERRNO_OF_H

#include <windows.h>

namespace sorvik::platform {

// The errno value that stands for `error`, as the C runtime maps the
// numbers of its own file calls; EINVAL for any number it has none for.
int errnoOf(DWORD error);

}  // namespace sorvik::platform

#endif
