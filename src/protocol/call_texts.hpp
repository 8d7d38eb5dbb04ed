// The texts the stages of the road read of a call whatever its tool (a shell's command, a
// file tool's path and content): keys every tool that has them spells alike, so a stage
// that is not the tool's own reads them here rather than through a record of its own.
// Read in place, null when absent or not a text.
#pragma once
#include <string>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::protocol {

struct CallTexts {
  const std::string* command = nullptr;
  const std::string* path = nullptr;
  const std::string* file_path = nullptr;  // a file tool's path, as some tools (an MCP server's) name it
  const std::string* content = nullptr;
};
VARNEL_RECORD(CallTexts, field("command", &T::command), field("path", &T::path), field("file_path", &T::file_path),
              field("content", &T::content))

// The content a call's arguments hold, to lend out for a while and put back in place.
struct HeldContent {
  std::string* content = nullptr;
};
VARNEL_RECORD(HeldContent, field("content", &T::content))

inline CallTexts call_texts(const json& args) { return read_arg_record<CallTexts>(args); }

}  // namespace varnel::protocol
