// Text helpers that follow Unicode where user input may carry it.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Removes white space (ASCII and Unicode) at both ends.
std::string_view trimSpace(std::string_view s);
// ASCII letters lowered; other bytes unchanged.
std::string asciiLower(std::string_view s);
// Number of Unicode code points (an invalid byte counts as one).
size_t codePointCount(std::string_view s);

}  // namespace velmo
