#include "table/name_index.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>

#include "table/accessors.h"
#include "table/names.h"
#include "table/table.h"

namespace sorvik {
namespace {

std::string_view wholeName(const ProStru &record) { return fieldView(record.proName, sizeof record.proName); }

std::string_view baseNameOf(const ProStru &record) {
    const char *base = recordBaseName(&record);
    return fieldView(base, sizeof record.proName - static_cast<size_t>(base - record.proName));
}

bool isExposed(const NameIndex &index, int32_t record) {
    return (index.exposed[record / 32] >> (record % 32)) & 1u;
}

uint32_t firstSlot(std::string_view name) {
    return static_cast<uint32_t>(foldedHash(name)) & (NameIndex::kSlots - 1);
}
uint32_t nextSlot(uint32_t at) { return (at + 1) & (NameIndex::kSlots - 1); }

std::atomic_ref<uint32_t> builtFlag(NameIndex *index) { return std::atomic_ref<uint32_t>(index->built); }

// Whether the index may answer for `table`: finished, and built for the
// number of records the table now has.
bool usable(const NameIndex *index, const ProTable *table) {
    return index && std::atomic_ref<uint32_t>(const_cast<NameIndex *>(index)->built).load(std::memory_order_acquire) &&
           index->records == recordsInUse(table);
}

// The first exposed record in [from, to) whose name, read now, is `name`.
template <typename Named>
int32_t firstExposed(const NameIndex &index, const ProTable *table, int32_t from, int32_t to, Named named) {
    if (index.exposedCount == 0) return -1;
    for (int32_t word = from / 32; word * 32 < to; ++word) {
        uint32_t bits = index.exposed[word];
        if (word == from / 32) bits &= ~0u << (from % 32);
        while (bits) {
            const int32_t record = word * 32 + std::countr_zero(bits);
            if (record >= to) return -1;
            if (named(table->records[record])) return record;
            bits &= bits - 1;
        }
    }
    return -1;
}

}  // namespace

void rebuildNameIndex(NameIndex *index, const ProTable *table) {
    builtFlag(index).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int16_t &slot : index->byBaseName) slot = -1;
    for (int16_t &slot : index->byWholeName) slot = -1;
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i) {
        index->nextSame[i] = -1;
        if (isExposed(*index, i)) continue;
        const ProStru &record = table->records[i];
        const std::string_view base = baseNameOf(record);
        for (uint32_t at = firstSlot(base);; at = nextSlot(at)) {
            const int16_t held = index->byBaseName[at];
            if (held < 0) {
                index->byBaseName[at] = static_cast<int16_t>(i);
                break;
            }
            if (!sameFolded(baseNameOf(table->records[held]), base)) continue;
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
            if (sameFolded(wholeName(table->records[held]), whole)) break;
        }
    }
    index->records = records;
    builtFlag(index).store(1, std::memory_order_release);
}

void exposeRecord(NameIndex *index, const ProTable *table, int32_t record) {
    if (isExposed(*index, record)) return;
    builtFlag(index).store(0, std::memory_order_relaxed);
    index->exposed[record / 32] |= 1u << (record % 32);
    ++index->exposedCount;
    rebuildNameIndex(index, table);
}

int32_t indexedByBaseName(const NameIndex *index, const ProTable *table, const char *name, int32_t from) {
    if (!usable(index, table)) return findByBaseName(table, name, from);
    // As the walk: a name with a backslash is no baseName, and a name
    // longer than a field is none either.
    if (!name) return -1;
    size_t length = 0;
    for (; name[length] != '\0'; ++length)
        if (name[length] == '\\' || length == sizeof(ProStru::proName)) return -1;
    const std::string_view wanted(name, length);
    if (from < 0) from = 0;
    int32_t found = -1;
    for (uint32_t at = firstSlot(wanted);; at = nextSlot(at)) {
        const int16_t held = index->byBaseName[at];
        if (held < 0) break;
        if (!sameFolded(baseNameOf(table->records[held]), wanted)) continue;
        found = held;
        while (found >= 0 && found < from) found = index->nextSame[found];
        break;
    }
    const int32_t exposed = firstExposed(*index, table, from, found < 0 ? index->records : found,
                                         [wanted](const ProStru &record) { return sameFolded(baseNameOf(record), wanted); });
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
        if (sameFolded(wholeName(table->records[held]), wanted)) {
            found = held;
            break;
        }
    }
    const int32_t exposed = firstExposed(*index, table, 0, found < 0 ? index->records : found,
                                         [wanted](const ProStru &record) { return sameFolded(wholeName(record), wanted); });
    return exposed >= 0 ? exposed : found;
}

}  // namespace sorvik
