// The per-mission state the tool dispatch reads and updates across turns: read cache,
// artifacts, failure marker, counters and evidence (the mission ledger's records). Owned by the mission loop for the
// whole run and lent to each execute_tool_calls; only the turn's own thread touches it
// (the read-only batch reads nothing of it while it runs).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "context/evidence.hpp"
#include "core/file_identity.hpp"
#include "mission/artifact_graph.hpp"
#include "sandbox/mutation_groups.hpp"

namespace varnel::dispatch {

struct ReadCacheEntry {
  std::string preview;  // first 10 lines of the read output
  std::uint64_t content_hash = 0;
  std::uint64_t line_count = 0;
  std::uint64_t byte_count = 0;
  FileIdentity read_from;  // the file the text was read from: a hit needs it unchanged
  std::uint32_t iteration = 0;
};

using ArtifactEntry = mission::ArtifactNode;

using context::EvidenceEntry;

struct PendingScriptNote {
  std::string text;
  std::uint32_t iteration = 0;
};

struct MissionToolState {
  std::map<std::string, ReadCacheEntry> read_cache;
  std::vector<ArtifactEntry> artifacts;
  std::vector<PendingScriptNote> pending_scripts;
  std::vector<EvidenceEntry> evidence;
  std::vector<sandbox::FileChange> file_changes;  // this turn's file changes
  std::uint32_t verify_attempts = 0;
  // The gate's last refusal of task_complete and how many times running it was given.
  std::string last_completion_refusal;
  std::uint32_t completion_refusal_repeats = 0;
  bool sandbox_verified = false;  // the project's own build or tests passed in the sandbox guard
  bool failure_pending = false;
  std::size_t evidence_count_at_failure = 0;
  std::uint32_t workspace_mismatch_count = 0;
  std::uint32_t inspection_budget = 0;
};

}  // namespace varnel::dispatch
