/*
 * Byte-wise string helpers for tests: upper-casing a copy and splitting text into lines.
 */
#include "support/text.h"

#include <cctype>
#include <sstream>

namespace sorvik::test {

std::string upperCase(std::string text) {
    // The unsigned char cast keeps bytes above 127 valid arguments to toupper.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace sorvik::test
