#include "store/tasks.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "core/utf8.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/task_lookups.hpp"
#include "store/transaction.hpp"

namespace varnel::store {

Status create_task(const DbState& db, const std::string& id, const std::string& conversation_id,
                   const std::string& goal, const std::optional<std::string>& mode,
                   std::optional<std::int64_t> preferred_key_id) {
  return db.write(
      [&](Connection& c) -> Status {
        VR_CHECK(
            c.execute("INSERT INTO tasks (id, conversation_id, goal, status, mode, preferred_key_id) "
                      "VALUES (?1, ?2, ?3, 'pending', ?4, ?5)",
                      {id, conversation_id, goal, mode.value_or("standard"), or_sql_null(preferred_key_id)}));
        return {};
      },
      kLockFailed);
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
  const auto unstored = db.unstored_statuses();
  for (auto& t : tasks)
    if (auto it = unstored.find(t.id); it != unstored.end()) t.status = it->second;
  for (auto& s : steps) {
    auto it = by_task.find(s.task_id);
    if (it != by_task.end()) it->second->push_back(std::move(s));
  }
  return tasks;
}

namespace {

template <class Out>
void text_or_null(Out& out, const std::optional<std::string_view>& v) {
  if (v)
    json_text::append_string(out, *v);
  else
    out += "null";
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

// The listing's columns read straight from its statements, with the checks of Row's
// readers and without their per-read index check and error text: a column of valid
// UTF-8 text or NULL, and one of an integer or NULL; false for any other value.
bool text_column(sqlite3_stmt* s, int i, std::optional<std::string_view>& out) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_TEXT:
      break;
    default:
      return false;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  const std::string_view v(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  if (!utf8::valid(v)) return false;
  out = v;
  return true;
}
bool int_column(sqlite3_stmt* s, int i, std::optional<std::int64_t>& out) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      out.reset();
      return true;
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(s, i);
      return true;
    default:
      return false;
  }
}
// A text the row cannot go without: present, valid and not empty.
bool required_text(sqlite3_stmt* s, int i, std::string_view& out) {
  std::optional<std::string_view> v;
  if (!text_column(s, i, v) || !v || v->empty()) return false;
  out = *v;
  return true;
}
// A text read leniently: what would be refused reads as NULL.
std::optional<std::string_view> lenient_text(sqlite3_stmt* s, int i) {
  std::optional<std::string_view> v;
  return text_column(s, i, v) ? v : std::nullopt;
}

constexpr std::uint32_t kNone = UINT32_MAX;

// A long listing's buffers are written once, front to back: on huge pages their first
// touch costs a fault per 2 MiB rather than one per 4 KiB page.
void advise_huge_pages(const void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (n < 4 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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
    advise_huge_pages(text_.data(), text_.capacity());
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
    if (chain.tail == kNone)
      chain.head = index;
    else
      stretches_[chain.tail].next = index;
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
  auto r = c.query_one(
      "SELECT (SELECT max(rowid) FROM tasks), (SELECT max(rowid) FROM task_steps)", {},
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

// A listed step's fields, read as the records read them; false for a row they refuse.
struct StepFields {
  std::string_view task_id, description, status;
  std::optional<std::int64_t> id;
  std::optional<std::string_view> result, reasoning;
  bool read(sqlite3_stmt* sr) {
    return required_text(sr, 0, task_id) && int_column(sr, 1, id) && id && required_text(sr, 2, description) &&
           required_text(sr, 3, status) && text_column(sr, 4, result) && text_column(sr, 5, reasoning);
  }
  template <class Out>
  void write(Out& out) const {
    out += key_text<&TaskStepRecord::id>;
    json_text::append_int(out, *id);
    out += key_text<&TaskStepRecord::task_id>;
    json_text::append_string(out, task_id);
    // The listing shows no step's agent.
    out += joined<key_text<&TaskStepRecord::assigned_agent_id>, kNull, key_text<&TaskStepRecord::description>>;
    json_text::append_string(out, description);
    out += key_text<&TaskStepRecord::status>;
    json_text::append_string(out, status);
    out += key_text<&TaskStepRecord::result>;
    text_or_null(out, result);
    out += key_text<&TaskStepRecord::reasoning>;
    text_or_null(out, reasoning);
    out += '}';
  }
};

// A listed task's object up to its open step list; false, writing nothing, for a row the
// records refuse.
// Statuses the store could not keep after a failed sync, by task id (see DbState).
using Unstored = std::map<std::string, std::string, std::less<>>;

template <class Out>
bool write_task_head(sqlite3_stmt* tr, Out& h, bool first, std::string_view& id, const Unstored& unstored) {
  std::string_view goal, status;
  if (!required_text(tr, 0, id) || !required_text(tr, 1, goal) || !required_text(tr, 2, status)) return false;
  if (auto it = unstored.find(id); it != unstored.end()) status = it->second;
  if (!first) h += ',';
  h += key_text<&TaskRecord::id>;
  json_text::append_string(h, id);
  h += key_text<&TaskRecord::conversation_id>;
  json_text::append_string(h, lenient_text(tr, 3).value_or(""));
  h += key_text<&TaskRecord::goal>;
  json_text::append_string(h, goal);
  h += key_text<&TaskRecord::status>;
  json_text::append_string(h, status);
  h += key_text<&TaskRecord::workspace_dir>;
  text_or_null(h, lenient_text(tr, 4));
  h += key_text<&TaskRecord::mode>;
  text_or_null(h, lenient_text(tr, 5));
  h += key_text<&TaskRecord::preferred_key_id>;
  std::optional<std::int64_t> key;
  if (int_column(tr, 6, key) && key)
    json_text::append_int(h, *key);
  else
    h += "null";
  h += key_text<&TaskRecord::interaction_mode>;
  text_or_null(h, lenient_text(tr, 7));
  h += joined<key_text<&TaskRecord::steps>, kOpenList>;
  return true;
}

// The listing in one pass over each table, steps written straight into the body, when
// every task's steps sit side by side in the step table with the newest task's last (as
// a mission writes them): read newest first they come in the tasks' listing order
// (tasks.id descending, compared bytewise as SQLite's BINARY collation does), and each
// task's own go back into table order. False, with part of a body written, when a step
// turns up that could belong to a task already written (steps apart, steps of no listed
// task, ids out of order), a task comes out of the listing's order or a step read fails:
// the caller then writes the listing the general way.
template <class Out>
bool write_merged(Statement& tasks, Statement& steps, Out& body, const Unstored& unstored) {
  sqlite3_stmt* const tr = tasks.raw();
  sqlite3_stmt* const sr = steps.raw();
  auto step_rows = steps.rows();
  StepFields step;
  bool have_step = false, accepted = false;
  const auto advance = [&] {
    auto r = step_rows.next();
    if (!r) return false;
    have_step = r->has_value();
    accepted = have_step && step.read(sr);
    return true;
  };
  if (!advance()) return false;
  std::string group;  // the current task's step objects, newest first
  std::vector<std::size_t> starts;
  std::string last_id;
  bool first = true;
  auto task_rows = tasks.rows();
  for (;;) {
    auto r = task_rows.next();
    if (!r || !*r) break;  // a failing task read ends the rows, as below
    std::string_view id;
    if (!write_task_head(tr, body, first, id, unstored)) continue;
    if (!first && id.compare(last_id) >= 0) return false;  // not in the listing's order
    first = false;
    group.clear();
    starts.clear();
    for (; have_step;) {
      if (accepted) {
        const int order = step.task_id.compare(id);
        if (order > 0) return false;
        if (order < 0) break;  // a later task's
        starts.push_back(group.size());
        step.write(group);
      }
      if (!advance()) return false;
    }
    for (std::size_t k = starts.size(); k-- > 0;) {
      if (k + 1 != starts.size()) body += ',';
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : group.size();
      body += std::string_view(group).substr(starts[k], end - starts[k]);
    }
    body += "]}";
    last_id.assign(id);
  }
  // What is left belongs to no listed task only when it sorts below the last one.
  for (; have_step;) {
    if (accepted && !first && step.task_id.compare(last_id) >= 0) return false;
    if (!advance()) return false;
  }
  body += ']';
  return true;
}

template <class Out>
Status write_tasks_json(const DbState& db, Out& body) {
  // Polled by the front end and long on a large file: it must not hold the writers.
  VR_TRY(g, db.read(kLockFailed));
  const Unstored unstored = db.unstored_statuses();
  // Prepared in the records' order, so a missing table fails with the same text.
  VR_TRY(tasks, g->prepare("SELECT id, goal, status, conversation_id, workspace_dir, mode, preferred_key_id, "
                           "interaction_mode FROM tasks ORDER BY id DESC"));
  VR_TRY(steps, g->prepare("SELECT task_id, id, description, status, result, reasoning FROM task_steps"));
  const RowCounts counts = row_counts(g.conn());
  auto newest_first = g->prepare(
      "SELECT task_id, id, description, status, result, reasoning FROM task_steps "
      "ORDER BY id DESC");
  // Tasks are made with rising ids, so the table read backwards lists them in order
  // without a lookup per row through the id index; the pass checks that it does.
  auto tasks_backwards = g->prepare(
      "SELECT id, goal, status, conversation_id, workspace_dir, mode, preferred_key_id, "
      "interaction_mode FROM tasks ORDER BY rowid DESC");
  if (newest_first && tasks_backwards) {
    body.reserve(2 + kStepBytes * counts.steps + kTaskBytes * counts.tasks);
    advise_huge_pages(body.data(), body.capacity());
    body += '[';
    if (write_merged(*tasks_backwards, *newest_first, body, unstored)) return {};
    body.clear();
  }
  StepTexts step_texts;
  step_texts.reserve(counts.tasks, counts.steps, counts.steps * kStepBytes);
  sqlite3_stmt* const sr = steps.raw();
  each_row(steps, [&](const Row&) {
    StepFields step;
    if (step.read(sr)) step_texts.add(step.task_id, [&](std::string& out) { step.write(out); });
  });
  body.reserve(2 + step_texts.size() + kTaskBytes * std::max(counts.tasks, step_texts.tasks()));
  advise_huge_pages(body.data(), body.capacity());
  body += '[';
  bool first = true;
  sqlite3_stmt* const tr = tasks.raw();
  each_row(tasks, [&](const Row&) {
    std::string_view id;
    if (!write_task_head(tr, body, first, id, unstored)) return;
    first = false;
    // Two listed tasks never share an id: tasks.id is the primary key.
    step_texts.append_steps_of(body, id);
    body += "]}";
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
    for (const char* sql :
         {"DELETE FROM task_steps WHERE task_id = ?1", "DELETE FROM delegation_subtasks WHERE task_id = ?1",
          "DELETE FROM task_nodes WHERE task_id = ?1", "DELETE FROM task_retrospective_nodes WHERE task_id = ?1"}) {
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
  return db.write(
      [&](Connection& c) -> Status {
        VR_CHECK(c.execute("UPDATE tasks SET mode = ?1 WHERE id = ?2", {mode, id}));
        return {};
      },
      kLockFailed);
}

Status update_task_status(const DbState& db, const std::string& id, const std::string& status) {
  return db.write([&](Connection& c) { return write_task_status(c, id, status); }, kLockFailed);
}

}  // namespace varnel::store
