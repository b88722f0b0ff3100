/*
 * Keeps the first kCut characters of each name a census counts, in a fixed array indexed by a
 * folded hash with the same probing as the copy-name index. Repeated keys are stored once. Once
 * kMaxKeys distinct keys are held, a flag makes every cut name wanted and every name covered.
 * mayCount filters processes during the walk, and covers later checks a possibly changed table
 * against the keys.
 */
#include "census/cut_names.h"

#include "census/copy_names.h"
#include "table/accessors.h"
#include "table/names.h"

namespace sorvik {
namespace {

// A 20-character name keys by its first 15 characters, and a shorter name keys whole.
std::string_view keyOf(std::string_view name) { return name.substr(0, CutNameKeys::kCut); }

}  // namespace

CutNameKeys::CutNameKeys() {
    for (int16_t &bucket : buckets_) bucket = -1;
}

bool CutNameKeys::holds(std::string_view key) const {
    for (uint32_t at = static_cast<uint32_t>(foldedHash(key)) & (kBuckets - 1);; at = (at + 1) & (kBuckets - 1)) {
        if (buckets_[at] < 0) return false;
        const Key &held = keys_[buckets_[at]];
        if (sameFolded({held.text, held.length}, key)) return true;
    }
}

void CutNameKeys::add(std::string_view name) {
    const std::string_view key = keyOf(name);
    // Once the flag is set, nothing more is stored.
    if (everything_ || holds(key)) return;
    if (count_ == kMaxKeys) {
        everything_ = true;
        return;
    }
    Key &kept = keys_[count_];
    // The key is at most kCut characters long, so its length fits the byte and the text fits the
    // field.
    kept.length = static_cast<uint8_t>(key.size());
    key.copy(kept.text, key.size());
    uint32_t at = static_cast<uint32_t>(foldedHash(key)) & (kBuckets - 1);
    while (buckets_[at] >= 0) at = (at + 1) & (kBuckets - 1);
    buckets_[at] = static_cast<int16_t>(count_++);
}

bool CutNameKeys::mayCount(std::string_view cut) const {
    if (everything_) return true;
    if (count_ == 0) return false;
    const std::string_view shown = keyOf(cut);
    if (holds(shown)) return true;
    // Only the last '.' can begin the last extension, and a leading '.' is
    // none, so a task name is never empty.
    const size_t dot = shown.rfind('.');
    // For example, a cut of "tool.bin" is not held itself, but "tool" before its last '.' may be.
    // A cut of ".rc" has its dot at 0 and is not tried.
    return dot != std::string_view::npos && dot > 0 && holds(shown.substr(0, dot));
}

// No extension is stripped here, because `name` is already a task name.
bool CutNameKeys::covers(std::string_view name) const { return everything_ || holds(keyOf(name)); }

void addCopyNames(CutNameKeys *keys, const ProStru &record) {
    const CopyNames names = copyNamesOf(record);
    for (int n = 0; n < names.count; ++n) keys->add(names.names[n]);
}

bool coversCopyNames(const CutNameKeys &keys, const ProStru &record) {
    const CopyNames names = copyNamesOf(record);
    for (int n = 0; n < names.count; ++n)
        if (!keys.covers(names.names[n])) return false;
    return true;
}

void addCopyNames(CutNameKeys *keys, const ProTable *table) {
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i) addCopyNames(keys, table->records[i]);
}

bool coversCopyNames(const CutNameKeys &keys, const ProTable *table) {
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i)
        if (!coversCopyNames(keys, table->records[i])) return false;
    return true;
}

}  // namespace sorvik
