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
    // A word at a time, folded whole: every slot call folds its name. No
    // byte past the terminator is read.
    FoldedName folded;
    folded.length = FoldedName::kNotAName;
    if (!name) return folded;
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    uint32_t length = 0;
    for (uint32_t w = 0; w < FoldedName::kWords; ++w) {
        uint64_t word = 0;
        for (uint32_t b = 0; b < 8; ++b, ++length) {
            const unsigned char c = bytes[length];
            if (c == '\0') {
                if (b != 0) folded.words[w] = foldWord(word);
                if (length > kMaxNameLength) return folded;
                folded.length = length;
                // The first word and the length tell most names of a process apart.
                folded.hash = length == 0 ? 0
                                          : static_cast<uint32_t>(((folded.words[0] ^ length) * 0x9e3779b97f4a7c15u) >> 32);
                return folded;
            }
            word |= static_cast<uint64_t>(c) << (8 * b);
        }
        folded.words[w] = foldWord(word);
    }
    return folded;
}

namespace {

// Up to eight bytes of `bytes` gathered into a word, the first lowest; no
// byte read past a zero one. `*ended` is set when one of them is zero.
uint64_t gather(const unsigned char *bytes, uint32_t count, bool *ended) {
    uint64_t word = 0;
    for (uint32_t b = 0; b < count; ++b) {
        const uint64_t c = bytes[b];
        if (c == 0) {
            *ended = true;
            return word;
        }
        word |= c << (8 * b);
    }
    return word;
}

// Whether `name` is the entry's name: its bytes gathered a word at a time,
// each word folded whole and compared with the entry's.
bool sameName(const RecentNames::Entry &entry, const char *name) {
    const uint32_t length = load(entry.length);
    if (length > kMaxNameLength) return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    uint32_t w = 0;
    for (; 8 * w + 8 <= length; ++w) {
        // A whole word of the name: a zero byte in it ends the name early,
        // and the bytes after it are never read.
        uint64_t word = 0;
        for (uint32_t b = 0; b < 8; ++b) {
            const uint64_t c = bytes[8 * w + b];
            word |= c << (8 * b);
            if (c == 0) return false;
        }
        if (foldWord(word) != load(entry.words[w])) return false;
    }
    bool ended = false;
    const uint32_t rest = length - 8 * w;
    if (rest > 0) {
        const uint64_t word = gather(bytes + 8 * w, rest, &ended);
        if (ended || foldWord(word) != load(entry.words[w])) return false;
    }
    return bytes[length] == '\0';
}

// The entry's record, when it was noted at `generation` for `name` and was
// not being written meanwhile.
bool recallFrom(const RecentNames::Entry &entry, const char *name, uint32_t generation, FoundRecord *found) {
    const uint32_t before = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(entry.sequence)).load(std::memory_order_acquire);
    if ((before & 1) != 0 || load(entry.generation) != generation || !sameName(entry, name)) return false;
    const FoundRecord recalled{load(entry.record), static_cast<int16_t>(load(entry.tally)),
                               static_cast<uint16_t>(load(entry.tag))};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (std::atomic_ref<uint32_t>(const_cast<uint32_t &>(entry.sequence)).load(std::memory_order_relaxed) != before)
        return false;
    *found = recalled;
    return true;
}

}  // namespace

bool recallRecord(RecentNames *names, const char *name, uint32_t generation, FoundRecord *found) {
    if (!name) return false;
    std::atomic_ref<uint32_t> last(names->last);
    const uint32_t tried = last.load(std::memory_order_relaxed) % RecentNames::kEntries;
    if (recallFrom(names->entries[tried], name, generation, found)) return true;
    const FoldedName folded = foldName(name);
    if (folded.length == FoldedName::kNotAName) return false;
    const uint32_t entry = folded.hash % RecentNames::kEntries;
    if (entry == tried || !recallFrom(names->entries[entry], name, generation, found)) return false;
    last.store(entry, std::memory_order_relaxed);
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
    for (uint32_t w = 0; w * 8 < name.length; ++w) store(entry.words[w], name.words[w]);
    sequence.store(before + 2, std::memory_order_release);
    store(names->last, static_cast<uint32_t>(&entry - names->entries));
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
