// JSON written as text without building a document: string and integer writers that
// match the JSON library's own output byte for byte, and a carrier that takes text
// already written through APIs that pass ojson values, so a transport can send it as
// it stands.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace varnel::json_text {

// `s` must be valid UTF-8 (non-ASCII text is written as it is, as dump() does).
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t v);
// The size of append_string's text for `s`, quotes included.
std::size_t string_size(std::string_view s);

// `j` as dump() writes it (compact, keys in the document's order) when it holds only
// strings, integers, booleans, null, arrays and objects; false for any other value or a
// text that is not valid UTF-8, with part of the text already in `out`, so the caller
// cuts it back and asks the library. For text passed over on every round of a long
// conversation, where the library's writer is most of the cost.
bool append_compact(std::string& out, const json& j);
// The size of that text, or nullopt where append_compact gives false.
std::optional<std::size_t> compact_size(const json& j);

// A value holding `text` (which must be one JSON value) for a transport to write as it
// stands.
ojson raw(std::string_view text);

// JSON text written straight into the bytes a raw() value holds, so a large reply is
// not copied once more on its way into the value.
class RawText {
 public:
  // A large text starts in the kept spare when it is large enough (see keep_spare).
  void reserve(std::size_t n);
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  void clear() { bytes_.clear(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  RawText& operator+=(char c) {
    bytes_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  RawText& operator+=(std::string_view s) {
    // As bytes, so the insert is one memcpy rather than a converting loop.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    bytes_.insert(bytes_.end(), p, p + s.size());
    return *this;
  }
  void push_back(char c) { *this += c; }
  void append(std::string_view s) { *this += s; }
  void append(const char* b, const char* e) { *this += std::string_view(b, static_cast<std::size_t>(e - b)); }
  // The raw() value of the text written (which must be one JSON value).
  ojson take() &&;

 private:
  std::vector<std::uint8_t> bytes_;
};
void append_string(RawText& out, std::string_view s);
void append_int(RawText& out, std::int64_t v);
// A large text's bytes handed back once sent (the bridge does this once it has written a
// reply): the next large RawText then writes into pages the process already has. The
// allocator maps a text this large anew each time and the system zeroes every fresh
// page, a tenth of a long listing's time, and the front end polls that listing. One
// buffer is kept, the larger; buffers too small or too large to be worth it are freed.
// Returns the kept buffer's mark, 0 when this one was not kept.
std::uint64_t keep_spare(std::vector<std::uint8_t> bytes);
// Frees the kept buffer if it is still the one `mark` names (no large text took it
// since): one no poll wants for a while is a whole listing's memory held for nothing.
void drop_spare(std::uint64_t mark);
// The bytes of a raw() value, moved out of it; nullopt (value untouched) for any other.
std::optional<std::vector<std::uint8_t>> take_raw(ojson& v);
// The text of a raw() value; nullopt for any other value.
std::optional<std::string_view> raw_text(const ojson& v);
// A raw() value parsed into the document it holds; any other value as it is.
ojson materialised(ojson v);

}  // namespace varnel::json_text
