/*
 * Holds the non-template half of typed argument decoding: strict conversions from JSON, the search
 * for an argument by key, and the texts of the rejections. Call::arg and Call::opt first find the
 * value through lookup, then pass it to a decode_value overload, and a failed conversion ends in
 * reject. The decoders return their error as a Result, whereas lookup and reject throw ArgError,
 * so a command body needs no checks of its own.
 */
#include "ipc/call.hpp"

#include "core/json_text.hpp"
#include "platform/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace varnel::ipc {

Result<std::string> decode_value(const json& j, Tag<std::string>) {
  if (!j.is_string()) return fail(type_mismatch(j, "a string"));
  return j.get<std::string>();
}

Result<bool> decode_value(const json& j, Tag<bool>) {
  if (!j.is_boolean()) return fail(type_mismatch(j, "a boolean"));
  return j.get<bool>();
}

// Integers are accepted as well; beyond 2^53 they may be rounded.
Result<double> decode_value(const json& j, Tag<double>) {
  if (!j.is_number()) return fail(type_mismatch(j, "f64"));
  return j.get<double>();
}

Result<json> decode_value(const json& j, Tag<json>) { return j; }

// Shared by the integer types, with lo and hi inclusive: for u8 both 300 and -1 are refused.
Result<std::int64_t> decode_integer(const json& j, std::int64_t lo, std::uint64_t hi, std::string_view name) {
  // A number written with a fraction or an exponent is a float to the reader, 7.0 included.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > hi) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    // A u64 above the int64 range wraps to a negative number here, and the calling template casts
    // it back to the same u64.
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    // The v >= 0 test keeps a negative value from turning huge in the cast.
    if (v < lo || (v >= 0 && static_cast<std::uint64_t>(v) > hi))
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    return v;
  }
  return fail(type_mismatch(j, name));
}

// A bytes payload is refused even for an optional key. Arguments that are not an object count as
// having no keys. A null is returned like other values, for the caller to judge. The last line
// needs no return, as reject always throws.
const json* Call::lookup(std::string_view key, bool optional) const {
  if (raw_bytes_)
    reject(key,
           fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key));
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  if (optional) return nullptr;
  reject(key, fmt::format("command {} missing required key {}", command_, key));
}

// The keys of the commands' paths and names: "path", "workspaceDir", "destZip", "filePaths",
// "toolName", "src", ...
bool Call::names_a_file(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view tail :
       {"path", "paths", "dir", "folder", "file", "files", "filenames", "zip", "workspace", "cwd", "name"})
    if (std::string_view(lower).ends_with(tail)) return true;
  return lower == "src" || lower == "dest";
}

std::string Call::not_found_text() { return platform::os_error(ENOENT); }

void Call::reject(std::string_view key, const std::string& detail) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

// Returns the text and leaves the throw to state().
std::string Call::missing_state(std::string_view param) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", param,
      command_);
}

// An error passes through unchanged; the text is wrapped as raw JSON instead of being quoted as a
// string.
Result<ojson> reply_text(Result<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return json_text::raw(*text);
}

}  // namespace varnel::ipc
