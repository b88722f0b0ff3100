#include "table/file_stamp.h"

#include <cstdint>
#include <cstring>

namespace sorvik {

// MurmurHash64A (Austin Appleby's, in the public domain): eight bytes a step,
// each mixed in whole, so that a change of any byte moves every bit of the
// result.
FileStamp stampOf(const char *data, size_t size) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995u;
    constexpr int r = 47;
    uint64_t h = 0x5351a7e5u ^ (size * m);
    size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        uint64_t k;
        std::memcpy(&k, data + at, sizeof k);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    if (at < size) {
        for (size_t i = 0; at + i < size; ++i) h ^= static_cast<uint64_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    FileStamp stamp{};
    stamp.present = 1;
    stamp.size = size;
    stamp.hash = h;
    return stamp;
}

bool sameStamp(const FileStamp &a, const FileStamp &b) {
    return a.present == b.present && (a.present == 0 || (a.size == b.size && a.hash == b.hash));
}

}  // namespace sorvik
