// A web tool called through its entry (web::web_entries), read as a registry's caller
// reads a call: Ok is the value, any other outcome the error; nullopt for a name that
// is not the web folder's.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "web/web_entries.hpp"

namespace varnel::web {

inline std::optional<Result<std::string>> call_web_entry(std::string_view name, const json& args,
                                                         const std::optional<std::string>& workspace,
                                                         std::shared_ptr<WebCalls> calls) {
  for (const auto& e : web_entries(std::move(calls))) {
    if (e.name != name) continue;
    protocol::ToolCall call;
    call.name = std::string(name);
    call.args = args;
    auto out = e.handler(call, protocol::ToolContext{workspace.value_or(""), "", nullptr});
    if (out.ok()) return Result<std::string>(std::move(out.text));
    return Result<std::string>(fail(std::move(out.text)));
  }
  return std::nullopt;
}

}  // namespace varnel::web
