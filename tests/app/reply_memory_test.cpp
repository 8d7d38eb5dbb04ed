// Peak memory of the real binary in headless mode when the model writes one very long
// tool argument: the reply's text may be held a few times, not once per copy of the
// conversation, parse tree and log row. Measured on the child process alone
// (support/child_peak.hpp).
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "seeded_key.hpp"
#include "store/database.hpp"
#include "support/child_peak.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

// Named: the unity build shares one translation unit with the other headless tests.
namespace reply_memory {

constexpr auto kRunLimit = std::chrono::seconds(180);  // bounds a hung run only

struct ChildRun {
  int code = -1;
  long peak_kib = 0;  // the child's maximum resident set
  std::string err;
};

PeakLaunch launch_headless(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{VARNEL_BINARY, "--headless"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Freed blocks held back by the sanitizer would count as live memory.
  PeakLaunch l = prepare_peak_run(argv, {"HOME=" + home.string(), "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"},
                                  home / "out.txt", home / "err.txt");
  EXPECT_TRUE(l.ok);
  return l;
}

ChildRun run_headless(const fs::path& home, PeakLaunch& l) {
  ChildRun r;
  PeakRun p = finish_peak_run(l, kRunLimit);
  EXPECT_TRUE(p.started) << "the shell did not start the binary";
  if (p.timed_out) ADD_FAILURE() << "headless run did not end";
  r.code = p.code;
  r.peak_kib = p.peak_kib;
  r.err = slurp(home / "err.txt");
  return r;
}

// The write_file arguments as JSON text, escaped by hand: the content is plain lines, and a
// serializer's pass over megabytes under the sanitizers costs more than the run it feeds.
std::string write_arguments(std::string_view path, std::string_view content) {
  std::string out = R"({"path":")" + std::string(path) + R"(","content":")";
  out.reserve(out.size() + content.size() + content.size() / 16 + 2);
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t nl = std::min(content.find('\n', at), content.size());
    out.append(content.substr(at, nl - at));
    if (nl < content.size()) out += "\\n";
    at = nl + 1;
  }
  return out + "\"}";
}

// One mission whose first reply writes `bytes` bytes through write_file.
ChildRun write_mission(std::size_t bytes) {
  TempDir home;
  FakeLlmServer server;
  server.set_strict(true);
  const fs::path ws = home.path() / "ws";
  fs::create_directories(ws);
  auto seeded = seed_chat_key(home.path(), server.key_base());
  EXPECT_TRUE(seeded) << seeded.error();
  const fs::path goal = home.path() / "goal.txt";
  std::ofstream(goal) << "Write big.txt.";
  PeakLaunch launch = launch_headless(home.path(), {"--workspace", ws.string(), "--goal-file", goal.string()});
  std::string content;
  content.reserve(bytes);
  while (content.size() < bytes) content += "line of generated data, long enough to look like a file\n";
  content.resize(bytes);
  std::string arguments = write_arguments("big.txt", content);
  if (bytes <= 4096) {
    EXPECT_EQ(json::parse(arguments), json({{"path", "big.txt"}, {"content", content}}));
  }
  server.script(kChat, raw_tool_turn("call_w", "write_file", std::move(arguments)));
  server.script(kChat, raw_tool_turn("call_d", "task_complete", R"({"summary":"Wrote big.txt."})"));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  content.clear();
  content.shrink_to_fit();
  ChildRun r = run_headless(home.path(), launch);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::file_size(ws / "big.txt"), bytes);
  return r;
}

}  // namespace reply_memory

using reply_memory::ChildRun;
using reply_memory::write_mission;

// The argument's text stays with the conversation and the call holds its content; the
// operation-log row (content and arguments, built whole by SQLite) is written while the
// call's copy is let go, and the tool's copies of the arguments are handed on, not made.
TEST(ReplyMemory, ATwentyMegabyteArgumentCostsAFewTimesItsSize) {
  constexpr std::size_t kBig = 20u << 20;
  // The binary's own footprint (under the sanitizers too) is measured on the same
  // mission with a small argument; the long reply may add at most four times its size.
  const ChildRun small = write_mission(1024);
  const ChildRun big = write_mission(kBig);
  const long added_mib = (big.peak_kib - small.peak_kib) / 1024;
  RecordProperty("added_peak_mib", static_cast<int>(added_mib));
  EXPECT_LT(big.peak_kib - small.peak_kib, static_cast<long>(4 * kBig / 1024))
      << "peak " << big.peak_kib / 1024 << " MiB against " << small.peak_kib / 1024 << " MiB";
}
