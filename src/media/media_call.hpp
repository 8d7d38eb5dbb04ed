// One media call as its handler reads it: the arguments as the tool's own record and the
// workspace its paths are confined to. Raw members point into the caller's values, valid
// for the call; no state.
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
#include "tools/args.hpp"

namespace varnel::media {

using Paths = std::vector<fs::path>;

using tools::ToolPath;
using OptPath = std::optional<ToolPath>;

// Where a media call's paths are judged: the workspace its writes are confined to.
struct MediaPlace {
  const OptText& workspace;

  // A path resolved in the workspace: one to read, or one to write.
  Result<fs::path> input_at(const ToolPath& path) const;
  Result<fs::path> output_at(const ToolPath& path) const;
  // Each text of a list of paths (`input_paths`), resolved to read; "Missing {key} array"
  // without a list, and a member that is not a text refused.
  Result<Paths> inputs_at(const json* list, std::string_view key) const;
};

// One media call as its handler reads it: the tool's own arguments record `A` (each
// handler declares its own, beside it) and the workspace its paths are judged in.
template <fields::Described A>
struct MediaCall : MediaPlace {
  MediaCall(const json& args, const OptText& ws) : MediaPlace{ws}, a(protocol::read_arg_record<A>(args)) {}

  A a;

  // A required argument; a missing one is "Missing {key}".
  template <auto Member>
  auto need() const -> Result<typename std::remove_cvref_t<decltype(a.*Member)>::value_type> {
    if (const auto& v = a.*Member) return *v;
    return fail(fmt::format("Missing {}", protocol::arg_key<Member>));
  }
  // The required input path, read and resolved.
  Result<fs::path> input() const {
    VR_TRY(p, need<&A::input_path>());
    return input_at(p);
  }
  // `input_paths`, each resolved.
  Result<Paths> inputs() const { return inputs_at(a.input_paths, protocol::arg_key<&A::input_paths>); }
};

// A number too large for its field stays too large rather than wrapping to a small one.
template <class T>
std::optional<T> saturated(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(std::min<std::uint64_t>(*v, std::numeric_limits<T>::max()));
}

// What a media tool's handler is: one per definition file in src/media/schemas, named
// after it in `handlers` (the build lists them by those files); it reads the call's
// arguments as its own record, once (MediaCall).
using MediaHandler = Result<std::string> (*)(const json& args, const OptText& workspace);

}  // namespace varnel::media
