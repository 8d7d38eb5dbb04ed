/*
 * Keeps the evidence ledger to one entry per tool and call id, refreshing a repeat in place, and
 * to at most 30 entries.
 */
#include "dispatch/mission_state.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace varnel::dispatch {

void record_evidence(std::vector<EvidenceEntry>& ledger, std::string_view tool, std::string_view call_id,
                     std::string_view signal, std::string_view summary, float confidence, std::uint32_t iteration) {
  std::string cut(utf8::take(summary, 200));
  for (auto& e : ledger) {
    if (e.source_tool == tool && e.source_call == call_id) {
      e.summary = std::move(cut);
      e.signal = std::string(signal);
      e.confidence = confidence;
      e.iteration = iteration;
      // Fresh evidence reopens a resolved entry; other statuses stay.
      if (e.status == "resolved") e.status = "open";
      return;
    }
  }
  EvidenceEntry e;
  // In a full ledger the number stays at 31, so the call id tells later entries apart.
  e.id = "ev_" + std::to_string(ledger.size() + 1) + "_" + std::string(call_id);
  e.source_tool = std::string(tool);
  e.source_call = std::string(call_id);
  e.signal = std::string(signal);
  e.summary = std::move(cut);
  e.confidence = confidence;
  e.iteration = iteration;
  ledger.push_back(std::move(e));
  // The entry with the oldest iteration goes, the earliest in the ledger on a tie.
  if (ledger.size() > 30) {
    auto lowest = std::min_element(ledger.begin(), ledger.end(),
                                   [](const auto& a, const auto& b) { return a.iteration < b.iteration; });
    ledger.erase(lowest);
  }
}

}  // namespace varnel::dispatch
