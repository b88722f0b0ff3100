/*
 * Implements the out-of-line name rules. These are case-folded comparison bounded by a field
 * width, finding the part after the last backslash, and the set of task names under which a record
 * counts copies. They also cover bounded copying into fields and the checks that decide whether a
 * name can be stored and read back.
 */
#include "table/names.h"

#include <cstring>

namespace sorvik {

int compareNames(const char *a, const char *b, size_t aWidth) {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (size_t i = 0;; ++i) {
        // Past aWidth, `a` reads as terminated, so an unterminated field compares as if it were
        // cut there; `b` must be terminated.
        const unsigned char cx = i < aWidth ? foldCase(x[i]) : 0;
        const unsigned char cy = foldCase(y[i]);
        if (cx != cy) return cx < cy ? -1 : 1;
        // Equal bytes that are both zero mean both names ended together.
        if (cx == 0) return 0;
    }
}

const char *baseName(const char *name, size_t width) {
    size_t start = 0;
    for (size_t i = 0; i < width && name[i] != '\0'; ++i)
        if (name[i] == '\\') start = i + 1;
    return name + start;
}

char *baseName(char *name, size_t width) {
    return const_cast<char *>(baseName(static_cast<const char *>(name), width));
}

namespace {

// `name` less its last extension, as a task name drops it: nothing from
// the last '.' on, unless that '.' opens the name.
std::string_view withoutExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A dot at position 0 keeps the name whole, so ".profile" stays ".profile".
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

void addName(CopyNames *names, std::string_view name) {
    // Empty and duplicate names are skipped, so at most four are added and the array of four
    // cannot overflow.
    if (name.empty() || names->holds(name)) return;
    names->names[names->count++] = name;
}

}  // namespace

CopyNames copyNamesOf(std::string_view wholeName) {
    const size_t slash = wholeName.rfind('\\');
    const std::string_view base = slash == std::string_view::npos ? wholeName : wholeName.substr(slash + 1);
    CopyNames names;
    addName(&names, base);
    addName(&names, withoutExtension(base));
    addName(&names, wholeName);
    addName(&names, withoutExtension(wholeName));
    return names;
}

void copyBounded(char *field, size_t width, const char *text) {
    size_t length = 0;
    while (length + 1 < width && text[length] != '\0') ++length;
    std::memcpy(field, text, length);
    field[length] = '\0';
}

NameFault readBackFault(std::string_view name) {
    if (name.empty()) return NameFault::empty;
    if (name.size() > kMaxNameLength) return NameFault::tooLong;
    if (name.find('\0') != std::string_view::npos) return NameFault::holdsNul;
    for (char c : name)
        if (isSeparator(c)) return NameFault::holdsSeparator;
    return NameFault::none;
}

NameFault storeFault(std::string_view name) {
    const NameFault fault = readBackFault(name);
    if (fault != NameFault::none) return fault;
    // Reached only after the read-back checks pass, so the name is non-empty and back() is valid.
    return name.back() == '\\' ? NameFault::endsInBackslash : NameFault::none;
}

}  // namespace sorvik
