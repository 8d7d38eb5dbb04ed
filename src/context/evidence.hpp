// Evidence entries of a mission's ledger, their ranking for the prompt, and tool-call
// fingerprints for counting repeated failures. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::context {

struct EvidenceEntry {
  std::string id;
  std::string source_tool;
  std::string source_call;
  std::string signal;
  std::string summary;
  float confidence = 0;
  std::uint32_t at_iter = 0;
  std::string status = "open";
  bool operator==(const EvidenceEntry&) const = default;
};
VARNEL_RECORD(EvidenceEntry, field("id", &T::id), field("source_tool", &T::source_tool),
              field("source_call", &T::source_call), field("signal", &T::signal), field("summary", &T::summary),
              field("confidence", &T::confidence), field("at_iter", &T::at_iter), field("status", &T::status))

struct RankedEvidence {
  float score;
  const EvidenceEntry* entry;
};

// The scale the callers pass: the largest at_iter, or 1 when that is 0.
float evidence_scale(std::span<const EvidenceEntry> entries);
// One score per entry, in input order; sorting is the caller's.
std::vector<RankedEvidence> rank_evidence_entries(std::span<const EvidenceEntry> entries, float scale);

struct ToolCallFingerprint {
  std::string tool;
  std::string hash;  // lower-case hex, no leading zeros
  bool operator==(const ToolCallFingerprint&) const = default;
};
ToolCallFingerprint tool_call_fingerprint(std::string_view tool, const json& arguments);

}  // namespace varnel::context
