// Go's %q form of a text, used where messages quote a name the way the
// agent's peers and logs expect ("exec: \"x\": ...", "key \"k\" not found").
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Double quotes around the text; quote, backslash, \n \r \t escaped, other
// control bytes and DEL as \xNN; every other byte copied.
std::string GoQuote(std::string_view s);

}  // namespace utils
