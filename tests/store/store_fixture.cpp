#include "store_fixture.hpp"

#include "platform/paths.hpp"
#include "store/commands.hpp"

namespace varnel::testing {

namespace {
// Until the start-up schema lands, the tables these tests need.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    tool_calls TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY(conversation_id) REFERENCES conversations(id)
);
CREATE TABLE IF NOT EXISTS org_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sender TEXT NOT NULL,
    recipient TEXT NOT NULL,
    content TEXT NOT NULL,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS user_memories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT UNIQUE NOT NULL,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS knowledge_vault (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    topic TEXT NOT NULL,
    snippet TEXT NOT NULL,
    tags TEXT,
    success_count INTEGER DEFAULT 0,
    fail_count INTEGER DEFAULT 0,
    last_used_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider TEXT NOT NULL,
    key_value TEXT NOT NULL,
    label TEXT NOT NULL,
    base_url TEXT DEFAULT '',
    model TEXT DEFAULT '',
    tokens_used INTEGER DEFAULT 0,
    capability TEXT DEFAULT 'chat'
);
CREATE TABLE IF NOT EXISTS llm_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    provider TEXT NOT NULL DEFAULT 'ollama',
    api_key TEXT NOT NULL DEFAULT '',
    model_id TEXT NOT NULL DEFAULT 'llama3',
    provider_url TEXT NOT NULL DEFAULT 'http://localhost:11434/v1',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS agents (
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
);
CREATE TABLE IF NOT EXISTS skills (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    tags TEXT DEFAULT '',
    source TEXT DEFAULT 'manual',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS agent_skills (
    agent_id INTEGER NOT NULL,
    skill_id INTEGER NOT NULL,
    PRIMARY KEY (agent_id, skill_id),
    FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE,
    FOREIGN KEY(skill_id) REFERENCES skills(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS tool_catalog (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL,
    description TEXT NOT NULL,
    check_command TEXT,
    install_command TEXT,
    install_url TEXT,
    is_builtin INTEGER DEFAULT 0,
    recommended_for TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS custom_tools (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT 'GET',
    url TEXT NOT NULL,
    headers_json TEXT DEFAULT '{}',
    body_template TEXT DEFAULT '',
    response_jpath TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tasks (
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
);
CREATE TABLE IF NOT EXISTS task_steps (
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
);
CREATE TABLE IF NOT EXISTS task_nodes (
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
);
CREATE TABLE IF NOT EXISTS decision_points (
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
);
CREATE TABLE IF NOT EXISTS delegation_subtasks (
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
);
CREATE TABLE IF NOT EXISTS token_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    turn INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER DEFAULT 0,
    completion_tokens INTEGER DEFAULT 0,
    total_tokens INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0.0,
    model TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS mission_tool_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    args_json TEXT NOT NULL DEFAULT '{}',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_mission_tool_log_task ON mission_tool_log(task_id);
CREATE TABLE IF NOT EXISTS operation_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    file_path TEXT,
    original_content TEXT,
    new_content TEXT,
    args_json TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    reverted INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS conversation_checkpoints (
    user_message_id INTEGER PRIMARY KEY,
    task_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    snapshot_hash TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS task_retrospective_nodes (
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
);
CREATE TABLE IF NOT EXISTS learning_journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT,
    category TEXT NOT NULL DEFAULT 'extended_reading',
    title TEXT NOT NULL,
    summary TEXT DEFAULT '',
    url TEXT DEFAULT '',
    user_note TEXT DEFAULT '',
    is_saved INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS task_review (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL UNIQUE,
    steps_json TEXT DEFAULT '[]',
    quiz_json TEXT DEFAULT '[]',
    concepts_json TEXT DEFAULT '[]',
    current_tab TEXT DEFAULT 'review',
    review_step INTEGER DEFAULT 0,
    quiz_step INTEGER DEFAULT 0,
    quiz_answers_json TEXT DEFAULT '[]',
    is_complete INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS knowledge_cards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT,
    front TEXT NOT NULL,
    back TEXT NOT NULL,
    concept TEXT DEFAULT '',
    ease_factor REAL DEFAULT 2.5,
    interval INTEGER DEFAULT 0,
    repetitions INTEGER DEFAULT 0,
    next_review TEXT DEFAULT (date('now')),
    last_review TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS concept_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    description TEXT DEFAULT '',
    first_seen DATETIME DEFAULT CURRENT_TIMESTAMP,
    times_used INTEGER DEFAULT 1,
    related TEXT DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS flow_runs (
    id TEXT PRIMARY KEY,
    flow_id TEXT NOT NULL,
    flow_path TEXT NOT NULL,
    workspace TEXT,
    status TEXT NOT NULL,
    current_step INTEGER NOT NULL DEFAULT 0,
    inputs_json TEXT NOT NULL DEFAULT '{}',
    vars_json TEXT NOT NULL DEFAULT '{}',
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS flow_run_steps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    tool TEXT NOT NULL,
    args_json TEXT,
    output TEXT,
    status TEXT NOT NULL,
    error TEXT,
    elapsed_ms INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_flow_run_steps_run ON flow_run_steps(run_id);
CREATE TABLE IF NOT EXISTS flow_env (
    workspace TEXT NOT NULL,
    flow_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    secret INTEGER NOT NULL DEFAULT 1,
    label TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL,
    PRIMARY KEY (workspace, flow_id, key)
);
CREATE TABLE IF NOT EXISTS flow_event_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace TEXT NOT NULL,
    flow_id TEXT NOT NULL,
    run_id TEXT,
    kind TEXT NOT NULL,
    step_id TEXT,
    level TEXT NOT NULL DEFAULT 'info',
    message TEXT NOT NULL,
    detail TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_flow_event_log_flow ON flow_event_log(workspace, flow_id, kind, id);
CREATE INDEX IF NOT EXISTS idx_flow_event_log_run ON flow_event_log(run_id, id);
CREATE TABLE IF NOT EXISTS flow_repair_sessions (
    flow_id TEXT PRIMARY KEY,
    flow_path TEXT NOT NULL,
    task_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    last_run_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tm_data_grants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    grant_id TEXT UNIQUE,
    device_id TEXT NOT NULL,
    scope TEXT NOT NULL,
    reason TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    access_token TEXT,
    expires_at TEXT,
    tm_host TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tm_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tm_inbox (
    id TEXT PRIMARY KEY,
    remote_task_id TEXT,
    goal TEXT NOT NULL,
    priority TEXT DEFAULT 'normal',
    from_user TEXT DEFAULT '',
    from_role TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    result_text TEXT,
    result_file_path TEXT,
    acceptance_criteria TEXT,
    project_id TEXT,
    project_name TEXT,
    room_push INTEGER DEFAULT 0,
    room_members TEXT,
    room_joined INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME
);
CREATE TABLE IF NOT EXISTS tm_inbox_messages (
    id TEXT PRIMARY KEY,
    inbox_id TEXT NOT NULL,
    sender TEXT NOT NULL DEFAULT 'vr',
    msg_type TEXT DEFAULT 'update',
    content TEXT,
    file_path TEXT,
    file_name TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE tasks ADD COLUMN last_turn_outcome TEXT;
ALTER TABLE tasks ADD COLUMN original_goal TEXT;
ALTER TABLE tasks ADD COLUMN active_user_message_id INTEGER;
INSERT OR IGNORE INTO llm_config (id, provider, api_key, model_id, provider_url) VALUES (1, 'ollama', '', 'llama3', 'http://localhost:11434/v1');
)sql";
}  // namespace

StoreTest::StoreTest() {
  platform::ensure_private_dir(home.data_dir());
  auto conn = store::Connection::open((home.data_dir() / "chats.db").string());
  if (!conn) throw std::runtime_error(conn.error());
  if (auto s = conn->execute_batch(kSchema); !s) throw std::runtime_error(s.error());
  db = std::make_shared<store::DbState>(std::move(*conn));
  registry->put(db);
  store::register_commands(dispatcher);
}

void StoreTest::exec(const std::string& sql) {
  auto g = db->lock();
  ASSERT_TRUE(g);
  auto r = g->conn().execute_batch(sql);
  ASSERT_TRUE(r) << r.error() << " in " << sql;
}

std::int64_t StoreTest::count(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : -1;
}

std::string StoreTest::text(const std::string& sql) {
  auto g = db->lock();
  auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
  EXPECT_TRUE(r) << r.error() << " in " << sql;
  return r ? *r : "<error>";
}

}  // namespace varnel::testing
