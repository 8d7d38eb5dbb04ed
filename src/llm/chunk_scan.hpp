// The fields of one chat-completions stream chunk that the reply reader uses, read in
// one strict pass over the payload. The pass validates the whole payload and declines
// anything it does not read exactly as the full JSON parser would (escaped keys,
// duplicate keys it reads, fractions, exponents, long numbers, surrogate escapes, a
// byte-order mark, deep nesting, any syntax error); the caller then uses the parser.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/tool_calls.hpp"

namespace varnel::llm {

struct ChunkFields {
  std::optional<std::string_view> finish_reason;                               // choices[0].finish_reason when a text
  std::optional<std::int64_t> prompt_tokens, completion_tokens, total_tokens;  // non-negative integers only
  std::optional<std::string_view> content;                                     // choices[0].delta.content when a text
  std::vector<ToolCallDelta> tool_calls;  // choices[0].delta.tool_calls when a list
  bool tool_calls_listed = false;         // that member was a list, even an empty one
  void clear();
};

// True when the payload was read exactly; views point into `payload` or `scratch`.
bool scan_chunk(std::string_view payload, ChunkFields& out, std::string& scratch);

// The same fields from a parsed payload; views point into `chunk`.
void chunk_fields_of(const json& chunk, ChunkFields& out);

}  // namespace varnel::llm
