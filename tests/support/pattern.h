// Text checked against a POSIX extended regular expression. The C library's
// matcher compiles in a moment where <regex> takes most of a test file's
// build, under the sanitizers above all.
#ifndef SORVIK_TESTS_SUPPORT_PATTERN_H
#define SORVIK_TESTS_SUPPORT_PATTERN_H

#include <string>

namespace sorvik::test {

// Whether the whole of `text` matches `pattern`. `^` and `$` stand for the
// ends of the text and a newline is a character like any other, as with
// std::regex; a pattern that does not compile matches nothing.
bool matchesWhole(const std::string &text, const std::string &pattern);

// Whether some part of `text` matches `pattern`, read as matchesWhole reads it.
bool containsMatch(const std::string &text, const std::string &pattern);

}  // namespace sorvik::test

#endif
