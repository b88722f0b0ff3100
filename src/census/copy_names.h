// Finding the records that count a running process as their copy, by the
// names table/names.h gives each record: every count, the controllable list
// and the snapshot's filter of cut names go by these, so that every census
// counts a record by one rule.
#ifndef SORVIK_CENSUS_COPY_NAMES_H
#define SORVIK_CENSUS_COPY_NAMES_H

#include <cstdint>
#include <string_view>

#include "table/names.h"
#include "table/attachment.h"

namespace sorvik {

// A record's names (table/names.h), as they lie in its field.
CopyNames copyNamesOf(const ProStru &record);

// The baseName of a record as it lies in its field.
std::string_view baseNameView(const ProStru &record);

// Finds, in one hash probe, the records in use that count a task name as
// theirs, in the table's order. Built from the locked table, it is valid
// while the lock is held. It lives on the stack and allocates nothing: a
// count runs in other people's processes, where memory may be short enough
// that an allocation through C++ ends the process instead of failing.
class CopyNameIndex {
  public:
    explicit CopyNameIndex(const ProTable *table);
    // Calls `found(record)` for every record that counts `taskName`, in the
    // table's order, each once; the number of them.
    template <typename Found>
    int32_t forEachRecord(std::string_view taskName, Found found) const {
        const int16_t first = entryOf(taskName);
        int32_t records = 0;
        for (int16_t e = first; e >= 0; e = entries_[e].nextSame) {
            found(static_cast<int32_t>(entries_[e].record));
            ++records;
        }
        return records;
    }
    bool countsAny(std::string_view taskName) const { return entryOf(taskName) >= 0; }

  private:
    static constexpr int32_t kEntries = 4 * kMaxRecords;
    static constexpr uint32_t kBuckets = 4096;  // a power of two, under half full
    static_assert(kBuckets > 2 * kEntries, "the index stays under half full");
    struct Entry {
        std::string_view name;
        int16_t record;
        int16_t nextSame;  // the next entry of the same name, in the table's order; -1 at the end
    };
    int16_t entryOf(std::string_view name) const;
    Entry entries_[kEntries];
    int32_t count_ = 0;
    int16_t buckets_[kBuckets];
};

}  // namespace sorvik

#endif
