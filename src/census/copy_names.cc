/*
 * Builds an index, from the locked table, that maps each name a record in use counts as a copy to
 * the records bearing it, in table order. Names are compared with A-Z folded. Buckets hold entry
 * numbers, with -1 for empty, and a collision moves to the next bucket, wrapping round by the
 * power-of-two mask. Only the first entry of a name sits in a bucket; later entries of the same
 * name hang off it through nextSame.
 */
#include "census/copy_names.h"

#include "table/accessors.h"
#include "table/names.h"

namespace sorvik {
std::string_view baseNameView(const ProStru &record) {
    const char *base = recordBaseName(&record);
    // The view's length is whatever of the proName field lies past the base name's start, so it
    // never reads beyond the field.
    return fieldView(base, sizeof record.proName - static_cast<size_t>(base - record.proName));
}

CopyNames copyNamesOf(const ProStru &record) { return copyNamesOf(fieldView(record.proName, sizeof record.proName)); }

CopyNameIndex::CopyNameIndex(const ProTable *table) {
    for (int16_t &bucket : buckets_) bucket = -1;
    const int32_t records = recordsInUse(table);
    for (int32_t r = 0; r < records; ++r) {
        const CopyNames names = copyNamesOf(table->records[r]);
        for (int n = 0; n < names.count; ++n) {
            const std::string_view name = names.names[n];
            Entry &entry = entries_[count_];
            entry = Entry{name, static_cast<int16_t>(r), -1};
            // This probe always ends, because the buckets stay under half full.
            for (uint32_t at = static_cast<uint32_t>(foldedHash(name)) & (kBuckets - 1);;
                 at = (at + 1) & (kBuckets - 1)) {
                const int16_t held = buckets_[at];
                if (held < 0) {
                    buckets_[at] = static_cast<int16_t>(count_);
                    break;
                }
                // A different name in this bucket means the probe moves on to the next one.
                if (!sameFolded(entries_[held].name, name)) continue;
                // A later record of the name goes to the end of its chain.
                int16_t last = held;
                while (entries_[last].nextSame >= 0) last = entries_[last].nextSame;
                // Appending at the chain's end is what lets forEachRecord report records in table
                // order.
                entries_[last].nextSame = static_cast<int16_t>(count_);
                break;
            }
            ++count_;
        }
    }
}

int16_t CopyNameIndex::entryOf(std::string_view name) const {
    for (uint32_t at = static_cast<uint32_t>(foldedHash(name)) & (kBuckets - 1);; at = (at + 1) & (kBuckets - 1)) {
        const int16_t held = buckets_[at];
        // An empty bucket ends the probe, so a name that no record counts gives -1.
        if (held < 0) return -1;
        if (sameFolded(entries_[held].name, name)) return held;
    }
}

}  // namespace sorvik
