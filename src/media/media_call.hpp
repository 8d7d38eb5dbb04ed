// One media call as its handler reads it: the arguments and the workspace its paths are
// confined to. A view over the caller's values, valid for the call; no state.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "media/media_paths.hpp"

namespace varnel::media {

using Paths = std::vector<fs::path>;

struct MediaCall {
  const json& args;
  const OptText& workspace;

  // The argument of that key; null when absent or null.
  const json* arg(std::string_view key) const;
  OptText text(std::string_view key) const;
  std::optional<std::uint64_t> whole(std::string_view key) const;
  bool overwrite() const;
  // A missing one is "Missing {key}".
  Result<std::string> required_text(std::string_view key) const;
  Result<std::uint64_t> required_whole(std::string_view key) const;
  // A path text resolved in the workspace: one to read, or one to write.
  Result<fs::path> input_at(const std::string& text) const;
  Result<fs::path> output_at(const std::string& text) const;
  // The required input path, read and resolved.
  Result<fs::path> input(std::string_view key = "input_path") const;
  // `input_paths`, each resolved; "Missing input_paths array" without it.
  Result<Paths> inputs() const;
};

// A number too large for its field stays too large rather than wrapping to a small one.
template <class T>
std::optional<T> saturated(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(std::min<std::uint64_t>(*v, std::numeric_limits<T>::max()));
}

// What a media tool's handler is: one per definition file in src/media/schemas, named
// after it in `handlers` (the build lists them by those files).
using MediaHandler = Result<std::string> (*)(const MediaCall&);

}  // namespace varnel::media
