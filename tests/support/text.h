// Text as the tests of every platform compare it.
#ifndef SORVIK_TESTS_SUPPORT_TEXT_H
#define SORVIK_TESTS_SUPPORT_TEXT_H

#include <string>

namespace sorvik::test {

// `text` with its ASCII letters in upper case and every other byte as it
// is, as a user may spell a name the system compares regardless of case.
std::string upperCase(std::string text);

}  // namespace sorvik::test

#endif
