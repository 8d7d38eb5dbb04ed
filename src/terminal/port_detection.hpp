// Finding the address a server run serves on: in each chunk of its terminal output (a
// local address, or a line that names the port it listens on), and in what the system
// says of listening sockets, preferring the run's own process tree and leaving out the
// ports that were listening before it started. Pure functions over texts, plus the
// system's answers through a PortSource, so tests can hand in fixtures.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::terminal {

struct FoundAddress {
  std::uint16_t port = 0;
  std::string url;
};

std::string strip_ansi(std::string_view chunk);
// The first address of a chunk, by the address pattern, else by the hint pattern.
std::optional<FoundAddress> scan_chunk_for_port(std::string_view chunk);
std::set<std::uint16_t> parse_listening_ports(std::string_view text);
bool pid_belongs_to_tree(std::string_view line, const std::set<std::uint32_t>& ids);
std::optional<std::uint16_t> choose_port(const std::set<std::uint16_t>& ports);

struct PortSource {
  std::function<std::string()> netstat_output;  // netstat-style lines
  std::function<std::vector<std::pair<pid_t, pid_t>>()> process_parents;
};
PortSource system_port_source();

std::set<std::uint16_t> listening_port_baseline(const PortSource& src);
// The tree walk stops asking once it holds 200 ids.
std::vector<std::uint32_t> process_tree_of(std::uint32_t pid, const std::vector<std::pair<pid_t, pid_t>>& parents);
std::optional<std::uint16_t> find_listening_ports(std::optional<std::uint32_t> pid,
                                                  const std::set<std::uint16_t>& baseline, const PortSource& src);

}  // namespace varnel::terminal
