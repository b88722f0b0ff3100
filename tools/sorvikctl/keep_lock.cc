/*
 * Builds the lock file's name from a record name by folding ASCII capitals, escaping other bytes
 * as %HH, and, when that grows past kLongestForm, cutting it and appending a hash of the folded
 * name.
 */
#include "keep_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sorvikctl {

namespace {

// Room for "keep." and ".lock" and a hash within any file system's 255 bytes.
constexpr size_t kLongestForm = 200;

bool plainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string keepLockName(std::string_view name) {
    std::string folded(name);
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string form;
    for (const char c : folded) {
        const auto byte = static_cast<unsigned char>(c);
        if (plainByte(byte)) {
            form += c;
        } else {
            char escaped[4];
            // Three characters and the terminator; a space (0x20) becomes "%20".
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            form += escaped;
        }
    }
    // The tail is "~" and 16 hex digits, so the name stays within 5 + 200 + 17 + 5 = 227 bytes.
    if (form.size() > kLongestForm) {
        uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (const char c : folded) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        form.resize(kLongestForm);
        form += tail;
    }
    return "keep." + form + ".lock";
}

}  // namespace sorvikctl
