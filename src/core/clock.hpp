// Wall-clock readings in the forms the system stores and sends.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace varnel::clock {

std::int64_t unix_ms();
std::int64_t unix_secs();
std::string sqlite_now();   // "YYYY-MM-DD HH:MM:SS" (UTC), as SQLite's datetime('now')
std::string rfc3339_now();  // "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (UTC)
std::string format_utc(std::int64_t unix_secs, const char* strftime_fmt);
std::string format_local(const char* strftime_fmt);  // now, on the local clock
inline std::string local_date() { return format_local("%Y-%m-%d"); }

// A clock reading as an id: `now`, or one past the last stamp `last` gave when the clock
// has not moved past it (the same tick, or a clock stepped back), so stamps drawn from
// one counter stay distinct and increasing. Any thread.
template <class T>
T increasing_stamp(std::atomic<T>& last, T now) {
  T prev = last.load();
  T next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

}  // namespace varnel::clock
