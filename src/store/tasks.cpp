#include "store/tasks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/task_lookups.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

Status create_task(const DbState& db, const std::string& id, const std::string& conversation_id,
                   const std::string& goal, const std::optional<std::string>& mode,
                   std::optional<std::int64_t> preferred_key_id) {
  return db.write([&](Connection& c) -> Status {
    VR_CHECK(c.execute(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, preferred_key_id) "
        "VALUES (?1, ?2, ?3, 'pending', ?4, ?5)",
        {id, conversation_id, goal, mode.value_or("standard"), or_sql_null(preferred_key_id)}));
    return {};
  }, kLockFailed);
}

Result<std::vector<TaskRecord>> get_tasks(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  static const std::string sql = "SELECT " + column_list<TaskRecord>() + " FROM tasks ORDER BY id DESC";
  VR_TRY(tasks, g->query_list(sql, {}, row_as<TaskRecord>));
  // One pass over every step instead of a query per task: task_steps has no index on
  // task_id, so per-task queries would each scan the whole table. Within a task the
  // steps keep the table's order, as a per-task scan would give them.
  // The listing shows no step's agent.
  VR_TRY(steps, g->query_list("SELECT id, task_id, NULL, description, status, result, reasoning FROM task_steps", {},
                              row_as<TaskStepRecord>));
  std::unordered_map<std::string_view, std::vector<TaskStepRecord>*> by_task;
  by_task.reserve(tasks.size());
  for (auto& t : tasks) by_task.emplace(t.id, &t.steps);
  for (auto& s : steps) {
    auto it = by_task.find(s.task_id);
    if (it != by_task.end()) it->second->push_back(std::move(s));
  }
  return tasks;
}

namespace {

template <class Out>
void text_or_null(Out& out, const std::optional<std::string_view>& v) {
  if (v) json_text::append_string(out, *v);
  else out += "null";
}

template <class T>
std::optional<T> lenient_view(Result<std::optional<T>> r) {
  return r ? *r : std::nullopt;
}

// A row the record reader would refuse is skipped, and a failing step ends the rows, as
// the listing through the records does.
template <class F>
void each_row(Statement& stmt, F row) {
  auto cur = stmt.rows();
  for (;;) {
    auto r = cur.next();
    if (!r || !*r) break;
    row(**r);
  }
}


constexpr std::uint32_t kNone = UINT32_MAX;

// A task's steps: a chain of stretches of the step buffer.
struct Chain {
  std::uint32_t head = kNone, tail = kNone;
};

// Task id to its chain, open addressing over ids kept in one buffer: a listing looks up
// every task once or twice, and one node per task costs more than the lookups.
class ChainIndex {
 public:
  // The slot of `id`'s chain, made empty when new; slots move when the index grows.
  std::uint32_t find_or_add(std::string_view id) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t h = std::hash<std::string_view>{}(id);
    std::size_t i = probe(id, h);
    if (slots_[i].len == kNone) {
      slots_[i] = {h, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(id.size()), Chain{}};
      keys_ += id;
      ++count_;
    }
    return static_cast<std::uint32_t>(i);
  }
  const Chain* find(std::string_view id) const {
    const auto& s = slots_[probe(id, std::hash<std::string_view>{}(id))];
    return s.len == kNone ? nullptr : &s.chain;
  }
  Chain& at(std::uint32_t slot) { return slots_[slot].chain; }
  std::size_t size() const { return count_; }
  // Room for `n` ids without growing (only while still empty).
  void reserve(std::size_t n) {
    std::size_t want = slots_.size();
    while (want < 2 * n) want *= 2;
    if (count_ == 0 && want > slots_.size()) slots_ = std::vector<Slot>(want);
    keys_.reserve(n * 24);
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::uint32_t off = 0, len = kNone;
    Chain chain;
  };
  std::size_t probe(std::string_view id, std::size_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const auto& s = slots_[i];
      if (s.len == kNone || (s.hash == h && std::string_view(keys_).substr(s.off, s.len) == id)) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const auto& s : old) {
      if (s.len == kNone) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].len != kNone) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::string keys_;
  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  std::size_t count_ = 0;
};

// Every listed step object, written once into one buffer. The steps of one task usually
// sit side by side in the table, so they share one stretch and skip the lookup.
class StepTexts {
 public:
  void reserve(std::size_t tasks, std::size_t steps, std::size_t bytes) {
    chains_.reserve(tasks);
    stretches_.reserve(std::min(tasks, steps));
    text_.reserve(bytes);
  }
  void add(std::string_view task_id, const auto& write_object) {
    if (last_ == kNone || task_id != last_id_) {
      last_ = chains_.find_or_add(task_id);
      last_id_.assign(task_id);
    }
    Chain& chain = chains_.at(last_);
    const std::size_t begin = text_.size();
    if (chain.tail != kNone && stretches_[chain.tail].end == begin) {
      text_ += ',';
      write_object(text_);
      stretches_[chain.tail].end = text_.size();
      return;
    }
    write_object(text_);
    const auto index = static_cast<std::uint32_t>(stretches_.size());
    stretches_.push_back({begin, text_.size(), kNone});
    if (chain.tail == kNone) chain.head = index;
    else stretches_[chain.tail].next = index;
    chain.tail = index;
  }

  // The task's step objects, comma-separated, in the table's order.
  template <class Out>
  void append_steps_of(Out& out, std::string_view task_id) const {
    const Chain* chain = chains_.find(task_id);
    if (!chain) return;
    for (auto i = chain->head; i != kNone; i = stretches_[i].next) {
      if (i != chain->head) out += ',';
      out += std::string_view(text_).substr(stretches_[i].begin, stretches_[i].end - stretches_[i].begin);
    }
  }

  std::size_t size() const { return text_.size() + stretches_.size(); }
  std::size_t tasks() const { return chains_.size(); }

 private:
  struct Stretch {
    std::size_t begin, end;
    std::uint32_t next;
  };
  std::string text_;
  std::vector<Stretch> stretches_;
  ChainIndex chains_;
  std::string last_id_;
  std::uint32_t last_ = kNone;  // slot of last_id_'s chain
};

// Bytes reserved per listed row. Reserving too much costs only address space (untouched
// pages are never faulted in); too little regrows the buffer, copying it and faulting in
// fresh pages once more.
constexpr std::size_t kStepBytes = 256, kTaskBytes = 512;
constexpr std::int64_t kMostRowsReserved = 1 << 18;

struct RowCounts {
  std::size_t tasks = 0, steps = 0;
};

// The tables' largest rowids: read without a scan, and no fewer than the rows unless
// rows were given ids of their own. Nothing when they cannot be read.
RowCounts row_counts(Connection& c) {
  auto r = c.query_one("SELECT (SELECT max(rowid) FROM tasks), (SELECT max(rowid) FROM task_steps)", {},
                       [](const Row& r) -> Result<RowCounts> {
                         auto bounded = [&](int i) {
                           auto v = r.opt_i64(i);
                           return v && *v ? static_cast<std::size_t>(std::clamp(**v, std::int64_t{0}, kMostRowsReserved)) : 0;
                         };
                         return RowCounts{bounded(0), bounded(1)};
                       });
  return r ? *r : RowCounts{};
}

// Every field is written, in the records' order: the first key opens the object.
static_assert(std::tuple_size_v<decltype(fields::description<TaskRecord>().fields)> == 9 &&
                  std::tuple_size_v<decltype(fields::description<TaskStepRecord>().fields)> == 7,
              "write_tasks_json writes every field");
using fields::key_text;

// Constant runs of the text joined into one append each, as one literal once held them.
template <const std::string_view&... Parts>
constexpr auto joined_chars = [] {
  std::array<char, (Parts.size() + ...)> a{};
  std::size_t n = 0;
  ((std::copy(Parts.begin(), Parts.end(), a.begin() + n), n += Parts.size()), ...);
  return a;
}();
template <const std::string_view&... Parts>
constexpr std::string_view joined{joined_chars<Parts...>.data(), joined_chars<Parts...>.size()};
constexpr std::string_view kNull = "null", kOpenList = "[";

template <class Out>
Status write_tasks_json(const DbState& db, Out& body) {
  // Polled by the front end and long on a large file: it must not hold the writers.
  VR_TRY(g, db.read(kLockFailed));
  // Prepared in the records' order, so a missing table fails with the same text.
  VR_TRY(tasks, g->prepare("SELECT id, goal, status, conversation_id, workspace_dir, mode, preferred_key_id, "
                           "interaction_mode FROM tasks ORDER BY id DESC"));
  VR_TRY(steps, g->prepare("SELECT task_id, id, description, status, result, reasoning FROM task_steps"));
  const RowCounts counts = row_counts(g.conn());
  StepTexts step_texts;
  step_texts.reserve(counts.tasks, counts.steps, counts.steps * kStepBytes);
  each_row(steps, [&](const Row& r) {
    auto task_id = r.opt_text_view(0), description = r.opt_text_view(2), status = r.opt_text_view(3);
    auto id = r.i64(1);
    auto result = r.opt_text_view(4), reasoning = r.opt_text_view(5);
    if (!task_id || !*task_id || !id || !description || !*description || !status || !*status || !result || !reasoning)
      return;
    step_texts.add(**task_id, [&](std::string& out) {
      out += key_text<&TaskStepRecord::id>;
      json_text::append_int(out, *id);
      out += key_text<&TaskStepRecord::task_id>;
      json_text::append_string(out, **task_id);
      // The listing shows no step's agent.
      out += joined<key_text<&TaskStepRecord::assigned_agent_id>, kNull, key_text<&TaskStepRecord::description>>;
      json_text::append_string(out, **description);
      out += key_text<&TaskStepRecord::status>;
      json_text::append_string(out, **status);
      out += key_text<&TaskStepRecord::result>;
      text_or_null(out, *result);
      out += key_text<&TaskStepRecord::reasoning>;
      text_or_null(out, *reasoning);
      out += '}';
    });
  });
  body.reserve(2 + step_texts.size() + kTaskBytes * std::max(counts.tasks, step_texts.tasks()));
  body += '[';
  bool first = true;
  each_row(tasks, [&](const Row& r) {
    auto id = r.opt_text_view(0), goal = r.opt_text_view(1), status = r.opt_text_view(2);
    if (!id || !*id || !goal || !*goal || !status || !*status) return;
    Out& h = body;
    if (!first) h += ',';
    first = false;
    h += key_text<&TaskRecord::id>;
    json_text::append_string(h, **id);
    h += key_text<&TaskRecord::conversation_id>;
    json_text::append_string(h, lenient_view(r.opt_text_view(3)).value_or(""));
    h += key_text<&TaskRecord::goal>;
    json_text::append_string(h, **goal);
    h += key_text<&TaskRecord::status>;
    json_text::append_string(h, **status);
    h += key_text<&TaskRecord::workspace_dir>;
    text_or_null(h, lenient_view(r.opt_text_view(4)));
    h += key_text<&TaskRecord::mode>;
    text_or_null(h, lenient_view(r.opt_text_view(5)));
    h += key_text<&TaskRecord::preferred_key_id>;
    if (auto k = lenient_view(r.opt_i64(6))) json_text::append_int(h, *k);
    else h += "null";
    h += key_text<&TaskRecord::interaction_mode>;
    text_or_null(h, lenient_view(r.opt_text_view(7)));
    h += joined<key_text<&TaskRecord::steps>, kOpenList>;
    // Two listed tasks never share an id: tasks.id is the primary key.
    step_texts.append_steps_of(h, **id);
    h += "]}";
  });
  body += ']';
  return {};
}

}  // namespace

Result<std::string> get_tasks_json(const DbState& db) {
  std::string body;
  VR_CHECK(write_tasks_json(db, body));
  return body;
}

Result<ojson> get_tasks_reply(const DbState& db) {
  json_text::RawText body;
  VR_CHECK(write_tasks_json(db, body));
  return std::move(body).take();
}

Status delete_task(const DbState& db, const std::string& id, const StopMission& stop_mission) {
  // Before the lock: a mission holding the database must still be told to stop.
  if (stop_mission) stop_mission(id);
  const LockDbTimeouts wait;
  VR_TRY(g, lock_db(db, wait));
  auto& conn = g.conn();
  // Another process holding the file's write lock is waited for as long as the lock
  // above, not SQLite's usual five seconds, and is reported with the same text.
  struct BusyWait {
    Connection& c;
    ~BusyWait() { c.set_busy_timeout(kBusyTimeout); }
  } restore{conn};
  conn.set_busy_timeout(wait.attempts * wait.interval);
  auto busy_or = [&](Connection& c, const Result<std::int64_t>& r) -> Status {
    if (r) return {};
    return fail(c.last_failure_busy() ? std::string(kDatabaseBusy) : r.error());
  };
  auto conversation = get_task_conversation(conn, id);
  return in_transaction(conn, [&](Connection& c) -> Status {
    for (const char* sql : {"DELETE FROM task_steps WHERE task_id = ?1", "DELETE FROM delegation_subtasks WHERE task_id = ?1",
                            "DELETE FROM task_nodes WHERE task_id = ?1",
                            "DELETE FROM task_retrospective_nodes WHERE task_id = ?1"}) {
      auto r = c.execute(sql, {id});
      if (!r && c.last_failure_busy()) return fail(std::string(kDatabaseBusy));
    }
    VR_CHECK(busy_or(c, c.execute("DELETE FROM tasks WHERE id = ?1", {id})));
    if (conversation) {
      // A conversation another task still names stays, and keeps its messages.
      (void)in_transaction(c, [&](Connection& c2) -> Status {
        VR_CHECK(c2.execute("DELETE FROM messages WHERE conversation_id = ?1", {*conversation}));
        VR_CHECK(c2.execute("DELETE FROM conversations WHERE id = ?1", {*conversation}));
        return {};
      });
    }
    return {};
  });
}

Status set_task_mode(const DbState& db, const std::string& id, const std::string& mode) {
  return db.write([&](Connection& c) -> Status {
    VR_CHECK(c.execute("UPDATE tasks SET mode = ?1 WHERE id = ?2", {mode, id}));
    return {};
  }, kLockFailed);
}

Status update_task_status(const DbState& db, const std::string& id, const std::string& status) {
  return db.write([&](Connection& c) { return write_task_status(c, id, status); }, kLockFailed);
}

}  // namespace varnel::store
