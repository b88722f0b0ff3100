// An object in the C library's memory, for what is too large for the stack
// of a thread in someone else's program. An allocation through C++ would
// end the process where memory is short; this one only fails, and the
// caller then does without.
#ifndef SORVIK_TABLE_SCRATCH_H
#define SORVIK_TABLE_SCRATCH_H

#include <cstdlib>
#include <new>
#include <utility>

namespace sorvik {

template <typename T>
class Scratch {
  public:
    template <typename... Args>
    explicit Scratch(Args &&...args) {
        if (void *memory = std::malloc(sizeof(T))) object_ = new (memory) T(std::forward<Args>(args)...);
    }
    ~Scratch() {
        if (object_) {
            object_->~T();
            std::free(object_);
        }
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    // Null when no memory could be had.
    T *get() const { return object_; }

  private:
    T *object_ = nullptr;
};

}  // namespace sorvik

#endif
