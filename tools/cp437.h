// Text in code page 437 (the driver's banner) shown on a UTF-8 terminal.
#pragma once

#include <string>

namespace tclink::tool {

// Converts the bytes to UTF-8. Line feeds stay; other control characters
// (the banner starts with a backspace) are dropped.
std::string Cp437ToUtf8(const char *text);

}  // namespace tclink::tool
