/*
 * Reads the system clock and renders it as UTC or local text, with the UTC forms sharing one
 * strftime helper.
 */
#include "core/clock.hpp"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

namespace varnel::clock {

std::int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_secs() { return unix_ms() / 1000; }

std::string format_utc(std::int64_t secs, const char* f) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit the 128 bytes, so the caller then gets an
  // empty string.
  std::size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::string sqlite_now() { return format_utc(unix_secs(), "%Y-%m-%d %H:%M:%S"); }

std::string rfc3339_now() {
  using namespace std::chrono;
  // One reading supplies both seconds and fraction, so they cannot disagree; 42 microseconds print
  // as ".000042".
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return fmt::format("{}.{:06}+00:00", format_utc(us / 1000000, "%Y-%m-%dT%H:%M:%S"), us % 1000000);
}

std::string format_local(const char* f) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  return std::string(buf, std::strftime(buf, sizeof buf, f, &tm));
}

}  // namespace varnel::clock
