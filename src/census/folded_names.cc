/*
 * Keeps an open-addressing hash index over the records in use. Names are hashed A-Z folded but
 * compared where they lie in each record's proName field. The constructor fills the index once
 * from the table, and find then probes it. Only record indices are stored, so table_ must stay the
 * table the index was built from.
 */
#include "census/folded_names.h"

#include "table/accessors.h"

namespace sorvik {

std::string_view baseNameView(const ProStru &record) {
    const char *base = recordBaseName(&record);
    // The length is what is left of the proName field after the baseName's start, so the view
    // never reaches past the field.
    return fieldView(base, sizeof record.proName - static_cast<size_t>(base - record.proName));
}

RecordNameIndex::RecordNameIndex(const ProTable *table) : table_(table) {
    for (int16_t &slot : slots_) slot = -1;
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i) {
        const std::string_view name = baseNameView(table->records[i]);
        // Linear probing: the mask wraps the start and each step within the 1024 slots. The loop
        // ends because fewer than half the slots are ever filled.
        for (uint32_t at = static_cast<uint32_t>(foldedHash(name)) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
            if (slots_[at] < 0) {
                slots_[at] = static_cast<int16_t>(i);
                break;
            }
            // A later record of the same name is found through the first.
            if (sameFolded(baseNameView(table->records[slots_[at]]), name)) break;
        }
    }
}

int32_t RecordNameIndex::find(std::string_view name) const {
    for (uint32_t at = static_cast<uint32_t>(foldedHash(name)) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
        // An empty slot ends the search. Insertion puts each name at the first empty slot on its
        // probe path and nothing is removed, so a name never lies beyond one.
        if (slots_[at] < 0) return -1;
        if (sameFolded(baseNameView(table_->records[slots_[at]]), name)) return slots_[at];
    }
}

}  // namespace sorvik
