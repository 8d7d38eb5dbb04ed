// What the built-in tools ask of other subsystems (the custom HTTP tools, project
// configuration, the patch-outcome stash). src/app wires the real implementations; the
// base class has no custom HTTP tools (configuration and the stash are real).
// Implementations must be thread-safe: many tool calls run at once. Every method blocks
// the calling thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::tools {

enum class MutationAction { Add, Update, Delete };

// One file change of a transactional apply_patch.
struct FileMutation {
  std::string path;
  std::string before_hash;  // 16 lower-case hex digits of FNV-1a 64
  std::string after_hash;
  std::optional<std::string> original_content;  // absent for Add
  std::optional<std::string> new_content;       // absent for Delete
  bool existed_before = false;
  MutationAction action = MutationAction::Update;
};
const char* action_text(MutationAction a);  // "add", "update", "delete"

// The stand-in answer of a registry to a tool whose folder is not wired in.
std::string not_available_text(const std::string& tool);

class ToolServices {
 public:
  virtual ~ToolServices() = default;

  // The custom HTTP tools (rows of the per-user database) as the database holds them now:
  // run-time entries whose handlers send their row's request; the error is the text a
  // call of any unlisted name answers when the rows cannot be read. None by default.
  virtual Result<std::shared_ptr<const protocol::ToolTable>> custom_http_tools();

  // Project configuration: whether apply_patch runs transactionally for this folder.
  // By default the folder's project configuration (`mutation_receipts_v2`).
  virtual bool patch_receipts_enabled(const std::string& workspace);
  // Hands a transactional apply_patch's changes to the sandbox's patch-outcome stash.
  // By default the sandbox's stash, as one MutationGroup of the patching tool's name.
  virtual void stash_patch_outcome(const std::string& task_id, std::vector<FileMutation> changes,
                                   const std::string& summary);
  // Definitions of tools this build does not run: a registry answers each handler-less
  // one it has no handler for with not_available_text, after checking its arguments as
  // the definition states them. None by default (the process table's folders run them).
  virtual std::shared_ptr<const protocol::ToolTable> definitions_not_run();
};

}  // namespace varnel::tools
