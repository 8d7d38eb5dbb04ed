/*
 * Holds the table definitions as constant SQL text; nothing here runs them. The header must stay
 * included, since its extern declarations give these const objects external linkage. IF NOT EXISTS
 * makes a repeated run harmless but leaves an existing table as it is, so a column added here
 * reaches only newly created tables. SQLite checks the foreign keys only on connections that have
 * switched enforcement on. A default fills a column the insert leaves out, not one given an
 * explicit NULL, and CURRENT_TIMESTAMP is UTC in whole seconds.
 */
#include "store/schema.hpp"

namespace varnel::store::schema {

// ---- conversations, agents, keys and tools ----------------------------------

const std::string_view kConversations = R"(CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// AUTOINCREMENT never hands out an id again, so id order is insertion order;
// relay_snapshot_messages and latest_conversation_text sort by it instead of created_at, which can
// tie within a second.
const std::string_view kMessages = R"(CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(conversation_id) REFERENCES conversations(id)
))";

// Sender and recipient are free text without a foreign key, so they need not match a row in
// agents.
const std::string_view kOrgMessages = R"(CREATE TABLE IF NOT EXISTS org_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sender TEXT NOT NULL,
    recipient TEXT NOT NULL,
    content TEXT NOT NULL,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// A second plain insert of the same key fails, so changing a value takes an update or upsert. That
// statement must set updated_at itself, as the default applies only on insert.
const std::string_view kUserMemories = R"(CREATE TABLE IF NOT EXISTS user_memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT UNIQUE NOT NULL,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// With the defaults, last_used_at starts equal to created_at, so a filled last_used_at does not
// show that the snippet was ever used.
const std::string_view kKnowledgeVault = R"(CREATE TABLE IF NOT EXISTS knowledge_vault (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    snippet TEXT NOT NULL,
    tags TEXT,
    success_count INTEGER DEFAULT 0,
    fail_count INTEGER DEFAULT 0,
    last_used_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The label may be empty though not NULL, which is why RelayModelRow falls back: label '' and
// model '' with provider 'ollama' is listed as "ollama".
const std::string_view kApiKeys = R"(CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider TEXT NOT NULL,
    key_value TEXT NOT NULL,
    label TEXT NOT NULL,
    base_url TEXT DEFAULT '',
    model TEXT DEFAULT '',
    tokens_used INTEGER DEFAULT 0,
    capability TEXT DEFAULT 'chat'
))";

// Holds at most one row: a second insert with id 1 breaks the primary key, and one with id 2
// breaks the CHECK.
const std::string_view kLlmConfig = R"(CREATE TABLE IF NOT EXISTS llm_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    provider TEXT NOT NULL DEFAULT 'ollama',
    api_key TEXT NOT NULL DEFAULT '',
    model_id TEXT NOT NULL DEFAULT 'llama3',
    provider_url TEXT NOT NULL DEFAULT 'http://localhost:11434/v1',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The preferred key may be NULL. The reference has no ON DELETE action, so with enforcement on, a
// key still named by an agent cannot be deleted.
const std::string_view kAgents = R"(CREATE TABLE IF NOT EXISTS agents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    role_description TEXT NOT NULL,
    preferred_key_id INTEGER,
    tools_allow TEXT,
    tools_deny TEXT,
    workspace_dir TEXT,
    max_turns INTEGER DEFAULT 50,
    soul TEXT,
    FOREIGN KEY(preferred_key_id) REFERENCES api_keys(id)
))";

// Names may repeat here, unlike in agents and custom_tools, so a skill is identified by its id
// alone.
const std::string_view kSkills = R"(CREATE TABLE IF NOT EXISTS skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    tags TEXT DEFAULT '',
    source TEXT DEFAULT 'manual',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The paired key lets an agent hold a skill once. With enforcement on, deleting either side
// removes the link too.
const std::string_view kAgentSkills = R"(CREATE TABLE IF NOT EXISTS agent_skills (
    agent_id INTEGER NOT NULL,
    skill_id INTEGER NOT NULL,
    PRIMARY KEY (agent_id, skill_id),
    FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE,
    FOREIGN KEY(skill_id) REFERENCES skills(id) ON DELETE CASCADE
))";

// The unique name lets a repeated insert be detected and skipped or turned into an update.
const std::string_view kToolCatalog = R"(CREATE TABLE IF NOT EXISTS tool_catalog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL,
    description TEXT NOT NULL,
    check_command TEXT,
    install_command TEXT,
    install_url TEXT,
    is_builtin INTEGER DEFAULT 0,
    recommended_for TEXT NOT NULL DEFAULT ''
))";

// Method refuses NULL, but headers_json, body_template and response_jpath accept it in spite of
// their defaults, so a reader has to allow for NULL there.
const std::string_view kCustomTools = R"(CREATE TABLE IF NOT EXISTS custom_tools (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT 'GET',
    url TEXT NOT NULL,
    headers_json TEXT DEFAULT '{}',
    body_template TEXT DEFAULT '',
    response_jpath TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// ---- tasks, task tree and logs ------------------------------------------------

const std::string_view kTasks = R"(CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    goal TEXT NOT NULL,
    status TEXT NOT NULL,
    estimated_tokens INTEGER DEFAULT 0,
    actual_tokens INTEGER DEFAULT 0,
    estimated_time_mins INTEGER DEFAULT 0,
    deadline TEXT,
    agents_needed INTEGER DEFAULT 1,
    tools_needed TEXT,
    data_sources TEXT,
    lessons_learned TEXT,
    workspace_dir TEXT,
    last_learned_message_id INTEGER DEFAULT 0,
    mode TEXT DEFAULT 'standard',
    preferred_key_id INTEGER,
    interaction_mode TEXT DEFAULT 'agent',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(conversation_id) REFERENCES conversations(id)
))";

// Status has no default, so every insert must supply one. The agent may be NULL for a step
// assigned to nobody.
const std::string_view kTaskSteps = R"(CREATE TABLE IF NOT EXISTS task_steps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    assigned_agent_id INTEGER,
    description TEXT NOT NULL,
    status TEXT NOT NULL,
    result TEXT,
    reasoning TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(task_id) REFERENCES tasks(id),
    FOREIGN KEY(assigned_agent_id) REFERENCES agents(id)
))";

// The key is the pair, so two tasks may each have a node "1"; a statement giving only the id would
// touch both. The parent_id has no foreign key, so children can be inserted before their parent.
const std::string_view kTaskNodes = R"(CREATE TABLE IF NOT EXISTS task_nodes (
    id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    parent_id TEXT,
    label TEXT NOT NULL,
    description TEXT,
    node_type TEXT NOT NULL,
    status TEXT DEFAULT 'pending',
    choices_json TEXT,
    chosen_option TEXT,
    chosen_by TEXT,
    recommendation TEXT,
    files_json TEXT,
    verify_command TEXT,
    user_preference TEXT,
    rationale TEXT,
    result TEXT,
    sequence INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (task_id, id),
    FOREIGN KEY(task_id) REFERENCES tasks(id)
))";

// Here the id alone is the key, so it must be unique across all tasks. Without a foreign key on
// task_id, a row can outlast its task.
const std::string_view kDecisionPoints = R"(CREATE TABLE IF NOT EXISTS decision_points (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    parent_id TEXT,
    phase TEXT NOT NULL,
    question TEXT NOT NULL,
    context TEXT,
    options_json TEXT,
    recommendation TEXT,
    chosen_option TEXT,
    chosen_by TEXT DEFAULT 'pending',
    rationale TEXT,
    status TEXT DEFAULT 'pending',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The two JSON columns default to '[]', which parses as an empty list. An update has to set
// updated_at itself.
const std::string_view kDelegationSubtasks = R"(CREATE TABLE IF NOT EXISTS delegation_subtasks (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    tool_call_id TEXT,
    from_agent TEXT NOT NULL,
    owner_agent TEXT NOT NULL,
    description TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    required_artifacts_json TEXT DEFAULT '[]',
    action_trail_json TEXT DEFAULT '[]',
    result TEXT,
    failure_reason TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(task_id) REFERENCES tasks(id)
))";

// The total is stored, not computed: inserting 100 prompt and 20 completion tokens without
// total_tokens leaves it at 0.
const std::string_view kTokenUsage = R"(CREATE TABLE IF NOT EXISTS token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    turn INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER DEFAULT 0,
    completion_tokens INTEGER DEFAULT 0,
    total_tokens INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0.0,
    model TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// Two statements in one text: a single sqlite3_prepare compiles just the first, so it must be run
// by a routine that goes on through the rest, or the index is never made.
const std::string_view kMissionToolLogBatch = R"(CREATE TABLE IF NOT EXISTS mission_tool_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    args_json TEXT NOT NULL DEFAULT '{}',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_mission_tool_log_task ON mission_tool_log(task_id);)";

// The file contents stand before args_json and created_at, so SQLite may have to walk their
// overflow pages to reach those columns; load_operation_log is arranged around that. New rows
// start with reverted 0 and so are listed.
const std::string_view kOperationLog = R"(CREATE TABLE IF NOT EXISTS operation_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    file_path TEXT,
    original_content TEXT,
    new_content TEXT,
    args_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    reverted INTEGER DEFAULT 0
))";

// One checkpoint per user message. The insert must give user_message_id, because SQLite would
// otherwise make up a number for an integer primary key.
const std::string_view kConversationCheckpoints = R"(CREATE TABLE IF NOT EXISTS conversation_checkpoints (
    user_message_id INTEGER PRIMARY KEY,
    task_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    snapshot_hash TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// Has all the columns of task_nodes plus maps_to_planned_id and source_tool, but status defaults
// to 'completed' instead of 'pending'. Two nodes with the same id in one task break the key, which
// makes store_retrospective_nodes fail and keep the old rows.
const std::string_view kTaskRetrospectiveNodes = R"(CREATE TABLE IF NOT EXISTS task_retrospective_nodes (
    id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    parent_id TEXT,
    label TEXT NOT NULL,
    description TEXT,
    node_type TEXT NOT NULL,
    status TEXT DEFAULT 'completed',
    choices_json TEXT,
    chosen_option TEXT,
    chosen_by TEXT,
    recommendation TEXT,
    files_json TEXT,
    verify_command TEXT,
    user_preference TEXT,
    rationale TEXT,
    result TEXT,
    sequence INTEGER DEFAULT 0,
    maps_to_planned_id TEXT,
    source_tool TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (task_id, id),
    FOREIGN KEY(task_id) REFERENCES tasks(id)
))";

}  // namespace varnel::store::schema
