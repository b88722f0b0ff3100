#include "table/recent_names.h"

#include <atomic>

namespace sorvik {
namespace {

template <typename T>
T load(const T &field) {
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}
template <typename T>
void store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

RecentNames::Entry &entryFor(RecentNames *names, const FoldedName &name) {
    return names->entries[name.hash % RecentNames::kEntries];
}

}  // namespace

FoldedName foldName(const char *name) {
    FoldedName folded{};
    folded.length = FoldedName::kNotAName;
    if (!name) return folded;
    uint32_t length = 0;
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (; name[length] != '\0'; ++length) {
        if (length == kMaxNameLength) return folded;
        const unsigned char c = foldCase(static_cast<unsigned char>(name[length]));
        folded.words[length / 8] |= static_cast<uint64_t>(c) << (8 * (length % 8));
        hash = (hash ^ c) * 1099511628211u;
    }
    folded.length = length;
    folded.hash = static_cast<uint32_t>(hash ^ (hash >> 32));
    return folded;
}

bool recallRecord(const RecentNames *names, const FoldedName &name, uint32_t generation, FoundRecord *found) {
    if (name.length == FoldedName::kNotAName) return false;
    const RecentNames::Entry &entry = names->entries[name.hash % RecentNames::kEntries];
    const uint32_t before = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(entry.sequence)).load(std::memory_order_acquire);
    if ((before & 1) != 0 || load(entry.generation) != generation || load(entry.length) != name.length) return false;
    for (uint32_t w = 0; w * 8 < name.length; ++w)
        if (load(entry.words[w]) != name.words[w]) return false;
    const FoundRecord recalled{load(entry.record), static_cast<int16_t>(load(entry.tally)),
                               static_cast<uint16_t>(load(entry.tag))};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(entry.sequence)).load(std::memory_order_relaxed) != before)
        return false;
    *found = recalled;
    return true;
}

void noteRecord(RecentNames *names, const FoldedName &name, uint32_t generation, const FoundRecord &found) {
    if (name.length == FoldedName::kNotAName) return;
    RecentNames::Entry &entry = entryFor(names, name);
    std::atomic_ref<uint32_t> sequence(entry.sequence);
    const uint32_t before = sequence.load(std::memory_order_relaxed);
    sequence.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store(entry.generation, generation);
    store(entry.length, name.length);
    store(entry.record, found.record);
    store(entry.tally, static_cast<int32_t>(found.tally));
    store(entry.tag, static_cast<uint32_t>(found.tag));
    for (uint32_t w = 0; w < FoldedName::kWords; ++w) store(entry.words[w], name.words[w]);
    sequence.store(before + 2, std::memory_order_release);
}

void forgetRecords(RecentNames *names) {
    for (RecentNames::Entry &entry : names->entries) {
        std::atomic_ref<uint32_t> sequence(entry.sequence);
        const uint32_t before = sequence.load(std::memory_order_relaxed);
        sequence.store(before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        store(entry.length, 0u);
        store(entry.generation, 0u);
        sequence.store(before + 2, std::memory_order_release);
    }
}

}  // namespace sorvik
