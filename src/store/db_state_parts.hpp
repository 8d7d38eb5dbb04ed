// The parts of DbState that its files share: the readers' pool, the writers waiting for
// a commit, the writes a round holds, what a commit hands on, the log's descriptor and
// the thread that syncs it. For src/store's own files only.
#pragma once
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.hpp"
#include "store/db_state.hpp"
#include "store/log_watch.hpp"

namespace varnel::store {

// Read connections not in use; a listing takes one, or opens one when none is idle.
struct ReadGuard::Pool {
  std::string path;
  std::atomic<bool> usable{true};  // false once a reader found the file not in WAL mode
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
};

// A body waiting for its commit, on its caller's stack until `done`.
struct DbState::Writer {
  const std::function<Status(Connection&)>* body;
  std::string_view poison_text;
  Status result;
  std::exception_ptr thrown;
  bool done = false;  // under Group::mu; result and thrown are final once it is set
};

// The bodies waiting for the connection. One waiting writer at a time leads: it takes
// the connection, then every body queued by then, and commits them together.
struct DbState::Group {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Writer*> queue;
  bool leading = false;
};

// The failure's text of a sync of the log that failed with `err`, which it logs.
std::string log_sync_failed(int err);

// What a commit hands on: the follow-ups of the work that is in, each with its round's
// event order; and, where its sync was left aside, the outcomes and orders of every
// write it held, which learn if the sync fails and wait for it.
struct DbState::FollowUps {
  struct Then {
    std::function<void()> fn;
    std::shared_ptr<platform::EventOrder> order;
  };
  std::vector<Then> then;
  std::vector<std::shared_ptr<HeldOutcome>> outcomes;
  std::vector<std::shared_ptr<platform::EventOrder>> orders;
  void add_outcome(const std::shared_ptr<HeldOutcome>& o) {
    if (o && std::find(outcomes.begin(), outcomes.end(), o) == outcomes.end()) outcomes.push_back(o);
  }
  void add_order(const std::shared_ptr<platform::EventOrder>& o) {
    if (o && std::find(orders.begin(), orders.end(), o) == orders.end()) orders.push_back(o);
  }
  bool empty() const { return then.empty() && outcomes.empty(); }
  // The sync failed: nothing of the work is announced, and its runs learn why.
  void fail(const std::string& text) {
    then.clear();
    for (auto& o : outcomes) o->fail(text);
  }
  // Each in its place in its round's order (behind what that round still has aside), or now.
  void run() {
    for (auto& t : std::exchange(then, {})) {
      auto guarded = [fn = std::move(t.fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          log::error("[VR-Store] a commit's follow-up failed: {}", e.what());
        }
      };
      if (t.order)
        t.order->run(std::move(guarded));
      else
        guarded();
    }
  }
};

// Syncs the write-ahead log after commits that did not wait for it, then runs their
// follow-ups in commit order. One sync serves every commit queued by the time it starts.
// A failed sync announces none of them: as with a failed commit, their rows may be gone.
struct DbState::Syncer {
  struct Job {
    FollowUps then;
    std::shared_ptr<platform::EventsAside> sent;
    std::shared_ptr<LogWatch> log;  // the log the job's commits went to
  };
  explicit Syncer(Shared& state);
  ~Syncer();
  void add(Job job);
  Shared& state;  // owns this syncer
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;  // under mu
  bool stop = false;     // under mu
  std::thread worker;    // last: it starts once the rest is ready

 private:
  void run();
};

// A short write queued for its round's commit.
struct DbState::Held {
  std::function<bool(Connection&)> body;
  std::function<void()> then;
  bool aside = false;                            // queued into a round whose sync may run aside
  std::shared_ptr<HeldOutcome> outcome;          // the round's, if it has one
  std::shared_ptr<platform::EventOrder> events;  // the round's, if it has one
};

}  // namespace varnel::store
