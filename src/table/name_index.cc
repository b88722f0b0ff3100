/*
 * Builds and queries a case-folded hash index of record names over the shared table, and keeps it
 * in step with the bitmap of exposed places. rebuildNameIndex clears the built flag and recounts
 * exposures. It then inserts every unexposed record into two linear-probe tables, one by baseName
 * chaining same-named records through nextSame and one by whole name, and sets built last with
 * release order. exposeRecord and endLapsedExposures change the exposed bits and then rebuild.
 * Both lookups fall back to the table walk unless the index matches the current record count, and
 * otherwise merge the indexed hit with a scan of exposed records below it.
 */
#include "table/name_index.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>

#include "table/accessors.h"
#include "table/names.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

// Stops at the field's first terminator or at its full width, so an unterminated field still
// yields a bounded view.
std::string_view wholeName(const ProStru &record) { return fieldView(record.proName, sizeof record.proName); }

std::string_view baseNameOf(const ProStru &record) {
    const char *base = recordBaseName(&record);
    // The width left after the base's offset keeps the view inside proName even when no terminator
    // follows the base.
    return fieldView(base, sizeof record.proName - static_cast<size_t>(base - record.proName));
}

bool isExposed(const NameIndex &index, int32_t record) {
    // Bit record % 32 of word record / 32; for example, record 37 is bit 5 of word 1.
    return (index.exposed[record / 32] >> (record % 32)) & 1u;
}

// The index's own hash of a folded name, eight bytes a step: every call
// keyed by a name computes it, so it costs a multiplication per word rather
// than one per byte.
uint32_t firstSlot(std::string_view name) {
    // Seeding with the length keeps apart names whose zero-padded tail words would otherwise mix
    // the same.
    uint64_t hash = name.size() * 0x9e3779b97f4a7c15u;
    size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        // Each word is folded before it is mixed, so names that sameFolded takes as equal land in
        // the same slot.
        hash = (hash ^ foldWord(word)) * 0xff51afd7ed558ccdu;
    }
    // The last one to seven bytes go into a zero-padded word, lowest byte first.
    if (at < name.size()) {
        uint64_t word = 0;
        for (size_t i = at; i < name.size(); ++i)
            word |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * (i - at));
        hash = (hash ^ foldWord(word)) * 0xff51afd7ed558ccdu;
    }
    hash ^= hash >> 32;
    // The high half is folded into the low half before masking; the mask works because kBuckets is
    // a power of two.
    return static_cast<uint32_t>(hash) & (NameIndex::kBuckets - 1);
}

// An indexed record's baseName and whole name, as the index recorded them.
std::string_view indexedBaseName(const NameIndex &index, const ProTable *table, int32_t record) {
    // Uses the offset and length stored at build time instead of rescanning the field, which holds
    // because an indexed record is unexposed and so unchanged since the build.
    return {table->records[record].proName + index.baseStart[record], index.baseLength[record]};
}
std::string_view indexedWholeName(const NameIndex &index, const ProTable *table, int32_t record) {
    return {table->records[record].proName, index.wholeLength[record]};
}
// Wraps from the last bucket to bucket 0, so a probe can continue past the end of the table.
uint32_t nextSlot(uint32_t at) { return (at + 1) & (NameIndex::kBuckets - 1); }

std::atomic_ref<uint32_t> builtFlag(NameIndex *index) { return std::atomic_ref<uint32_t>(index->built); }

// Whether the index may answer for `table`: finished, and built for the
// number of records the table now has.
bool usable(const NameIndex *index, const ProTable *table) {
    // The acquire load pairs with the release store that ends rebuildNameIndex, so a set flag
    // means every bucket write is visible; a count mismatch means records came or went since the
    // build.
    return index && std::atomic_ref<uint32_t>(const_cast<NameIndex *>(index)->built).load(std::memory_order_acquire) &&
           index->records == recordsInUse(table);
}

// The first exposed record in [from, to) whose name, read now, is `name`.
template <typename Named>
int32_t firstExposed(const NameIndex &index, const ProTable *table, int32_t from, int32_t to, Named named) {
    // With no exposures, the bitmap scan is skipped entirely.
    if (std::atomic_ref<int32_t>(const_cast<int32_t &>(index.exposedCount)).load(std::memory_order_relaxed) == 0)
        return -1;
    for (int32_t word = from / 32; word * 32 < to; ++word) {
        uint32_t bits = index.exposed[word];
        // In the first word, bits below `from` are masked off; for example, from 35 clears bits 0
        // to 2 of word 1.
        if (word == from / 32) bits &= ~0u << (from % 32);
        while (bits) {
            const int32_t record = word * 32 + std::countr_zero(bits);
            // Set bits come out in ascending order, so the first one at or past `to` ends the
            // whole scan.
            if (record >= to) return -1;
            if (named(table->records[record])) return record;
            // Clears the lowest set bit, which moves on to the next exposed record in the word.
            bits &= bits - 1;
        }
    }
    return -1;
}

}  // namespace

void rebuildNameIndex(NameIndex *index, const ProTable *table) {
    // The flag is cleared and fenced before any bucket changes, so a builder that dies midway
    // leaves the index marked unusable.
    builtFlag(index).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Counted afresh each time, so that a builder that died between marking
    // a place and counting it leaves no exposure uncounted.
    int32_t exposedCount = 0;
    for (uint32_t word : index->exposed) exposedCount += std::popcount(word);
    // Read by slot calls without the lock (record_lookup.h, anyExposed).
    std::atomic_ref<int32_t>(index->exposedCount).store(exposedCount, std::memory_order_release);
    // Every bucket is emptied before refilling; stale record numbers from the last build must not
    // survive.
    for (int16_t &bucket : index->byBaseName) bucket = -1;
    for (int16_t &bucket : index->byWholeName) bucket = -1;
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i) {
        // Reset even for exposed records, so no chain can lead to one.
        index->nextSame[i] = -1;
        // Exposed records stay out of both tables; lookups read their names live instead.
        if (isExposed(*index, i)) continue;
        const ProStru &record = table->records[i];
        const std::string_view base = baseNameOf(record);
        index->baseStart[i] = static_cast<uint8_t>(base.data() - record.proName);
        index->baseLength[i] = static_cast<uint8_t>(base.size());
        index->wholeLength[i] = static_cast<uint8_t>(wholeName(record).size());
        // Linear probe: an empty bucket takes the record as the first of its baseName, and a
        // bucket holding the same folded name appends the record to that chain. Since records go
        // in ascending order and are appended at the end, each chain is sorted by record index.
        for (uint32_t at = firstSlot(base);; at = nextSlot(at)) {
            const int16_t held = index->byBaseName[at];
            if (held < 0) {
                index->byBaseName[at] = static_cast<int16_t>(i);
                break;
            }
            // A different name in this bucket means a collision, so probing moves to the next
            // slot.
            if (!sameFolded(indexedBaseName(*index, table, held), base)) continue;
            // A later record of the name goes to the end of its chain.
            int16_t last = held;
            while (index->nextSame[last] >= 0) last = index->nextSame[last];
            index->nextSame[last] = static_cast<int16_t>(i);
            break;
        }
        const std::string_view whole = wholeName(record);
        for (uint32_t at = firstSlot(whole);; at = nextSlot(at)) {
            const int16_t held = index->byWholeName[at];
            if (held < 0) {
                index->byWholeName[at] = static_cast<int16_t>(i);
                break;
            }
            // A whole name already present keeps its earlier record; a later duplicate is dropped,
            // since a lookup wants only the first.
            if (sameFolded(indexedWholeName(*index, table, held), whole)) break;
        }
    }
    // The record count is written before the release store of built, so a reader that sees built
    // also sees the count.
    index->records = records;
    builtFlag(index).store(1, std::memory_order_release);
}

bool exposeRecord(NameIndex *index, const ProTable *table, int32_t record, bool forGood) {
    const uint32_t bit = 1u << (record % 32);
    // The for-good bit is set even when the place is already exposed, so a later handout that
    // cannot be tracked still makes it permanent.
    if (forGood) index->exposedForGood[record / 32] |= bit;
    // Already exposed: the index already leaves this record out, so no rebuild is needed.
    if (isExposed(*index, record)) return false;
    builtFlag(index).store(0, std::memory_order_relaxed);
    index->exposed[record / 32] |= bit;
    // The rebuild recounts exposedCount and omits this record from both tables.
    rebuildNameIndex(index, table);
    return true;
}

bool endLapsedExposures(NameIndex *index, const ProTable *table, const uint32_t *stillHeld) {
    constexpr int32_t kWords = (SORVIK_MAX_RECORDS + 31) / 32;
    uint32_t kept[kWords];
    bool lapsed = false;
    for (int32_t word = 0; word < kWords; ++word) {
        // A place stays exposed if a process still holds it or it is exposed for good. For
        // example, exposed 0b1010, stillHeld 0b0010 and forGood 0 keep 0b0010, which ends the
        // exposure of place 3.
        kept[word] = index->exposed[word] & (stillHeld[word] | index->exposedForGood[word]);
        lapsed = lapsed || kept[word] != index->exposed[word];
    }
    // Nothing lapsed, so the index is left untouched and no rebuild happens.
    if (!lapsed) return false;
    // Unusable while the exposures and the index disagree.
    builtFlag(index).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::memcpy(index->exposed, kept, sizeof kept);
    rebuildNameIndex(index, table);
    return true;
}

int32_t indexedByBaseName(const NameIndex *index, const ProTable *table, const char *name, int32_t from) {
    // An unbuilt or stale index, or a null one, defers to the table walk.
    if (!usable(index, table)) return findByBaseName(table, name, from);
    const std::optional<std::string_view> wanted = asBaseName(name);
    // A name that asBaseName rejects matches nothing.
    if (!wanted) return -1;
    if (from < 0) from = 0;
    int32_t found = -1;
    for (uint32_t at = firstSlot(*wanted);; at = nextSlot(at)) {
        const int16_t held = index->byBaseName[at];
        if (held < 0) break;
        if (!sameFolded(indexedBaseName(*index, table, held), *wanted)) continue;
        found = held;
        while (found >= 0 && found < from) found = index->nextSame[found];
        break;
    }
    // Only an exposed record before the indexed hit can beat it, so the scan stops there, or at
    // the record count when nothing was indexed.
    const int32_t exposed = firstExposed(*index, table, from, found < 0 ? index->records : found,
                                         [wanted](const ProStru &record) { return baseNameIs(record, *wanted); });
    // An exposed match lies before any indexed one, so it takes precedence.
    return exposed >= 0 ? exposed : found;
}

int32_t indexedByWholeName(const NameIndex *index, const ProTable *table, const char *name) {
    if (!usable(index, table)) return findByWholeName(table, name);
    if (!name) return -1;
    const std::string_view wanted(name);
    int32_t found = -1;
    for (uint32_t at = firstSlot(wanted);; at = nextSlot(at)) {
        const int16_t held = index->byWholeName[at];
        if (held < 0) break;
        if (sameFolded(indexedWholeName(*index, table, held), wanted)) {
            found = held;
            break;
        }
    }
    // The whole-name lookup has no start position, so exposed records are scanned from record 0.
    const int32_t exposed = firstExposed(*index, table, 0, found < 0 ? index->records : found,
                                         [wanted](const ProStru &record) { return wholeNameIs(record, wanted); });
    return exposed >= 0 ? exposed : found;
}

}  // namespace sorvik
