// Text as the tests of every platform compare it.
#ifndef SORVIK_TESTS_SUPPORT_TEXT_H
#define SORVIK_TESTS_SUPPORT_TEXT_H

#include <string>
#include <vector>

namespace sorvik::test {

// `text` with its ASCII letters in upper case and every other byte as it
// is, as a user may spell a name the system compares regardless of case.
std::string upperCase(std::string text);

// The lines of `text` without their newlines; a last line without one
// counts as well.
std::vector<std::string> lines(const std::string &text);

}  // namespace sorvik::test

#endif
