// A round's commit (RoundCommit): the id the store gives it, its end, and what became of
// its writes (HeldOutcome).
#include "store/db_state_parts.hpp"

namespace varnel::store {

std::optional<std::string> HeldOutcome::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void HeldOutcome::fail(const std::string& text) {
  std::lock_guard lk(mu_);
  if (!failure_) failure_ = text;
}

std::string rows_not_written_text(std::string_view reason) {
  return fmt::format("The round's rows could not be written: {}", reason);
}

std::optional<std::string> rows_failure(const HeldOutcome& rows, const DbState& db) {
  if (auto failure = rows.failure()) return failure;
  return db.sync_failure();
}

namespace {
// Every store's rounds are numbered from one count, so no id names a round of another store.
std::atomic<std::uint64_t> g_rounds_begun{0};
}  // namespace

RoundCommit::RoundCommit(const DbState& db, Durable durable, std::shared_ptr<HeldOutcome> outcome,
                         std::shared_ptr<platform::EventOrder> events)
    : db_(db), durable_(durable), id_{g_rounds_begun.fetch_add(1) + 1} {
  std::lock_guard lk(db_.s_->held_mu);
  db_.s_->open_rounds.push_back({id_, durable == Durable::Aside, std::move(outcome), std::move(events)});
}

RoundCommit::RoundCommit(RoundCommit&& o) noexcept
    // NOLINTNEXTLINE(performance-move-constructor-init): the moved-from commit's destructor still reads it
    : db_(o.db_), durable_(o.durable_), id_(std::exchange(o.id_, RoundId{})) {}

void RoundCommit::end() {
  {
    std::lock_guard lk(db_.s_->held_mu);
    if (!std::erase_if(db_.s_->open_rounds, [&](const DbState::OpenRound& r) { return r.id == id_; })) return;
  }
  if (!db_.s_->held_count.load()) return;
  if (durable_ == Durable::Aside && db_.commit_held_aside()) return;
  if (auto g = db_.lock()) return;  // taking it ran them
  // A poisoned state writes nothing more, as a lock failing there skips the row.
  std::lock_guard lk(db_.s_->held_mu);
  for (auto& item : db_.s_->held)
    if (item->outcome) item->outcome->fail(std::string(kLockFailed));
  db_.s_->held.clear();
  db_.s_->held_count = 0;
}

}  // namespace varnel::store
