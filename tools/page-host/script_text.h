// Text between the page's script engine and the browser interface. The engine keeps strings as
// UTF-8 of their UTF-16 units: a character outside the basic plane is two three-byte sequences,
// one per surrogate, and a lone surrogate is one. The browser interface carries standard UTF-8,
// so the halves are joined on the way out, a half without its partner becomes U+FFFD, and
// whatever comes in is checked and split into halves before the engine sees it.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::pagehost {

// The engine's bytes as standard UTF-8.
std::string engineToUtf8(std::string_view engineBytes);

// Standard UTF-8 for the engine: every ill-formed sequence becomes U+FFFD, every character
// outside the basic plane its two surrogates.
std::string utf8ToEngine(std::string_view utf8);

}  // namespace tolvex::pagehost
