/*
 * Picks out a server's port from terminal text or from a listing of listening sockets. A chunk of
 * output is stripped of colour codes and tried against a strict URL pattern, then a looser hint
 * pattern. For a listing, the lines whose last field is a pid of the run's process tree are parsed
 * first, the baseline ports are taken out and the rest are ranked; if that yields nothing, the
 * whole listing is tried the same way. The baseline has to be taken before the server starts, or
 * the server's own port would be left out with it.
 */
#include "terminal/port_detection.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/listening_ports.hpp"

namespace varnel::terminal {

namespace {

// Each pattern is a function-local static, compiled once on first use and then shared.
const RE2& ansi_re() {
  static const RE2 re("\\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}
const RE2& url_re() {
  static const RE2 re(R"((?i)https?://(localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\]):(\d{2,5}))");
  return re;
}
const RE2& hint_re() {
  static const RE2 re(
      R"((?i)(?:listening(?:\s+on)?|running\s+on|ready(?:\s+(?:in\s+\S+\s+)?on)?|localhost|local)[^\n]{0,80}?:(\d{2,5})\b)");
  return re;
}
const RE2& netstat_re() {
  static const RE2 re(R"((?i)TCP\s+\S+:(\d{2,5})\s+\S+\s+LISTENING)");
  return re;
}
const RE2& lsof_re() {
  static const RE2 re(R"(:(\d{2,5})\s+\(LISTEN\))");
  return re;
}

// 0 for a number that does not fit 16 bits.
std::uint32_t port_number(std::string_view digits) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || v > 65535) return 0;
  return v;
}

// The casts are needed because std::tolower is undefined for negative values, which a plain char
// can hold.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The order is the ranking: with 3000 and 5173 both open, 5173 is chosen.
constexpr std::uint16_t kPreferred[] = {5173, 5174, 3000, 3001, 4173, 8080, 8000, 4321, 5000, 24678, 1420, 1421};
// Passed over when choose_port falls back to the lowest remaining port.
constexpr std::uint16_t kNeverFallback[] = {3306, 5353, 5432, 6379, 27017};

}  // namespace

std::string strip_ansi(std::string_view chunk) {
  std::string s(chunk);
  RE2::GlobalReplace(&s, ansi_re(), "");
  return s;
}

std::optional<FoundAddress> scan_chunk_for_port(std::string_view chunk) {
  const std::string text = strip_ansi(chunk);
  std::string host, digits;
  if (RE2::PartialMatch(text, url_re(), &host, &digits)) {
    std::uint32_t port = port_number(digits);
    // A URL whose port does not fit, such as localhost:99999, ends the scan; the hint pattern is
    // not tried after it.
    if (port == 0) return std::nullopt;
    if (ascii_iequal(host, "[::1]") || host == "0.0.0.0") host = "127.0.0.1";
    return FoundAddress{static_cast<std::uint16_t>(port), fmt::format("http://{}:{}", host, port)};
  }
  if (!RE2::PartialMatch(text, hint_re(), &digits)) return std::nullopt;
  std::uint32_t port = port_number(digits);
  // The hint pattern also matches times of day: "listening at 12:30" yields 30. Refusing ports
  // below 1024 drops these, while a full URL may still name a low port such as 80.
  if (port < 1024) return std::nullopt;
  return FoundAddress{static_cast<std::uint16_t>(port), fmt::format("http://127.0.0.1:{}", port)};
}

std::set<std::uint16_t> parse_listening_ports(std::string_view text) {
  std::set<std::uint16_t> out;
  // Both patterns run over the text, so the caller need not say which format it has. The set
  // merges a port that is listed once for IPv4 and again for IPv6.
  for (const RE2* re : {&lsof_re(), &netstat_re()}) {
    re2::StringPiece in(text.data(), text.size());
    std::string digits;
    while (RE2::FindAndConsume(&in, *re, &digits))
      if (std::uint32_t p = port_number(digits)) out.insert(static_cast<std::uint16_t>(p));
  }
  return out;
}

bool pid_belongs_to_tree(std::string_view line, const std::set<std::uint32_t>& ids) {
  // The last piece between runs of Unicode white space.
  std::size_t pos = 0, start = 0, end = 0;
  std::optional<std::pair<std::size_t, std::size_t>> last;
  bool in_piece = false;
  while (pos < line.size()) {
    std::size_t here = pos;
    char32_t c = utf8::decode(line, pos);
    if (utf8::is_whitespace(c)) {
      if (in_piece) last = std::pair(start, here);
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      start = here;
    }
    end = pos;
  }
  if (in_piece) last = std::pair(start, end);
  if (!last) return false;
  std::string_view piece = line.substr(last->first, last->second - last->first);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  return ec == std::errc() && p == piece.data() + piece.size() && ids.contains(v);
}

// The set iterates in ascending order, so the fallback is the lowest port that qualifies: 900,
// 3306 and 9000 give 9000, and 900 with 3306 gives none.
std::optional<std::uint16_t> choose_port(const std::set<std::uint16_t>& ports) {
  for (auto p : kPreferred)
    if (ports.contains(p)) return p;
  for (auto p : ports)
    if (p >= 1024 && std::find(std::begin(kNeverFallback), std::end(kNeverFallback), p) == std::end(kNeverFallback))
      return p;
  return std::nullopt;
}

PortSource system_port_source() { return {platform::netstat_style_listing, platform::process_parents}; }

std::set<std::uint16_t> listening_port_baseline(const PortSource& src) {
  return parse_listening_ports(src.netstat_output());
}

// A breadth-first walk in which the list is both queue and result. With the (pid, parent) pairs
// (20, 10) and (30, 20), pid 10 gives 10, 20, 30. Ids already in the list are not added again, so
// a loop in the pairs cannot keep it going. The size is checked between parents, so the children
// of one parent can carry the list past 200.
std::vector<std::uint32_t> process_tree_of(std::uint32_t pid, const std::vector<std::pair<pid_t, pid_t>>& parents) {
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (auto [p, pp] : parents)
    if (p > 0 && pp > 0) children.emplace(static_cast<std::uint32_t>(pp), static_cast<std::uint32_t>(p));
  std::vector<std::uint32_t> list{pid};
  for (std::size_t i = 0; i < list.size() && list.size() < 200; ++i) {
    auto [b, e] = children.equal_range(list[i]);
    for (auto it = b; it != e; ++it)
      if (it->second != list[i] && std::find(list.begin(), list.end(), it->second) == list.end())
        list.push_back(it->second);
  }
  return list;
}

std::optional<std::uint16_t> find_listening_ports(std::optional<std::uint32_t> pid,
                                                  const std::set<std::uint16_t>& baseline, const PortSource& src) {
  // Takes the ports by value because it erases the baseline from them before choosing.
  auto fresh = [&](std::set<std::uint16_t> ports) {
    for (auto b : baseline) ports.erase(b);
    return choose_port(ports);
  };
  if (pid) {
    auto tree = process_tree_of(*pid, src.process_parents());
    const std::set<std::uint32_t> ids(tree.begin(), tree.end());
    const std::string all = src.netstat_output();
    std::string mine;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t nl = all.find('\n', start);
      std::string_view line(all.data() + start, (nl == std::string::npos ? all.size() : nl) - start);
      if (pid_belongs_to_tree(line, ids)) {
        if (!mine.empty()) mine += '\n';
        mine += line;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // A port of the run's own tree wins. Without a pid, or when the tree has no new port, control
    // goes on to a fresh listing of the whole machine.
    if (auto p = fresh(parse_listening_ports(mine))) return p;
  }
  // Any port opened on the machine since the run started counts here.
  return fresh(parse_listening_ports(src.netstat_output()));
}

}  // namespace varnel::terminal
