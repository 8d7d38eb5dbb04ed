// Small pieces of shell text the reader takes apart: names, descriptor words and the
// escapes of ANSI-C quoting. Internal to the folder.
#pragma once
#include <string>
#include <string_view>

namespace varnel::sandbox::shell {

bool name_start(char c);
bool name_char(char c);

// A word spelt right before a redirection operator that names the descriptor instead:
// digits, or {name}.
bool descriptor_word(std::string_view raw);

// The text of a $'…' from `at`, just past its opening quote, with its escapes decoded
// into `out`; `at` ends past the closing quote. False when no quote closes it.
bool decode_ansi_c(std::string_view s, std::size_t& at, std::string& out);

}  // namespace varnel::sandbox::shell
