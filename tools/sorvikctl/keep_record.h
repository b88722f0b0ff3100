// What every system's keep does first (keep_posix.cc, keep_win32.cc): finds
// the record it keeps and takes the lock by which one keep at a time acts
// for it.
#ifndef SORVIKCTL_KEEP_RECORD_H
#define SORVIKCTL_KEEP_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace sorvikctl {

// Finds the record of `name` into `record`, warns on stderr when the
// command's process would not count as one of its copies, and takes the
// keep lock of its base name. 0 once the lock is held; otherwise the
// status keep exits with, having said why.
int takeRecordToKeep(const std::string &name, const std::vector<std::string> &command, Record *record);

// What keep says when it reads the record's limits, `min` and `permit`: that
// the record is back when it had none (`hadRecord` false), that the limits
// changed from `oldMin` and `oldPermit`; empty when they stand.
std::string limitsNote(bool hadRecord, int32_t min, int32_t permit, int32_t oldMin, int32_t oldPermit);

}  // namespace sorvikctl

#endif
