/*
 * Holds the SQLite DDL for learning, flow-run and companion tables as string constants. Each
 * statement says IF NOT EXISTS, so running it again leaves an existing table alone; for the same
 * reason a column added here does not reach a table that is already there. Some constants hold one
 * statement without a closing semicolon, others a semicolon-separated script that must be run to
 * its end and not only up to its first statement. The inbox indexes name both inbox tables and
 * must run after them. No foreign keys are declared, so ids such as run_id are not checked, and
 * deletes do not cascade.
 */
#include "store/schema.hpp"

namespace varnel::store::schema {

// ---- learning material --------------------------------------------------------

const std::string_view kLearningJournal = R"(CREATE TABLE IF NOT EXISTS learning_journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT,
    category TEXT NOT NULL DEFAULT 'extended_reading',
    title TEXT NOT NULL,
    summary TEXT DEFAULT '',
    url TEXT DEFAULT '',
    user_note TEXT DEFAULT '',
    is_saved INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// UNIQUE on task_id keeps one review per task: a second plain INSERT for the same task fails, so
// progress has to be saved by updating the row. The JSON columns start as '[]', which parses as an
// empty list. The updated_at default applies on insert only; an UPDATE must set it itself.
const std::string_view kTaskReview = R"(CREATE TABLE IF NOT EXISTS task_review (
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
))";

// The default of next_review is an expression, which SQLite accepts only in parentheses, and it is
// evaluated at each insert. It gives the current UTC day as YYYY-MM-DD text, so a new card is due
// on the day it is made, and dates in this form sort correctly as text. last_review stays NULL
// until it is written.
const std::string_view kKnowledgeCards = R"(CREATE TABLE IF NOT EXISTS knowledge_cards (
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
))";

// A row inserted without times_used already counts one use, so meeting the same name again calls
// for an increment; a second plain INSERT breaks the UNIQUE rule. The comparison is
// case-sensitive: 'Rust' and 'rust' are two concepts.
const std::string_view kConceptMap = R"(CREATE TABLE IF NOT EXISTS concept_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    description TEXT DEFAULT '',
    first_seen DATETIME DEFAULT CURRENT_TIMESTAMP,
    times_used INTEGER DEFAULT 1,
    related TEXT DEFAULT '[]'
))";

// ---- flow runs ------------------------------------------------------------------

const std::string_view kFlowBatch = R"(CREATE TABLE IF NOT EXISTS flow_runs (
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
);)";

// ---- companion service ----------------------------------------------------------

const std::string_view kTmDataGrants = R"(CREATE TABLE IF NOT EXISTS tm_data_grants (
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
))";

// One row per key, so changing a setting means an update or an upsert. An omitted value becomes
// empty text, while an explicit NULL is refused.
const std::string_view kTmConfig = R"(CREATE TABLE IF NOT EXISTS tm_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// The writer must supply id, as a text key is not generated. remote_task_id is not UNIQUE, so
// nothing here stops two rows for one remote task; a writer has to look it up first.
const std::string_view kTmInbox = R"(CREATE TABLE IF NOT EXISTS tm_inbox (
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
))";

// CURRENT_TIMESTAMP has whole-second resolution, so two messages of the same second tie on
// created_at and need a further sort key for a stable order.
const std::string_view kTmInboxMessages = R"(CREATE TABLE IF NOT EXISTS tm_inbox_messages (
    id TEXT PRIMARY KEY,
    inbox_id TEXT NOT NULL,
    sender TEXT NOT NULL DEFAULT 'vr',
    msg_type TEXT DEFAULT 'update',
    content TEXT,
    file_path TEXT,
    file_name TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))";

// An inbox fetch looks up each task by the service's id and deletes the messages of each
// row it prunes: without these, every row of a fetch would scan both tables.
const std::string_view kTmInboxIndexes = R"(CREATE INDEX IF NOT EXISTS idx_tm_inbox_remote ON tm_inbox(remote_task_id);
CREATE INDEX IF NOT EXISTS idx_tm_inbox_messages_inbox ON tm_inbox_messages(inbox_id);)";

}  // namespace varnel::store::schema
