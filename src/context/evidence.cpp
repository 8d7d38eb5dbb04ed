/*
 * Scores evidence by recency and confidence, and reduces a tool call to a hash that is equal for
 * equal arguments.
 */
#include "context/evidence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/hash.hpp"

namespace varnel::context {

float evidence_scale(std::span<const EvidenceEntry> entries) {
  std::uint32_t top = 0;
  for (const auto& e : entries) top = std::max(top, e.at_iter);
  return top == 0 ? 1.0f : static_cast<float>(top);
}

std::vector<RankedEvidence> rank_evidence_entries(std::span<const EvidenceEntry> entries, float scale) {
  std::vector<RankedEvidence> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // With scale 10, at_iter 5 and confidence 0.5 score 0.2 + 0.3 = 0.5, or 0.1 once resolved. The
    // scale must not be zero, and the entries must outlive the result, which points at them.
    const float recency = static_cast<float>(e.at_iter) / scale;
    const float base = recency * 0.4f + e.confidence * 0.6f;
    out.push_back({e.status == "resolved" ? base * 0.2f : base * 1.0f, &e});
  }
  return out;
}

ToolCallFingerprint tool_call_fingerprint(std::string_view tool, const json& arguments) {
  std::string text;
  try {
    // nlohmann::json keeps object members sorted by key at every level.
    text = arguments.dump();
  } catch (const json::exception&) {
    // dump throws on strings that are not valid UTF-8; such calls share the hash of empty
    // arguments.
    text = "{}";
  }
  text.push_back(static_cast<char>(0xff));
  return {std::string(tool), fmt::format("{:x}", hash::siphash13(text))};
}

}  // namespace varnel::context
