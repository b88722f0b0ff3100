// Text as the wide Win32 calls take it: the tool's UTF-8 in UTF-16, and the
// words of a command line quoted so that the started program's C runtime
// splits them again as they were.
#ifndef SORVIKCTL_WIDE_TEXT_H
#define SORVIKCTL_WIDE_TEXT_H

#include <string>

namespace sorvikctl {

// `utf8` in UTF-16; a sequence that is not UTF-8 becomes U+FFFD.
std::wstring wide(const std::string &utf8);

// One word of a command line as the C runtime's parser (CommandLineToArgvW)
// splits it again: quoted when it holds white space or a quote, each quote
// escaped, and the backslashes before a quote or the closing one doubled.
std::wstring quoted(const std::wstring &word);

}  // namespace sorvikctl

#endif
