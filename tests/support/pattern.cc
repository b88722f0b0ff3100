/*
 * Tests text against POSIX extended regular expressions through regcomp and regexec, with no
 * capture.
 */
#include "support/pattern.h"

#include <regex.h>

namespace sorvik::test {
namespace {

bool search(const std::string &text, const std::string &pattern) {
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return found;
}

}  // namespace

bool matchesWhole(const std::string &text, const std::string &pattern) {
    // The parentheses make the anchors bind the whole alternation: "a|b" becomes "^(a|b)$".
    return search(text, "^(" + pattern + ")$");
}

bool containsMatch(const std::string &text, const std::string &pattern) { return search(text, pattern); }

}  // namespace sorvik::test
