// ASCII text helpers for protocol tokens (header names and values, SDP and
// candidate keywords, hash names, URL schemes): only A-Z and a-z fold, every
// other byte compares as itself, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace base {

// a and b are equal once ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

// s with A-Z turned into a-z.
std::string ToLowerAscii(std::string_view s);

}  // namespace base
