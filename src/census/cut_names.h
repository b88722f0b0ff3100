// Which of the names that the kernel keeps cut at 15 characters a census
// must see whole. Seeing one whole reads the process's executable link and
// command line, which costs more than the rest of a walk together; a census
// that counts a few names needs only the processes that could bear them.
#ifndef SORVIK_CENSUS_CUT_NAMES_H
#define SORVIK_CENSUS_CUT_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "table/attachment.h"

namespace sorvik {

// The names a census counts, each kept as much of it as a cut name can
// show: its first 15 characters. Compared as the library compares names (A-Z
// folded). Fixed room for one name per record and nothing allocated, since a
// census runs in other people's processes, where memory may be short.
class CutNameKeys {
  public:
    static constexpr size_t kCut = platform::kKernelNameCut;

    CutNameKeys();
    // Adds a name that tasks are counted by. Names beyond kMaxKeys keys are
    // kept by making every cut name wanted.
    void add(std::string_view name);
    // Whether a process whose name the kernel cut to `cut` could have a task
    // name among those added. Its file name begins with `cut` and its task
    // name is that file name less its last extension, so the task name is
    // either 15 characters or more and begins with `cut`, or shorter and
    // followed in `cut` by its last '.', or `cut` itself.
    bool mayCount(std::string_view cut) const;
    // Whether counts of `name` made from a census filtered by these keys are
    // right: whether its key was added (or every cut name is wanted).
    bool covers(std::string_view name) const;

    static constexpr int32_t kMaxKeys = 4 * kMaxRecords;  // every name of every record (copy_names.h)

  private:
    static constexpr uint32_t kBuckets = 4096;  // a power of two, under half full
    static_assert(kBuckets > 2 * kMaxKeys, "the keys stay under half full");
    struct Key {
        uint8_t length;
        char text[kCut];
    };
    bool holds(std::string_view key) const;
    Key keys_[kMaxKeys];
    int32_t count_ = 0;
    bool everything_ = false;
    int16_t buckets_[kBuckets];
};

// The keys of a record's names (copy_names.h), and whether they were added.
void addCopyNames(CutNameKeys *keys, const ProStru &record);
bool coversCopyNames(const CutNameKeys &keys, const ProStru &record);
// The same for every record in use (what a recount of all of them and the
// controllable list count tasks by), and whether a table, perhaps changed
// since the keys were made from it, is still covered by them.
void addCopyNames(CutNameKeys *keys, const ProTable *table);
bool coversCopyNames(const CutNameKeys &keys, const ProTable *table);

}  // namespace sorvik

#endif
