// Names as the library compares and stores them: the one place that says
// when two names are the same, which names a record can hold, and what a
// record's baseName is. sorvikctl compiles it too, so that it judges names
// exactly as the library does.
#ifndef SORVIK_TABLE_NAMES_H
#define SORVIK_TABLE_NAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sorvik.h"

namespace sorvik {

inline unsigned char foldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// A-Z folded to a-z in each of eight bytes at once.
inline uint64_t foldWord(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    const uint64_t low = word & ~highs;
    const uint64_t atLeastA = low + (0x80 - 'A') * ones;
    const uint64_t pastZ = low + (0x80 - 'Z' - 1) * ones;
    const uint64_t upper = atLeastA & ~pastZ & ~word & highs;
    return word | (upper >> 2);
}

// Whether `a` and `b` are the same name: of one length, and equal byte by
// byte once A-Z are folded to a-z. Every lookup compares with this, so it
// goes eight bytes a step, and folds only words that differ as they stand.
inline bool sameFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    size_t at = 0;
    for (; at + 8 <= a.size(); at += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + at, 8);
        std::memcpy(&y, b.data() + at, 8);
        if (x != y && foldWord(x) != foldWord(y)) return false;
    }
    for (; at < a.size(); ++at)
        if (a[at] != b[at] && foldCase(static_cast<unsigned char>(a[at])) != foldCase(static_cast<unsigned char>(b[at])))
            return false;
    return true;
}

// A hash of `name` under which every name that sameFolded takes for it
// falls too.
inline uint64_t foldedHash(std::string_view name) {
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (char c : name) hash = (hash ^ foldCase(static_cast<unsigned char>(c))) * 1099511628211u;
    return hash;
}

// Folds A-Z to a-z, then compares byte by byte as unsigned values up to the
// first difference or terminator: <0, 0 or >0. `a` may be a field of
// `aWidth` bytes that a careless client left unterminated: it ends there.
int compareNames(const char *a, const char *b, size_t aWidth = static_cast<size_t>(-1));
inline bool sameName(const char *a, const char *b, size_t aWidth = static_cast<size_t>(-1)) {
    return compareNames(a, b, aWidth) == 0;
}

// The text of a field of `width` bytes, up to its terminator or its end.
inline std::string_view fieldView(const char *field, size_t width) {
    const void *end = std::memchr(field, '\0', width);
    return std::string_view(field, end ? static_cast<size_t>(static_cast<const char *>(end) - field) : width);
}

// The part of `name` after its last backslash, within the first `width`
// bytes of a field; the whole name when it holds none.
const char *baseName(const char *name, size_t width);
char *baseName(char *name, size_t width);

// The names under which running processes count as copies of a record
// whose whole name is `wholeName`, each once, as views into it. A record
// counts the tasks named as its baseName, and, since a task name is its
// file name less the last extension, those named as its baseName less its
// own last extension too (a record `report.exe` counts `report`, as Task
// Manager and ps users write the name). Its whole name, directory included,
// counts as well: on Linux a file name may hold backslashes, and a record
// `c:\apps\job` also counts a program of that very file name; on Windows no
// task name holds a backslash, so it counts nothing more there.
struct CopyNames {
    std::string_view names[4];
    int count = 0;
    bool holds(std::string_view taskName) const {
        for (int i = 0; i < count; ++i)
            if (sameFolded(names[i], taskName)) return true;
        return false;
    }
};
CopyNames copyNamesOf(std::string_view wholeName);

// Copies `text` into a field of `width` bytes, cutting it to width - 1
// characters; the field always ends up terminated.
void copyBounded(char *field, size_t width, const char *text);

// The longest name a record holds: its field, less the terminator.
constexpr size_t kMaxNameLength = sizeof(ProStru::proName) - 1;

// The white space that separates the values of the configuration file; a
// name holding any would read back as several values.
inline bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Why a name cannot be a record's, the first that applies in this order.
enum class NameFault {
    none,
    empty,
    tooLong,          // over kMaxNameLength characters
    holdsNul,         // would end early in its field
    holdsSeparator,   // would read back as several values
    endsInBackslash,  // its baseName would be empty, so no call could find it
};

// Whether `name` is saved in the configuration file and read back as itself:
// empty, tooLong, holdsNul or holdsSeparator, else none. The reader ends at
// the first name that fails it, the saver refuses a table holding one.
NameFault readBackFault(std::string_view name);

// Whether a new record may be given `name`: readBackFault, then
// endsInBackslash.
NameFault storeFault(std::string_view name);
inline bool storableName(const char *name) { return name && storeFault(name) == NameFault::none; }

}  // namespace sorvik

#endif
