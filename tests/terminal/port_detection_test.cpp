/*
 * Checks the two ways a terminal's port is found: from an address or hint in its output, and from
 * a listing of listening sockets matched against a process tree. Both the listing and the process
 * table are fixed data handed in through PortSource, so the expected ports do not depend on what
 * runs on the machine.
 */
#include "terminal/port_detection.hpp"

#include <gtest/gtest.h>

namespace varnel::terminal {
namespace {

TEST(PortScan, AddressesAndHintsInOutput) {
  struct Case {
    std::string chunk;
    std::optional<std::string> url;
  } cases[] = {
      {"  Local: http://localhost:5173/", "http://localhost:5173"},
      {"Uvicorn running on http://0.0.0.0:8000 (Press CTRL+C)", "http://127.0.0.1:8000"},
      {"at http://[::1]:3000", "http://127.0.0.1:3000"},
      {"at HTTP://LocalHost:4000", "http://LocalHost:4000"},
      {"Server listening on port :8080", "http://127.0.0.1:8080"},
      {"listening on :80", std::nullopt},
      {"http://localhost:80", "http://localhost:80"},
      {"\x1b[32mhttp://localhost:\x1b[1m5174\x1b[0m", "http://localhost:5174"},
      {"http://localhost:99999 and listening on :3000", std::nullopt},
      {"http://localhost:0", std::nullopt},
      {"nothing here 8080", std::nullopt},
      {"ready in 300 ms on :4321", "http://127.0.0.1:4321"},
  };
  for (auto& c : cases) {
    auto got = scan_chunk_for_port(c.chunk);
    EXPECT_EQ(got ? std::optional<std::string>(got->url) : std::nullopt, c.url) << c.chunk;
  }
}

TEST(PortChoice, PreferredThenSmallestAllowed) {
  EXPECT_EQ(choose_port({3000, 5173}), 5173);
  EXPECT_EQ(choose_port({9000, 3306, 1025}), 1025);
  // 5432 is refused although it lies above the low ports, so the allowed set is more than a lower
  // bound.
  EXPECT_EQ(choose_port({80, 443, 5432}), std::nullopt);
  EXPECT_EQ(choose_port({}), std::nullopt);
}

// The listing our /proc reader writes, and an lsof line, read by the same patterns.
constexpr const char* kListing =
    "  TCP    127.0.0.1:8000         0.0.0.0:0              LISTENING       4242\n"
    "  TCP    [::]:5173              [::]:0                 LISTENING       77\n"
    "  TCP    0.0.0.0:99999          0.0.0.0:0              LISTENING       1\n"
    "  TCP    127.0.0.1:9           0.0.0.0:0              ESTABLISHED     4242\n"
    "node 12 u 20u IPv4 0t0 TCP *:3001 (LISTEN)\n";

TEST(PortListing, ListeningLinesAndTheirOwners) {
  // 99999 does not fit a port number and port 9 is only ESTABLISHED, so both are left out.
  EXPECT_EQ(parse_listening_ports(kListing), (std::set<std::uint16_t>{8000, 5173, 3001}));
  EXPECT_TRUE(pid_belongs_to_tree("  TCP 1:2 3 LISTENING   4242  ", {4242}));
  EXPECT_FALSE(pid_belongs_to_tree("  TCP 1:2 3 LISTENING 4242x", {4242}));
  // A blank line must not read as pid 0.
  EXPECT_FALSE(pid_belongs_to_tree("   ", {0}));
}

TEST(PortListing, OwnTreeFirstLessTheBaselineThenTheMachine) {
  PortSource src{[] { return std::string(kListing); },
                 [] {
                   // Pairs of pid and parent: 100 leads to 200 and on to 4242, the owner of 8000,
                   // while 77, the owner of 5173, lies outside that tree.
                   return std::vector<std::pair<pid_t, pid_t>>{{100, 1}, {200, 100}, {4242, 200}, {77, 1}};
                 }};
  EXPECT_EQ(find_listening_ports(100u, {}, src), 8000);
  // Its own port was listening before: the machine's newest then counts.
  EXPECT_EQ(find_listening_ports(100u, {8000}, src), 5173);
  // Without a root pid the whole machine counts, less the baseline, which leaves 8000.
  EXPECT_EQ(find_listening_ports(std::nullopt, {5173, 3001}, src), 8000);
  EXPECT_EQ(find_listening_ports(100u, {8000, 5173, 3001}, src), std::nullopt);
}

TEST(PortListing, TreeWalkStopsAtTwoHundred) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (pid_t c = 2; c < 400; ++c) parents.emplace_back(c, 1);
  // The root and its 398 children make 399: the limit is not applied in the middle of one parent's
  // children.
  auto tree = process_tree_of(1, parents);
  EXPECT_EQ(tree.size(), 399u) << "one answer may add any number";
  parents.clear();
  // Now a chain, each process the child of the one before, so every step adds one and the walk
  // ends at 200, root included.
  for (pid_t c = 2; c < 400; ++c) parents.emplace_back(c, c - 1);
  EXPECT_EQ(process_tree_of(1, parents).size(), 200u);
}

}  // namespace
}  // namespace varnel::terminal
