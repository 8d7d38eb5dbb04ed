// MissionRegistry: the running missions by task id, each entry holding the run's id,
// cancellation token and a reference to its task (the background group owns the task). One instance lives for the
// process as managed state; any thread may use it (a sharded map, one mutex per shard).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime.hpp"

namespace varnel::mission {

struct MissionEntry {
  std::string run_id;
  platform::CancelToken token;
  platform::TaskRef handle;
};

class MissionRegistry {
 public:
  MissionRegistry();
  explicit MissionRegistry(std::size_t shards);
  MissionRegistry(const MissionRegistry&) = delete;
  MissionRegistry& operator=(const MissionRegistry&) = delete;

  // Smallest power of two >= 4 x processors (4 when the count is unknown, i.e. 0), min 2.
  static std::size_t shard_count_for(unsigned logical_processors);

  // Records the entry, handing back the one it replaced.
  std::optional<MissionEntry> insert(std::string task_id, MissionEntry entry);
  // Takes the entry out and hands it to the caller; nothing when the id is absent.
  std::optional<MissionEntry> remove(std::string_view task_id);
  // Takes the entry out only while it still belongs to `run_id` (one step under the lock).
  std::optional<MissionEntry> remove_if_run_id(std::string_view task_id, std::string_view run_id);
  bool contains(std::string_view task_id) const;
  // Runs `fn` on the entry under its shard's lock; false when the id is absent.
  bool with_entry(std::string_view task_id, const std::function<void(MissionEntry&)>& fn);
  std::size_t size() const;
  std::size_t shard_count() const { return shards_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, MissionEntry, Hash, std::equal_to<>> map;
  };
  Shard& shard_for(std::string_view task_id) const;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// Removes the task's entry, cancels its token and aborts its task without waiting for
// it to end (the background group joins it). Does nothing when no mission runs for the task.
void stop_mission(MissionRegistry& registry, std::string_view task_id);

}  // namespace varnel::mission
