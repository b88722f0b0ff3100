// Windows keeps names and titles in UTF-16; the library hands them on in
// UTF-8, which holds every one of them, so that no two names become one the
// way the ANSI code page's '?' makes them. A lone surrogate, which UTF-16
// text may hold and UTF-8 cannot, is written as the three bytes its code
// unit would take, as WTF-8 does: still one name for one name.
#ifndef SORVIK_PLATFORM_WIN32_UTF8_TEXT_H
#define SORVIK_PLATFORM_WIN32_UTF8_TEXT_H

#include <cstddef>
#include <cstdint>

namespace sorvik::platform {

// Writes `units` code units of `text` into `out` as UTF-8, whole characters
// only, at most `room` bytes; the number of bytes written. No terminator.
inline size_t utf8Of(const wchar_t *text, size_t units, char *out, size_t room) {
    size_t written = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t point = static_cast<uint16_t>(text[i]);
        if (point >= 0xd800 && point <= 0xdbff && i + 1 < units) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xdc00 && low <= 0xdfff) {
                point = 0x10000 + ((point - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }
        char bytes[4];
        size_t length;
        if (point < 0x80) {
            bytes[0] = static_cast<char>(point);
            length = 1;
        } else if (point < 0x800) {
            bytes[0] = static_cast<char>(0xc0 | (point >> 6));
            bytes[1] = static_cast<char>(0x80 | (point & 0x3f));
            length = 2;
        } else if (point < 0x10000) {
            bytes[0] = static_cast<char>(0xe0 | (point >> 12));
            bytes[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | (point & 0x3f));
            length = 3;
        } else {
            bytes[0] = static_cast<char>(0xf0 | (point >> 18));
            bytes[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3f));
            bytes[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3f));
            bytes[3] = static_cast<char>(0x80 | (point & 0x3f));
            length = 4;
        }
        if (written + length > room) break;
        for (size_t b = 0; b < length; ++b) out[written + b] = bytes[b];
        written += length;
    }
    return written;
}

}  // namespace sorvik::platform

#endif
