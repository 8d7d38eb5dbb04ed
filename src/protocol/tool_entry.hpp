// A tool as the system knows it: one entry with its name, the parameter schema the model
// is offered, the traits every other part asks for (never the name), and its handler.
// A ToolTable holds entries: the built-in table is built once and never changes; a
// table with a parent (a mission's, an MCP server's) adds entries at run time and
// answers the rest from its parent. Lookups and additions are safe from any thread;
// an entry, once added, lives as long as its table.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/tool_outcome.hpp"

namespace varnel::platform {
class CancelToken;
}

namespace varnel::protocol {

// Which of the dispatch's time limits a call runs under.
enum class TimeClass { Other, ReadOnly, Shell, Image, Video, LanguageServer };

// Who runs a call: a Builtin, Runtime (MCP, language server, plugin, custom, test) or
// Media entry runs through its handler; a Control entry acts on the mission itself
// (task completion, the task tree, flows, delegation) and is run by the dispatch.
enum class ToolKind { Builtin, Control, Runtime, Media };

// How a long successful output is cut before the model reads it: kept whole to a
// length, cut to its head and tail lines or characters, or saved whole as a web page.
enum class Condense { Other, Lines, ShellEnds, Listing, WebPage };
// Which findings of the mission's evidence a call's output can yield.
enum class Evidence { None, Database, Network, Page, Api };
// What a call adds to the learning journal: the web search it ran, or the page it read.
enum class Reference { None, Search, Page };
// How a call's output is shown in the workbench's focus pane: as a file read, a
// terminal, or a file written.
enum class Focus { None, Read, Terminal, Written };
// What a recorded call was to a mission's retrospective: a look around, a change of the
// workspace, or a planned step marked done.
enum class Retrospective { None, Recon, Change, Step };

struct ToolTraits {
  ToolKind kind = ToolKind::Builtin;
  bool read_only = false;      // reads only: runs in the concurrent batch, no approval by default
  bool mutates_files = false;  // writes the workspace: sandbox branch, operation log, write policy
  bool ask_mode = false;       // offered and allowed in Ask mode
  bool code_change = false;    // offered in the code-change profile
  bool macos_only = false;     // offered only where macOS automation exists (never on this platform)
  TimeClass time_class = TimeClass::Other;
  // The arguments that name a path in the workspace, in the order the tool reads them.
  std::vector<std::string> path_args;
  // The arguments that name files the tool only reads or hands to another program (a
  // converter, a decoder, a language server): a path, or a list of paths. They and
  // `path_args` are judged where the call's arguments are read, before the tool runs.
  std::vector<std::string> input_args;
  bool creates_files = false;  // a write to a missing path adds the file
  // A file tool that edits text: the AGENTS.md rules of its targets are shown around a
  // call, and a specialist's receipt lists what it changed.
  bool edits_text = false;
  bool patch_paths = false;  // writes the files its patch text names
  // The arguments that may hold that patch text, in the order the tool reads them: the
  // first that is a text holds it.
  std::vector<std::string> patch_args;
  bool marks_read = false;  // a call marks its path as read (the read-before-edit rule)
  bool mcp = false;         // served by an MCP server: approved by its own name, as an MCP tool
  std::string command_arg;  // the argument holding the command line or script it runs
  // The one text argument a call cannot go without: missing, the call is answered with
  // an error before it runs.
  std::string required_arg;
  // How a call is named in notes: the first present of `summary_args`, cut to
  // `summary_width` characters, as "name(value)" ("name:value" with `summary_label`);
  // no summary args: the name alone.
  std::vector<std::string> summary_args;
  std::size_t summary_width = 0;
  bool summary_label = false;
  Condense condense = Condense::Other;
  Evidence evidence = Evidence::None;
  Reference reference = Reference::None;
  Focus focus = Focus::None;
  // A query that failed, or was asked twice in one batch, is refused; repeated failures
  // of the tool stop it for the mission.
  bool query_guard = false;
  bool chunked_body = false;  // its body can be sent in parts: a truncated call is told how
  bool media_output = false;  // saves a media file at its first path argument
  // Kept when a step narrows the tools: the memory-archival step, the clean-up step.
  bool memory_phase = false;
  bool cleanup_phase = false;
  bool plans_tree = false;       // the call a mission that needs a task tree must make first
  bool delegates = false;        // hands a subtask to a specialist, who may not delegate again
  bool ends_task = false;        // ends the task (or the resumed step) with its summary
  bool proposes_flow = false;    // proposes a new reusable flow to the user
  bool shows_workspace = false;  // the listing a chat's prompt shows of its workspace
  Retrospective retrospective = Retrospective::None;
  // Left out when a mission's tool trace is saved as a flow: the call only looked.
  bool flow_skip = false;
  // Hinted to the mission that repairs a flow, at this place in the hint (0: not hinted).
  int repair_hint = 0;

  // Runs a shell command line: the call the system makes for a command of its own.
  bool runs_shell() const { return time_class == TimeClass::Shell; }

  bool operator==(const ToolTraits&) const = default;
};

// Where the catalogue offers an entry: by group, then by `order` within it (a definition
// file's "order"; 0: after the group's placed entries), then in table order.
enum class OfferGroup { Builtin, Plugin, Custom, Generation, Skill, Media, Runtime };
struct CataloguePlace {
  OfferGroup group = OfferGroup::Runtime;
  int order = 0;
};

// True when the user approved a shell command a tool runs under its own name (a
// plugin's, a skill's script); asked with the caller's own waits.
using ShellApproval = std::function<bool(const std::string& command)>;

// Where and for whom a call runs. Views into the round's own state, valid for the call.
struct ToolContext {
  std::string_view workspace;  // empty: none
  std::string_view task_id;    // empty: none
  const platform::CancelToken* cancel = nullptr;
  const ShellApproval* approve_shell = nullptr;  // null: nobody can be asked
  // False: a built-in-form outcome comes back with its failure as it stands (a flow
  // step's record), from an entry's handler or the backend alike.
  bool marks_failures = true;
  // When the caller gives up on the call; a handler that keeps its limits has ended the
  // call by then. None: the handler's own limits alone.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// `call.args` holds the arguments the call runs with (a hook may have replaced the
// model's); the round leaves `call.arguments` empty rather than copy the model's text.
using ToolHandler = std::function<ToolOutcome(const ToolCall& call, const ToolContext& ctx)>;

struct ToolEntry {
  std::string name;
  json schema;  // the {"type":"function","function":{…}} object the catalogue offers
  ToolTraits traits;
  ToolHandler handler;  // empty for Control entries
  bool family = false;  // stands for every name of a prefix (ToolTable::add_family), not for one name
  // Its outcomes are of the built-in form (the registry's tools, the web folder's): on a
  // road that marks failures an Error reads "Error: {text}" (protocol::marked_failure).
  bool marks_failures = false;
  // Unplaced (the Runtime group, no order): a Media-kind entry is offered with the media
  // tools, any other after them.
  CataloguePlace place{};
  // Its handler ends the call by the context's deadline and soon after its cancel, on
  // whichever thread calls it: a caller may run it on its own thread, with no thread of
  // the call's to abandon.
  bool keeps_limits = false;
};

// Entries known only when offered (plugin files, the user's database rows): asked each
// time the catalogue offers, so what it gives is as current as its source.
using OfferSource = std::function<std::vector<ToolEntry>()>;
struct Offers {
  CataloguePlace place;  // of every entry the source gives, whatever their own
  OfferSource source;
};

class ToolTable {
 public:
  explicit ToolTable(std::shared_ptr<const ToolTable> parent = nullptr) : parent_(std::move(parent)) {}
  ToolTable(const ToolTable&) = delete;
  ToolTable& operator=(const ToolTable&) = delete;

  // False (and nothing changes) when this table or its parent already has the name.
  bool add(ToolEntry entry);
  // The handler of a tool the parent defines without one (a folder's tool whose
  // definition the built-in table holds at its catalogue place): `entry` answers its
  // name here and takes the parent's entry's place in `entries()`. False (and nothing
  // changes) when the parent holds no such entry, or one with another schema or traits,
  // when `entry` has no handler, or when this table already has the name.
  bool supply(ToolEntry entry);
  // The entry for the names beginning with `prefix` that no entry here or in the parent
  // holds: a server family (MCP, language servers) whose tools are not all known in
  // advance. False when this table already has a family of the prefix.
  bool add_family(std::string prefix, ToolEntry entry);
  // This table's entry of the name, else the parent's; failing both, the family entry of
  // its prefix; null when there is none.
  const ToolEntry* find(std::string_view name) const;
  // The handler-less entry of the name this table or a parent holds: the definition a
  // supplied entry runs for. Null for a name only a run-time entry or a family answers.
  const ToolEntry* definition(std::string_view name) const;
  // The parent's entries (a supplied one in the place of the entry it supplies), then
  // this table's added ones, each in the order it was added.
  std::vector<const ToolEntry*> entries() const;
  // A source of entries offered at `place` beside this table's own; none is kept, or
  // found by name.
  void add_offers(CataloguePlace place, OfferSource source);
  // The parent's sources, then this table's, each in the order it was added.
  std::vector<Offers> offers() const;

 private:
  const ToolEntry* find_named(std::string_view name) const;
  const ToolEntry* find_family(std::string_view name) const;

  std::shared_ptr<const ToolTable> parent_;
  mutable std::shared_mutex mu_;
  std::vector<std::pair<std::string, std::unique_ptr<ToolEntry>>> families_;
  std::vector<std::unique_ptr<ToolEntry>> order_;
  std::vector<std::unique_ptr<ToolEntry>> supplied_;
  std::unordered_map<std::string, const ToolEntry*> by_name_;
  std::vector<Offers> offers_;
};

// The traits of a name in `table`; an unknown name has the default traits of `kind`.
ToolTraits traits_of(const ToolTable& table, std::string_view name, ToolKind unknown = ToolKind::Runtime);

// The first entry of `table` (in its order) whose traits pass `test`; null when none does.
const ToolEntry* find_where(const ToolTable& table, const std::function<bool(const ToolTraits&)>& test);

}  // namespace varnel::protocol
