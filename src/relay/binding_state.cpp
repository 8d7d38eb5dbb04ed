/*
 * Turns the stored binding settings into plain answers, using the system clock in milliseconds.
 * Unreadable text becomes 0, an end time long past, so a malformed value counts as a closed
 * window.
 */
#include "relay/binding_state.hpp"

#include <chrono>
#include <limits>

#include "store/db_state.hpp"
#include "store/vr_config.hpp"

namespace varnel::relay {

std::uint64_t parse_bind_until(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a next digit of 5
    // still fits, while 6 gives 0.
    if (v > (kMax - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t relay_now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_phone_bound(const store::DbState& db) {
  auto guard = db.lock();
  if (!guard) return false;
  auto& conn = guard->conn();
  if (store::get_vr_config_value(conn, "phone_device_id").empty()) return false;
  auto until = parse_bind_until(store::get_vr_config_value(conn, "bind_until"));
  // An end equal to the present moment already counts as closed, matching the strict comparison in
  // bind_window_open.
  return until <= relay_now_ms();
}

}  // namespace varnel::relay
