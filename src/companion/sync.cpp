/*
 * Builds a packet from the local database and posts it to the service as JSON, returning the reply
 * as text. sync_now drives the work: it loads the config, stops if there is no API key, has
 * build_daily_packet read the database, then sends the request. The database lock taken for the
 * packet is released before the network call, so a slow service doesn't hold it.
 */
#include "companion/sync.hpp"

#include <fmt/format.h>

#include "companion/requests.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "store/daily_sync.hpp"
#include "store/db_state.hpp"
#include "web/web_text.hpp"

namespace varnel::companion {

Result<DailySyncPacket> build_daily_packet(const store::DbState& db, const TmConfig& config) {
  DailySyncPacket p;
  {
    VR_TRY(g, db.lock(store::kDbLockFailed));
    auto c = store::usage_counts(g.conn());
    // The initialiser is positional, so the order here must match the order of the fields in
    // UserStats.
    p.user_stats = {c.total_conversations, c.total_missions, c.missions_completed, c.missions_failed, c.total_messages};
    VR_TRY(missions, store::recent_missions(g.conn()));
    for (auto& m : missions) {
      WorkPacket w;
      w.id = m.id;
      // The title is only the opening of the goal, and the full goal travels beside it. Fields not
      // set in this loop go out with their defaults, such as zero steps.
      w.title = std::string(utf8::take(m.goal, 60));
      w.goal = m.goal;
      w.status = m.status;
      // The statement reads no time column: the task id stands in, as the service expects a text.
      w.started_at = m.id;
      p.work_packets.push_back(std::move(w));
    }
  }
  p.sync_date = clock::local_date();
  p.device_id = config.device_id;
  p.user_id = config.user_email;
  return p;
}

Result<std::string> sync_now(const store::DbState& db, const platform::ServiceEndpoints& endpoints) {
  VR_TRY(config, load_tm_config(db));
  if (config.api_key.empty()) return fail("Tamsor not configured.");
  VR_TRY(packet, build_daily_packet(db, config));
  auto ctx = make_ctx(config, endpoints);
  auto headers = device_headers(ctx);
  headers.push_back({"X-Sync-Mode", "incremental"});
  platform::HttpRequest req;
  req.method = "POST";
  req.url = endpoints.tm_api_base + "/sync/daily";
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  // With the default handler, dump throws on invalid UTF-8. The replace handler substitutes the
  // bad bytes, so one damaged goal can't abort the sync.
  req.body = ojson(packet).dump(-1, ' ', false, ojson::error_handler_t::replace);
  auto sent = send_request(*ctx.client, std::move(req));
  if (sent.kind == Sent::Failed) return fail("Sync failed: " + sent.error);
  if (sent.kind == Sent::Status)
    return fail(fmt::format("Daily sync failed ({}): {}", web::status_with_phrase(sent.status), sent.body));
  VR_TRY(reply, parse_reply(sent));
  return reply_text(reply);
}

}  // namespace varnel::companion
