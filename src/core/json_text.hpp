// JSON written as text without building a document: string and integer writers that
// match the JSON library's own output byte for byte, and a carrier that takes text
// already written through APIs that pass ojson values, so a transport can send it as
// it stands.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel::json_text {

// `s` must be valid UTF-8 (non-ASCII text is written as it is, as dump() does).
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t v);

// A value holding `text` (which must be one JSON value) for a transport to write as it
// stands.
ojson raw(std::string_view text);
// The text of a raw() value; nullopt for any other value.
std::optional<std::string_view> raw_text(const ojson& v);
// A raw() value parsed into the document it holds; any other value as it is.
ojson materialised(ojson v);

}  // namespace varnel::json_text
