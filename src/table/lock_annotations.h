// What the compiler checks of the table lock. Every function whose contract
// says it runs under the table lock is marked SORVIK_REQUIRES(kTableLock),
// and TableLock acquires it for its scope; Clang's thread-safety analysis
// (-Wthread-safety, a lane of the test command) then refuses a call made
// without it. Other compilers see nothing.
//
// The lock is one per region and is held by a process, not by a C++ object
// that the analysis could follow, so it stands for it as one capability:
// what is checked is that a function that needs the lock is reached only
// from a scope that took it, or from one that says it holds it otherwise
// (the attach that builds the region alone, the repair that the taking of
// the lock runs).
#ifndef SORVIK_TABLE_LOCK_ANNOTATIONS_H
#define SORVIK_TABLE_LOCK_ANNOTATIONS_H

#if defined(__clang__)
#define SORVIK_LOCK_ATTRIBUTE(x) __attribute__((x))
#else
#define SORVIK_LOCK_ATTRIBUTE(x)
#endif

#define SORVIK_CAPABILITY(name) SORVIK_LOCK_ATTRIBUTE(capability(name))
#define SORVIK_SCOPED_CAPABILITY SORVIK_LOCK_ATTRIBUTE(scoped_lockable)
#define SORVIK_REQUIRES(...) SORVIK_LOCK_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define SORVIK_EXCLUDES(...) SORVIK_LOCK_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define SORVIK_ACQUIRE(...) SORVIK_LOCK_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define SORVIK_RELEASE(...) SORVIK_LOCK_ATTRIBUTE(release_capability(__VA_ARGS__))
#define SORVIK_ASSERT_CAPABILITY(x) SORVIK_LOCK_ATTRIBUTE(assert_capability(x))

namespace sorvik {

struct SORVIK_CAPABILITY("the table lock") TableLockCapability {};

// The table lock of the region this process uses, as the analysis knows it.
extern TableLockCapability kTableLock;

// Says to the analysis that the caller holds the table lock without a
// TableLock in scope: the attach that builds the region before anyone else
// can reach it, and the repair that the lock's taking runs for a dead
// holder. Does nothing at run time.
inline void holdsTableLock() SORVIK_ASSERT_CAPABILITY(kTableLock) {}

}  // namespace sorvik

#endif
