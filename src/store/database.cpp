#include "store/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "platform/paths.hpp"
#include "platform/program_path.hpp"
#include "store/vrflow_recovery.hpp"
#include "store/llm_config.hpp"
#include "store/record_row.hpp"
#include "store/schema.hpp"
#include "store/seeds.hpp"
#include "store/task_lookups.hpp"

namespace varnel::store {
namespace {

namespace fs = std::filesystem;

// The file holds API keys and tokens as their writers pass them, so it is created for
// its owner alone; SQLite gives its journal the same mode.
void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

void ignore(Connection& conn, std::string_view sql) { (void)conn.execute(sql); }

Status create(Connection& conn, std::string_view sql) {
  VR_CHECK(conn.execute(sql));
  return {};
}

// The leading columns of a PRAGMA table_info row.
struct TableColumn {
  std::int64_t cid = 0;
  std::string name;
};
VARNEL_RECORD(TableColumn, field("cid", &T::cid), field("name", &T::name))

// Names from PRAGMA table_info; rows that fail to read are skipped.
Result<std::vector<std::string>> column_names(Connection& conn, std::string_view table) {
  return conn.query_list(std::string("PRAGMA table_info(") + std::string(table) + ")", {},
                         [](const Row& r) -> Result<std::string> {
                           VR_TRY(c, read_row<TableColumn>(r));
                           return std::move(c.name);
                         });
}

bool has(const std::vector<std::string>& cols, std::string_view name) {
  return std::find(cols.begin(), cols.end(), name) != cols.end();
}

void add_columns(Connection& conn, std::string_view prefix, std::span<const std::string_view> defs) {
  for (auto d : defs) ignore(conn, std::string(prefix) + std::string(d));
}

constexpr std::array<std::string_view, 4> kApiKeyColumns = {"base_url TEXT DEFAULT ''", "model TEXT DEFAULT ''",
                                                            "tokens_used INTEGER DEFAULT 0",
                                                            "capability TEXT DEFAULT 'chat'"};
constexpr std::array<std::string_view, 6> kAgentColumns = {"tools_allow TEXT",   "tools_deny TEXT",
                                                           "workspace_dir TEXT", "max_turns INTEGER DEFAULT 50",
                                                           "soul TEXT",          "preferred_key_id INTEGER"};
constexpr std::array<std::string_view, 6> kInboxColumns = {"acceptance_criteria TEXT", "project_id TEXT",
                                                           "project_name TEXT",        "room_push INTEGER DEFAULT 0",
                                                           "room_members TEXT",        "room_joined INTEGER DEFAULT 0"};
constexpr std::array<std::string_view, 5> kOperationLogColumns = {
    "group_id TEXT DEFAULT ''", "action TEXT DEFAULT ''", "before_hash TEXT DEFAULT ''", "after_hash TEXT DEFAULT ''",
    "existed_before INTEGER DEFAULT 1"};
constexpr std::array<std::string_view, 3> kSkillImportColumns = {
    "github_url TEXT DEFAULT ''", "has_scripts INTEGER DEFAULT 0", "scripts_dir TEXT DEFAULT ''"};

constexpr std::string_view kTaskPlanningBatch =
    "ALTER TABLE tasks ADD COLUMN estimated_tokens INTEGER DEFAULT 0;"
    "ALTER TABLE tasks ADD COLUMN actual_tokens INTEGER DEFAULT 0;"
    "ALTER TABLE tasks ADD COLUMN estimated_time_mins INTEGER DEFAULT 0;"
    "ALTER TABLE tasks ADD COLUMN deadline TEXT;"
    "ALTER TABLE tasks ADD COLUMN agents_needed INTEGER DEFAULT 1;"
    "ALTER TABLE tasks ADD COLUMN tools_needed TEXT;"
    "ALTER TABLE tasks ADD COLUMN data_sources TEXT;"
    "ALTER TABLE tasks ADD COLUMN lessons_learned TEXT;";

// Column name, then its definition, for the guarded tasks migrations after the batch.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTaskColumns = {{
    {"workspace_dir", "workspace_dir TEXT"},
    {"last_learned_message_id", "last_learned_message_id INTEGER DEFAULT 0"},
    {"mode", "mode TEXT DEFAULT 'standard'"},
    {"preferred_key_id", "preferred_key_id INTEGER"},
    {"last_turn_outcome", "last_turn_outcome TEXT"},
    {"original_goal", "original_goal TEXT"},
    {"interaction_mode", "interaction_mode TEXT DEFAULT 'agent'"},
}};

Status migrate_tasks(Connection& conn) {
  VR_TRY(cols, column_names(conn, "tasks"));
  if (!has(cols, "estimated_tokens")) (void)conn.execute_batch(kTaskPlanningBatch);
  for (auto [name, def] : kTaskColumns) {
    if (!has(cols, name)) ignore(conn, std::string("ALTER TABLE tasks ADD COLUMN ") + std::string(def));
  }
  return {};
}

Status migrate_flow_runs(Connection& conn) {
  VR_TRY(cols, column_names(conn, "flow_runs"));
  if (!has(cols, "definition_hash")) return create(conn, "ALTER TABLE flow_runs ADD COLUMN definition_hash TEXT");
  return {};
}

// Those another live process runs are left to it.
void reset_orphaned_missions(Connection& conn) {
  auto n = reset_stale_tasks_to_idle(conn, {"running", "clarifying", "pending"});
  if (n.reset && n.found > 0) log::info("[Varnel] 🧹 Reset {} orphaned mission(s) to idle", n.found);
}

void recover_orphaned_flow_runs(Connection& conn) {
  auto n = recover_interrupted_flow_runs(conn);
  if (n && n->waiting + n->failed > 0)
    log::info("[Varnel] 🧹 Recovered {} interrupted flow run(s): {} waiting to resume, {} failed",
              n->waiting + n->failed, n->waiting, n->failed);
}

// The schema's statements of steps 4 to 21, in their fixed order.
Status create_schema(Connection& conn) {
  namespace s = schema;
  for (auto sql : {s::kConversations, s::kMessages, s::kOrgMessages, s::kApiKeys}) VR_CHECK(create(conn, sql));
  // Every message read names its conversation, and a round asks for the newest user
  // message: without these each such read walks the messages of every conversation.
  VR_CHECK(create(conn, "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id)"));
  VR_CHECK(
      create(conn, "CREATE INDEX IF NOT EXISTS idx_messages_conversation_role ON messages(conversation_id, role)"));
  add_columns(conn, "ALTER TABLE api_keys ADD COLUMN ", kApiKeyColumns);

  VR_CHECK(create(conn, s::kAgents));
  add_columns(conn, "ALTER TABLE agents ADD COLUMN ", kAgentColumns);

  VR_CHECK(create(conn, s::kTasks));
  VR_CHECK(migrate_tasks(conn));

  for (auto sql : {s::kTaskSteps, s::kUserMemories, s::kKnowledgeVault, s::kLlmConfig}) VR_CHECK(create(conn, sql));
  // Every per-task step read goes through it; without it each one scans the table.
  VR_CHECK(create(conn, "CREATE INDEX IF NOT EXISTS idx_task_steps_task ON task_steps(task_id)"));
  VR_CHECK(create(conn, s::kTmDataGrants));
  VR_CHECK(create(conn, s::kToolCatalog));

  VR_CHECK(create(conn, s::kTmConfig));
  VR_CHECK(create(conn, s::kTmInbox));
  add_columns(conn, "ALTER TABLE tm_inbox ADD COLUMN ", kInboxColumns);

  VR_CHECK(create(conn, s::kTmInboxMessages));
  VR_CHECK(conn.execute_batch(s::kTmInboxIndexes));
  VR_CHECK(create(conn, s::kSkills));
  if (!conn.prepare("SELECT source FROM skills LIMIT 1"))
    ignore(conn, "ALTER TABLE skills ADD COLUMN source TEXT DEFAULT 'manual'");

  VR_CHECK(create(conn, s::kAgentSkills));
  VR_CHECK(create(conn, s::kCustomTools));
  ignore(conn, "ALTER TABLE custom_tools ADD COLUMN params_schema TEXT NOT NULL DEFAULT ''");

  VR_CHECK(conn.execute_batch(s::kMissionToolLogBatch));
  VR_CHECK(create(conn, s::kOperationLog));
  add_columns(conn, "ALTER TABLE operation_log ADD COLUMN ", kOperationLogColumns);
  VR_CHECK(create(conn, s::kConversationCheckpoints));
  ignore(conn, "ALTER TABLE operation_log ADD COLUMN user_message_id INTEGER");
  ignore(conn, "ALTER TABLE tasks ADD COLUMN active_user_message_id INTEGER");

  for (auto sql : {s::kLearningJournal, s::kTaskReview, s::kKnowledgeCards, s::kConceptMap, s::kTokenUsage,
                   s::kDecisionPoints, s::kTaskNodes, s::kTaskRetrospectiveNodes, s::kDelegationSubtasks})
    VR_CHECK(create(conn, sql));

  VR_CHECK(conn.execute_batch(s::kFlowBatch));
  VR_CHECK(migrate_flow_runs(conn));

  add_columns(conn, "ALTER TABLE skills ADD COLUMN ", kSkillImportColumns);
  // Run as a command: it also fails when the table holds a row; the addition then fails
  // as a duplicate and is ignored.
  if (!conn.execute("SELECT paths FROM skills LIMIT 1"))
    ignore(conn, "ALTER TABLE skills ADD COLUMN paths TEXT DEFAULT ''");
  ignore(conn, "ALTER TABLE learning_journal ADD COLUMN card_type TEXT DEFAULT 'extended_reading'");
  return {};
}

// Steps 4 to 21 on the freshly opened connection: the schema's statements, left out on a
// schema this program made and nobody changed since (`schema_current`), then the steps on
// rows, each on tables the schema has by then.
Status build_schema(Connection& conn, const InitOptions& options, bool schema_current) {
  if (!schema_current) VR_CHECK(create_schema(conn));
  VR_CHECK(seed_llm_config(conn));
  seed_default_agents(conn);
  seed_tool_catalog(conn);
  seed_builtin_skills(conn, options.add_custom_skill);
  reset_orphaned_missions(conn);
  recover_orphaned_flow_runs(conn);
  reconcile_llm_config(conn);
  return {};
}

// What the file's user version holds once this program has built the schema: this
// program's build id with the file's schema counter, which SQLite moves at every change
// of the schema, by anyone. None for a program without a build id, which then always
// runs every step.
std::optional<std::int64_t> schema_stamp(Connection& conn) {
  const auto id = platform::own_build_id();
  if (id.empty()) return std::nullopt;
  auto counter = conn.query_one("PRAGMA schema_version", {}, row_as<std::int64_t>);
  if (!counter) return std::nullopt;
  const auto h = hash::siphash13(std::string(id) + std::to_string(*counter));
  // A positive 31-bit figure: never 0, which a new file holds.
  return static_cast<std::int64_t>(h % 0x7FFFFFFEu) + 1;
}

}  // namespace

Result<Connection> init_database(const InitOptions& options) {
  fs::path folder = options.folder ? *options.folder : platform::data_dir();
  platform::ensure_private_dir(folder);  // a failure surfaces at the open
  fs::path path = folder / kDatabaseFile;
  create_private_file(path);
  VR_TRY(conn, Connection::open(path.string()));
  VR_CHECK(use_durable_wal(conn));
  // Room for the pages a full listing reads (a few MiB at 10,000 tasks), so it does not
  // read them from the file again each time; the cache only grows as pages are read.
  VR_CHECK(conn.execute_batch("PRAGMA cache_size = -32768"));
  // Checking every table and column costs more than the rest of the start's steps.
  const auto stamp = schema_stamp(conn);
  auto stamped = conn.query_one("PRAGMA user_version", {}, row_as<std::int64_t>);
  const bool current = stamp && stamped && *stamped == *stamp;
  VR_CHECK(build_schema(conn, options, current));
  if (!current)
    if (auto made = schema_stamp(conn)) (void)conn.execute("PRAGMA user_version = " + std::to_string(*made));
  return conn;
}

Result<Connection> init_database(const fs::path& folder) { return init_database(InitOptions{folder, {}}); }

Result<Connection> init_database() { return init_database(InitOptions{}); }

}  // namespace varnel::store
