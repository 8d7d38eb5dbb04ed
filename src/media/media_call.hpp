// One media call as its handler reads it: the arguments as a record and the workspace its
// paths are confined to. Raw members point into the caller's values, valid for the call; no state.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/result.hpp"
#include "media/media_paths.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::media {

using Paths = std::vector<fs::path>;

// Every argument a media tool reads, under its key; each tool reads its own.
struct MediaArgs {
  OptText input_path, output_path, output_dir, direction, pages, format, user_password, owner_password, password,
      language, model_path;
  std::optional<std::uint64_t> timestamp_ms, start_ms, end_ms, width, fps, max_width, quality, count;
  const json* input_paths = nullptr;
  const json* rotation = nullptr;  // signed, read as the tool reads it
  const json* sizes = nullptr;
  bool overwrite = false;
};
VARNEL_RECORD(MediaArgs, field("input_path", &T::input_path), field("output_path", &T::output_path),
              field("output_dir", &T::output_dir), field("direction", &T::direction), field("pages", &T::pages),
              field("format", &T::format), field("user_password", &T::user_password),
              field("owner_password", &T::owner_password), field("password", &T::password),
              field("language", &T::language), field("model_path", &T::model_path),
              field("timestamp_ms", &T::timestamp_ms), field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
              field("width", &T::width), field("fps", &T::fps), field("max_width", &T::max_width),
              field("quality", &T::quality), field("count", &T::count), field("input_paths", &T::input_paths),
              field("rotation", &T::rotation), field("sizes", &T::sizes), field("overwrite", &T::overwrite))

struct MediaCall {
  MediaCall(const json& args, const OptText& ws) : a(protocol::read_arg_record<MediaArgs>(args)), workspace(ws) {}

  MediaArgs a;
  const OptText& workspace;

  // A required argument; a missing one is "Missing {key}".
  template <auto Member>
  auto need() const -> Result<typename std::remove_cvref_t<decltype(a.*Member)>::value_type> {
    if (const auto& v = a.*Member) return *v;
    return fail(fmt::format("Missing {}", protocol::arg_key<Member>));
  }
  // A path text resolved in the workspace: one to read, or one to write.
  Result<fs::path> input_at(const std::string& text) const;
  Result<fs::path> output_at(const std::string& text) const;
  // The required input path, read and resolved.
  Result<fs::path> input() const;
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
