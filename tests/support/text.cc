#include "support/text.h"

#include <cctype>

namespace sorvik::test {

std::string upperCase(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace sorvik::test
