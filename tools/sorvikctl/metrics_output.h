// Where metrics --output writes: the file at a path replaced whole.
#ifndef SORVIKCTL_METRICS_OUTPUT_H
#define SORVIKCTL_METRICS_OUTPUT_H

#include <string>

namespace sorvikctl {

// Replaces `path` with `text` whole: a reader sees the old file or the new
// one, never a part. The temporary lies beside the target under a name the
// textfile collector passes over (it reads *.prom only). False, with errno
// set, when it could not; the file is then left as it was.
bool replaceWhole(const std::string &path, const std::string &text);

}  // namespace sorvikctl

#endif
