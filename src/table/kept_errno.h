// The library answers through errno only where its header says so (the
// administration calls' results 2 and 3). Everything else it asks of the
// system leaves errno as the caller had it, so that a caller never reads a
// number left over from a /proc read or a lock as the reason for a result.
#ifndef SORVIK_TABLE_KEPT_ERRNO_H
#define SORVIK_TABLE_KEPT_ERRNO_H

#include <cerrno>

namespace sorvik {

// Restores errno at the end of its scope to what it held at the start.
class KeptErrno {
  public:
    KeptErrno() : saved_(errno) {}
    ~KeptErrno() { errno = saved_; }
    KeptErrno(const KeptErrno &) = delete;
    KeptErrno &operator=(const KeptErrno &) = delete;

  private:
    int saved_;
};

}  // namespace sorvik

#endif
