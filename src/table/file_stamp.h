// Telling whether the configuration file has changed since the table last
// read or wrote it. By its bytes, not by its identity: an edit in place that
// keeps the size and puts the modification time back (cp -p, touch -r,
// rsync -t) changes neither inode nor time, while a touch, or the same bytes
// copied and renamed over the file, change them and lose nobody's text when
// written over. The file is small (the table's 350 lines, or whatever was
// read at the load, at most kMaxConfigRead), so reading it again at a save
// costs little beside the write and flush that follow.
#ifndef SORVIK_TABLE_FILE_STAMP_H
#define SORVIK_TABLE_FILE_STAMP_H

#include <cstddef>

#include "table/attachment.h"

namespace sorvik {

// The stamp of a file holding `size` bytes of `data`: its length and a
// 64-bit hash of them, which an accidental edit matches one time in 2^64.
FileStamp stampOf(const char *data, size_t size);

// The stamp of no file at all.
inline FileStamp noFile() { return FileStamp{}; }

bool sameStamp(const FileStamp &a, const FileStamp &b);

}  // namespace sorvik

#endif
