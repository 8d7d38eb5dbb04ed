// Reading tool arguments. A tool reads its call's arguments as a record of its own (its
// members under their keys, VARNEL_RECORD), decoded once with protocol::read_arg_record:
// a text only when the member is a JSON string, a count only when it is a non-negative
// integer that fits 64 bits unsigned, a flag only when it is `true`. Anything else reads
// as absent. A non-object argument value has no members.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::tools {

std::string missing_arg(std::string_view key);  // "Missing '{}' argument"

// A path a model's call names, as its arguments record holds it. Its text is reached only
// through a judgement of it, so no handler takes a path that was not judged: the file
// tools' rules for a read and a write (resolve_tool_path: NUL, the app's private files,
// the workspace rule for a write), a folder to list or search (folder_of), or a folder's
// own rule that ends in one of those (`judged_by`: read_file's devices, the media tools'
// programs; scripts/check-spine names who may call it).
class ToolPath {
 public:
  static std::optional<ToolPath> from_arg(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return ToolPath(v.get<std::string>());
  }
  Result<std::string> to_read(const std::optional<std::string>& workspace) const;
  Result<std::string> to_write(const std::optional<std::string>& workspace) const;
  template <class Rule>
  auto judged_by(Rule&& rule) const {
    return std::forward<Rule>(rule)(std::string_view(text_));
  }

 private:
  explicit ToolPath(std::string text) : text_(std::move(text)) {}
  friend Result<std::string> folder_of(const std::optional<ToolPath>&, const std::optional<std::string>&);
  std::string text_;
};

// The folder a call names, or the workspace without one; one of the app's private files is refused.
Result<std::string> folder_of(const std::optional<ToolPath>& given, const std::optional<std::string>& workspace);

template <auto Member>
using ArgRecordOf = typename decltype(fields::record_of_member(Member))::type;

// A required member of a tool's arguments record: its value, or "Missing '{key}' argument".
template <auto Member>
auto required(const ArgRecordOf<Member>& args)
    -> Result<typename std::remove_cvref_t<decltype(args.*Member)>::value_type> {
  if (const auto& v = args.*Member) return *v;
  return fail(missing_arg(protocol::arg_key<Member>));
}

// A required path member, judged for a read or (`write`) for a write in the workspace.
template <auto Member>
Result<std::string> required_path(const ArgRecordOf<Member>& args, const std::optional<std::string>& workspace,
                                  bool write) {
  const std::optional<ToolPath>& p = args.*Member;
  if (!p) return fail(missing_arg(protocol::arg_key<Member>));
  return write ? p->to_write(workspace) : p->to_read(workspace);
}

}  // namespace varnel::tools
