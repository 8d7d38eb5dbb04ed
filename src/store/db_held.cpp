// The writes held for a round's commit (write_held), and the commit that takes them,
// its sync left to the syncer where the round allows it.
#include "store/db_state_parts.hpp"

#include <sqlite3.h>

#include "store/record_row.hpp"

namespace varnel::store {

void DbState::write_held(RoundId round, std::function<bool(Connection&)> body, std::function<void()> then) const {
  if (round) {
    std::lock_guard lk(s_->held_mu);
    auto open =
        std::find_if(s_->open_rounds.begin(), s_->open_rounds.end(), [&](const OpenRound& r) { return r.id == round; });
    if (open != s_->open_rounds.end()) {
      s_->held.push_back(
          std::make_unique<Held>(Held{std::move(body), std::move(then), open->aside, open->outcome, open->events}));
      s_->held_count = s_->held.size();
      return;
    }
  }
  auto g = lock();
  if (!g || s_->sync_failure()) return;
  auto& c = g->conn();
  // A write the disk refused is not followed up as if it were in.
  const auto refused = c.disk_failures();
  if (body(c) && then && c.disk_failures() == refused) then();
}

// As in commit_together: a failed statement is undone by SQLite alone and the other
// writes stay; only when the transaction fails as a whole does each write run again on
// its own, and a `then` runs only for work that is in. Where the disk refused the
// round's pages, nothing of it is kept (each write alone would meet the same disk) and
// the scopes' outcomes learn why.
void DbState::run_held(Shared& s, FollowUps& out, bool aside) {
  std::vector<std::unique_ptr<Held>> items;
  {
    std::lock_guard lk(s.held_mu);
    items.swap(s.held);
    s.held_count = 0;
  }
  if (items.empty()) return;
  auto fail_all = [&](const std::string& text) {
    for (auto& item : items)
      if (item->outcome) item->outcome->fail(text);
  };
  if (auto failed = s.sync_failure()) return fail_all(*failed);
  auto& c = s.conn;
  std::vector<char> ran(items.size(), 0);
  auto run = [&](std::size_t i) {
    if (s.poisoned) return;
    try {
      ran[i] = items[i]->body(c) ? 1 : 0;
    } catch (...) {
      s.poisoned = true;  // as a guard left by an exception
    }
  };
  // The log's sync is left to the syncer. NORMAL still syncs around a checkpoint, so
  // the file stays whole; only the commit's own sync moves. The level is set as the
  // statement is prepared, so these never come from the kept statements.
  struct Level {
    Connection& c;
    int restore_to;
    bool relaxed;
    // On every way out: a later commit that waits for its sync must have it.
    ~Level() {
      if (relaxed)
        (void)sqlite3_exec(c.raw(), fmt::format("PRAGMA synchronous = {}", restore_to).c_str(), nullptr, nullptr,
                           nullptr);
    }
  } level{c, s.aside_level,
          aside && !c.transaction_open() &&
              sqlite3_exec(c.raw(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK};
  const auto refused_before = c.disk_failures();
  auto disk_refused = [&] { return c.disk_failures() != refused_before; };
  // A commit whose sync SQLite could not make is lost as a failed sync of the syncer's is.
  auto lost = [&](const std::string& reason) {
    if (auto failed = s.sync_failure()) return fail_all(*failed);
    fail_all(rows_not_written_text(reason));
  };
  bool together = !c.transaction_open() && c.execute_batch("BEGIN IMMEDIATE");
  for (std::size_t i = 0; together && i < items.size(); ++i) {
    run(i);
    together = c.transaction_open();
  }
  if (together && (disk_refused() || !c.execute_batch("COMMIT"))) {
    if (c.transaction_open()) (void)c.execute_batch("ROLLBACK");
    if (c.transaction_open()) return lost(c.last_error());  // nothing can be committed now
    together = false;
  }
  if (disk_refused()) return lost(c.last_disk_failure());
  if (!together) {
    std::fill(ran.begin(), ran.end(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) run(i);
    if (disk_refused()) return lost(c.last_disk_failure());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (aside) {
      out.add_outcome(items[i]->outcome);
      out.add_order(items[i]->events);
    }
    if (ran[i] && items[i]->then) out.then.push_back({std::move(items[i]->then), items[i]->events});
  }
}

namespace {
// Read afresh: a kept statement would give the level as it stood when it was prepared.
int sync_level_now(Connection& c) {
  sqlite3_stmt* st = nullptr;
  int level = -1;
  if (sqlite3_prepare_v2(c.raw(), "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    level = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return level;
}
}  // namespace

DbState::Aside DbState::commit_aside_taken(FollowUps& then) const {
  auto& c = s_->conn;
  if (s_->aside_level < 0) {
    // Only a commit that would sync the log itself gains by syncing it aside.
    auto mode = c.query_one("PRAGMA journal_mode", {}, row_as<std::string>);
    const int level = sync_level_now(c);
    s_->aside_level = !s_->file.empty() && mode && *mode == "wal" && level >= 2 ? level : 0;
  }
  if (s_->aside_level == 0) return Aside::No;
  auto log = s_->log_file();
  run_held(*s_, then, true);
  if (then.empty()) return Aside::Done;
  if (!log) log = s_->log_file();  // the log these writes made
  if (!s_->syncer) {
    try {
      s_->syncer = std::make_unique<Syncer>(*s_);
    } catch (const std::system_error& e) {
      // No thread for it: the sync here, and the follow-ups are the caller's, as a plain commit's are.
      log::error("[VR-Store] no thread to sync the database log: {}", e.what());
      if (auto failed = log ? log->sync() : log_sync_failed(ENOENT)) {
        s_->note_sync_failure(*failed);
        s_->refuse_writes_if_unsynced();
        then.fail(*failed);
      }
      return Aside::FollowUpHere;
    }
  }
  // What the rounds send from now on goes out behind these rows' announcements.
  auto sent = std::make_shared<platform::EventsAside>();
  for (auto& order : then.orders) order->after(sent);
  s_->syncer->add({std::move(then), sent, std::move(log)});
  return Aside::Done;
}

bool DbState::commit_held_aside() const {
  FollowUps then;
  {
    std::unique_lock lk(s_->mu);
    if (s_->poisoned) return false;
    s_->refuse_writes_if_unsynced();
    switch (commit_aside_taken(then)) {
      case Aside::No:
        return false;
      case Aside::Done:
        return true;
      case Aside::FollowUpHere:
        break;
    }
  }
  then.run();
  return true;
}

void DbState::run_taken_held() const {
  // Taking the connection midway (a read before the round's request) commits what the
  // rounds queued as their ends would: the sync aside when every queued write allows it,
  // whoever takes it. The follow-ups run under the guard; their events wait for its end.
  bool aside = false;
  {
    std::lock_guard lk(s_->held_mu);
    aside = !s_->held.empty() && std::all_of(s_->held.begin(), s_->held.end(), [](const auto& w) { return w->aside; });
  }
  FollowUps later;
  if (!aside || commit_aside_taken(later) == Aside::No) run_held(*s_, later, false);
  later.run();
}

}  // namespace varnel::store
