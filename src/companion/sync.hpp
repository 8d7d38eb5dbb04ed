// The daily synchronisation: a summary of the most recent missions and a few usage
// counters, posted when the user asks for a synchronisation. Nothing is stored locally.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "companion/config.hpp"
#include "core/fields.hpp"

namespace varnel::companion {

struct WorkPacket {
  std::string id;
  std::string type = "mission_result";
  std::string title;
  std::optional<std::string> goal;
  std::string status;
  std::int64_t duration_seconds = 0;
  std::int32_t steps_total = 0;
  std::int32_t steps_completed = 0;
  std::vector<std::string> tools_used;
  std::optional<std::string> final_outcome;
  std::vector<std::string> agents_involved;
  std::string started_at;
  std::optional<std::string> completed_at;
};
VARNEL_RECORD(WorkPacket, field("id", &T::id), field("type", &T::type), field("title", &T::title),
              field("goal", &T::goal), field("status", &T::status), field("duration_seconds", &T::duration_seconds),
              field("steps_total", &T::steps_total), field("steps_completed", &T::steps_completed),
              field("tools_used", &T::tools_used), field("final_outcome", &T::final_outcome),
              field("agents_involved", &T::agents_involved), field("started_at", &T::started_at),
              field("completed_at", &T::completed_at))

struct UserStats {
  std::int32_t total_conversations = 0;
  std::int32_t total_missions = 0;
  std::int32_t missions_completed = 0;
  std::int32_t missions_failed = 0;
  std::int32_t total_messages = 0;
};
VARNEL_RECORD(UserStats, field("total_conversations", &T::total_conversations),
              field("total_missions", &T::total_missions), field("missions_completed", &T::missions_completed),
              field("missions_failed", &T::missions_failed), field("total_messages", &T::total_messages))

struct DailySyncPacket {
  std::string sync_date;
  std::string device_id;
  std::string user_id;
  std::vector<WorkPacket> work_packets;
  UserStats user_stats;
  std::string habit_summary;
};
VARNEL_RECORD(DailySyncPacket, field("sync_date", &T::sync_date), field("device_id", &T::device_id),
              field("user_id", &T::user_id), field("work_packets", &T::work_packets),
              field("user_stats", &T::user_stats), field("habit_summary", &T::habit_summary))

// Reads the counters and missions under one hold of the lock; "DB Lock failed", or the
// database's text when the mission statement fails.
Result<DailySyncPacket> build_daily_packet(const store::DbState& db, const TmConfig& config);
// `tm_sync_now`: the reply as compact JSON text, or the command's error text.
Result<std::string> sync_now(const store::DbState& db, const platform::ServiceEndpoints& endpoints);

}  // namespace varnel::companion
