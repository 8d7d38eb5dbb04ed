#include "store/tasks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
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

// The listing's rows as their records read them (TaskRecord's columns, and TaskStepRecord's
// but the agent, which the listing does not show), their texts viewed in the statement's
// row: valid until its cursor moves.
struct ListedTask {
  std::string_view id, conversation_id, goal, status;
  std::optional<std::string_view> workspace_dir, mode;
  std::optional<std::int64_t> preferred_key_id;
  std::optional<std::string_view> interaction_mode;
};
VARNEL_RECORD(ListedTask, field("id", &T::id), field("conversation_id", &T::conversation_id).with<Lenient>(),
              field("goal", &T::goal), field("status", &T::status),
              field("workspace_dir", &T::workspace_dir).with<Lenient>(), field("mode", &T::mode).with<Lenient>(),
              field("preferred_key_id", &T::preferred_key_id).with<Lenient>(),
              field("interaction_mode", &T::interaction_mode).with<Lenient>())

struct ListedStep {
  std::int64_t id = 0;
  std::string_view task_id, description, status;
  std::optional<std::string_view> result, reasoning;
};
VARNEL_RECORD(ListedStep, field("id", &T::id), field("task_id", &T::task_id), field("description", &T::description),
              field("status", &T::status), field("result", &T::result), field("reasoning", &T::reasoning))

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
  using Largest = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  auto r =
      c.query_one("SELECT (SELECT max(rowid) FROM tasks), (SELECT max(rowid) FROM task_steps)", {}, row_as<Largest>);
  if (!r) return {};
  auto bounded = [](const std::optional<std::int64_t>& v) {
    return v ? static_cast<std::size_t>(std::clamp(*v, std::int64_t{0}, kMostRowsReserved)) : 0;
  };
  return RowCounts{bounded(r->first), bounded(r->second)};
}

// Every field is written, in the records' order: the first key opens the object.
static_assert(std::tuple_size_v<decltype(fields::description<TaskRecord>().fields)> == 9 &&
                  std::tuple_size_v<decltype(fields::description<TaskStepRecord>().fields)> == 7,
              "write_tasks_json writes every field");
using fields::key_text;

// Constant runs of the text joined into one append each, as one literal once held them.
template <const std::string_view&... Parts>
constexpr auto kJoinedChars = [] {
  std::array<char, (Parts.size() + ...)> a{};
  std::size_t n = 0;
  ((std::copy(Parts.begin(), Parts.end(), a.begin() + n), n += Parts.size()), ...);
  return a;
}();
template <const std::string_view&... Parts>
constexpr std::string_view kJoined{kJoinedChars<Parts...>.data(), kJoinedChars<Parts...>.size()};
constexpr std::string_view kNull = "null", kOpenList = "[";

// Statuses the store could not keep after a failed sync, by task id (see DbState).
using Unstored = std::map<std::string, std::string, std::less<>>;

template <class Out>
void write_step(Out& out, const ListedStep& step) {
  out += key_text<&TaskStepRecord::id>;
  json_text::append_int(out, step.id);
  out += key_text<&TaskStepRecord::task_id>;
  json_text::append_string(out, step.task_id);
  // The listing shows no step's agent.
  out += kJoined<key_text<&TaskStepRecord::assigned_agent_id>, kNull, key_text<&TaskStepRecord::description>>;
  json_text::append_string(out, step.description);
  out += key_text<&TaskStepRecord::status>;
  json_text::append_string(out, step.status);
  out += key_text<&TaskStepRecord::result>;
  text_or_null(out, step.result);
  out += key_text<&TaskStepRecord::reasoning>;
  text_or_null(out, step.reasoning);
  out += '}';
}

// A listed task's object up to its open step list, with the status the store could not
// keep where there is one.
template <class Out>
void write_task_head(Out& h, const ListedTask& task, bool first, const Unstored& unstored) {
  std::string_view status = task.status;
  if (auto it = unstored.find(task.id); it != unstored.end()) status = it->second;
  if (!first) h += ',';
  h += key_text<&TaskRecord::id>;
  json_text::append_string(h, task.id);
  h += key_text<&TaskRecord::conversation_id>;
  json_text::append_string(h, task.conversation_id);
  h += key_text<&TaskRecord::goal>;
  json_text::append_string(h, task.goal);
  h += key_text<&TaskRecord::status>;
  json_text::append_string(h, status);
  h += key_text<&TaskRecord::workspace_dir>;
  text_or_null(h, task.workspace_dir);
  h += key_text<&TaskRecord::mode>;
  text_or_null(h, task.mode);
  h += key_text<&TaskRecord::preferred_key_id>;
  if (task.preferred_key_id)
    json_text::append_int(h, *task.preferred_key_id);
  else
    h += kNull;
  h += key_text<&TaskRecord::interaction_mode>;
  text_or_null(h, task.interaction_mode);
  h += kJoined<key_text<&TaskRecord::steps>, kOpenList>;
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
  auto step_rows = steps.rows();
  ListedStep step;
  bool have_step = false, accepted = false;
  const auto advance = [&] {
    auto r = step_rows.next();
    if (!r) return false;
    have_step = r->has_value();
    accepted = false;
    if (have_step)
      if (auto read = read_row<ListedStep>(**r)) step = *read, accepted = true;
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
    auto task = read_row<ListedTask>(**r);
    if (!task) continue;
    const std::string_view id = task->id;
    write_task_head(body, *task, first, unstored);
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
        write_step(group, step);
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
  static const std::string task_columns = "SELECT " + column_list<ListedTask>() + " FROM tasks ORDER BY ",
                           step_columns = "SELECT " + column_list<ListedStep>() + " FROM task_steps";
  VR_TRY(tasks, g->prepare(task_columns + "id DESC"));
  VR_TRY(steps, g->prepare(step_columns));
  const RowCounts counts = row_counts(g.conn());
  auto newest_first = g->prepare(step_columns + " ORDER BY id DESC");
  // Tasks are made with rising ids, so the table read backwards lists them in order
  // without a lookup per row through the id index; the pass checks that it does.
  auto tasks_backwards = g->prepare(task_columns + "rowid DESC");
  if (newest_first && tasks_backwards) {
    body.reserve(2 + kStepBytes * counts.steps + kTaskBytes * counts.tasks);
    advise_huge_pages(body.data(), body.capacity());
    body += '[';
    if (write_merged(*tasks_backwards, *newest_first, body, unstored)) return {};
    body.clear();
  }
  StepTexts step_texts;
  step_texts.reserve(counts.tasks, counts.steps, counts.steps * kStepBytes);
  each_row(steps, [&](const Row& r) {
    if (auto step = read_row<ListedStep>(r))
      step_texts.add(step->task_id, [&](std::string& out) { write_step(out, *step); });
  });
  body.reserve(2 + step_texts.size() + kTaskBytes * std::max(counts.tasks, step_texts.tasks()));
  advise_huge_pages(body.data(), body.capacity());
  body += '[';
  bool first = true;
  each_row(tasks, [&](const Row& r) {
    auto task = read_row<ListedTask>(r);
    if (!task) return;
    write_task_head(body, *task, first, unstored);
    first = false;
    // Two listed tasks never share an id: tasks.id is the primary key.
    step_texts.append_steps_of(body, task->id);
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
