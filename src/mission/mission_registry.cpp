/*
 * Keeps at most one run entry per task id, spread over separately locked maps so that tasks in
 * different shards do not wait for each other. The id's hash picks the shard, and an operation on
 * one task locks that shard alone. Removed entries are moved out to the caller, who can cancel
 * them with the lock released.
 */
#include "mission/mission_registry.hpp"

#include <bit>
#include <thread>

namespace varnel::mission {

// Six processors ask for 24 shards and get 32; an unknown count of 0 gives 4.
std::size_t MissionRegistry::shard_count_for(unsigned logical_processors) {
  std::size_t wanted = logical_processors == 0 ? 4 : std::size_t{logical_processors} * 4;
  return std::max<std::size_t>(2, std::bit_ceil(wanted));
}

MissionRegistry::MissionRegistry() : MissionRegistry(shard_count_for(std::thread::hardware_concurrency())) {}

MissionRegistry::MissionRegistry(std::size_t shards) {
  // Rounding here too keeps the mask in shard_for valid for any argument: 5 becomes 8, and 0
  // becomes 2.
  shards = std::max<std::size_t>(2, std::bit_ceil(shards));
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

MissionRegistry::Shard& MissionRegistry::shard_for(std::string_view task_id) const {
  // The shard count is a power of two, so the mask picks a shard evenly.
  return *shards_[Hash{}(task_id) & (shards_.size() - 1)];
}

std::optional<MissionEntry> MissionRegistry::insert(std::string task_id, MissionEntry entry) {
  auto& s = shard_for(task_id);
  std::optional<MissionEntry> old;
  {
    std::lock_guard lk(s.mu);
    auto it = s.map.find(task_id);
    if (it != s.map.end()) {
      old = std::move(it->second);
      it->second = std::move(entry);
    } else {
      s.map.emplace(std::move(task_id), std::move(entry));
    }
  }
  return old;
}

std::optional<MissionEntry> MissionRegistry::remove(std::string_view task_id) {
  auto& s = shard_for(task_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(task_id);
  if (it == s.map.end()) return std::nullopt;
  std::optional<MissionEntry> out(std::move(it->second));
  s.map.erase(it);
  return out;
}

bool MissionRegistry::contains(std::string_view task_id) const {
  auto& s = shard_for(task_id);
  std::lock_guard lk(s.mu);
  return s.map.find(task_id) != s.map.end();
}

// fn runs with the shard locked, so it must be short and must not call back into the registry.
bool MissionRegistry::with_entry(std::string_view task_id, const std::function<void(MissionEntry&)>& fn) {
  auto& s = shard_for(task_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(task_id);
  if (it == s.map.end()) return false;
  fn(it->second);
  return true;
}

// Comparing and erasing under one lock keeps a finishing run from removing its successor's entry.
std::optional<MissionEntry> MissionRegistry::remove_if_run_id(std::string_view task_id, std::string_view run_id) {
  auto& s = shard_for(task_id);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(task_id);
  if (it == s.map.end() || it->second.run_id != run_id) return std::nullopt;
  MissionEntry e = std::move(it->second);
  s.map.erase(it);
  return e;
}

// Locks one shard at a time, so the sum may match no single moment while others make changes.
std::size_t MissionRegistry::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lk(s->mu);
    n += s->map.size();
  }
  return n;
}

// Removing first means that of two concurrent calls just one gets the entry to cancel.
void stop_mission(MissionRegistry& registry, std::string_view task_id) {
  auto entry = registry.remove(task_id);
  if (!entry) return;
  entry->token.cancel();
  entry->handle.abort();
}

}  // namespace varnel::mission
