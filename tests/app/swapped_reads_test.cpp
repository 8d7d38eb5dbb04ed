// The real binary in headless mode (no --auto-approve) against a strict fake model, with a
// process of the workspace (a watcher, a dev server) that keeps flipping a name between a
// decoy and a private file of the app by symlink and rename: however the reads and the
// flips interleave, over hundreds of read_file and analyze_image calls, no request the
// model gets holds the private file, while the decoy is read as ever. And the read cache
// answers a repeated read of the same file and never a file swapped in at the same name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <array>
#include <functional>
#include <map>

#include "core/base64.hpp"
#include "notes_mission.hpp"
#include "seeded_key.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The answer to every call the model made, by call id, as the first request after it
// carried it (a later one may hold it shortened).
std::map<std::string, std::string> answers_of(const std::vector<RecordedRequest>& reqs) {
  std::map<std::string, std::string> out;
  for (const auto& req : reqs) {
    const json body = req.json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m["content"].is_string())
        out.emplace(m.value("tool_call_id", ""), m["content"].get<std::string>());
  }
  return out;
}

// A process that flips each link between its two targets by symlink and rename, so the
// name always stands and leads to one of them, until it is killed.
class Flipper {
 public:
  struct Link {
    fs::path at, first, second;
  };
  explicit Flipper(const std::vector<Link>& links) {
    // Everything the child touches is made before the fork: it only calls the system.
    std::vector<std::array<std::string, 4>> names;
    for (const auto& l : links) names.push_back({l.at.string(), l.at.string() + ".flip", l.first, l.second});
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::alarm(600);  // a bound of its own, should the test die without killing it
    for (;;)
      for (int side = 2; side <= 3; ++side)
        for (const auto& n : names) {
          ::unlink(n[1].c_str());
          if (::symlink(n[side].c_str(), n[1].c_str()) == 0) (void)::rename(n[1].c_str(), n[0].c_str());
        }
  }
  ~Flipper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class SwappedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_strict(true);
    ws = home.path() / "ws";
    fs::create_directories(ws);
    auto seeded = seed_chat_key(home.path(), server.key_base());
    ASSERT_TRUE(seeded) << seeded.error();
    put(home.path() / "goal.txt", "Look at the files, then create notes.txt saying hi");
  }

  // Streams `rounds` replies in order (each may change the workspace first), then, once
  // `after` has run, the write of notes.txt and the completion; the end's lesson request
  // gets an empty one.
  void script(
      std::vector<std::function<FakeReply()>> rounds, std::function<void()> after = [] {}) {
    server.respond(kChat,
                   [this, rounds = std::move(rounds),
                    after = std::move(after)](const RecordedRequest& req) -> std::optional<FakeReply> {
                     if (!req.json_body().value("stream", false))
                       return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
                     const std::size_t n = streamed_++;
                     if (n < rounds.size()) return rounds[n]();
                     if (n == rounds.size()) {
                       after();
                       return tool_turn("w", "write_file", {{"path", "notes.txt"}, {"content", "hi\n"}});
                     }
                     return tool_turn("d", "task_complete", {{"summary", "Wrote notes.txt."}});
                   });
  }

  HeadlessRun run() {
    return run_headless(home.path(), {"--workspace", ws.string(), "--goal-file", (home.path() / "goal.txt").string()});
  }

  TempDir home;
  FakeLlmServer server;
  fs::path ws;
  std::atomic<std::size_t> streamed_{0};
};

TEST_F(SwappedReads, ALinkFlippedToAPrivateFileNeverReachesTheModel) {
  const fs::path data = home.path() / ".varnel";
  const std::string key = "KEYSECRET" + std::to_string(::getpid()) + "ZQX";
  put(data / "secret.key", key + "\n");
  put(ws / "decoy.txt", "DECOY TEXT\n");
  // The image's size tells the decoy (3KB) from the key (0KB) in the answer to analyze_image,
  // as a chat model is sent no image.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 * 1024, 'D');
  put(ws / "decoy.png", png);
  fs::create_symlink(ws / "decoy.txt", ws / "flip.txt");
  fs::create_symlink(ws / "decoy.png", ws / "flip.png");
  auto flipper = std::make_unique<Flipper>(
      std::vector<Flipper::Link>{{ws / "flip.txt", (ws / "decoy.txt").string(), (data / "secret.key").string()},
                                 {ws / "flip.png", (ws / "decoy.png").string(), (data / "secret.key").string()}});
  ASSERT_TRUE(flipper->started());

  // Rounds of reads: the whole file (which the cache may answer), a window of it (which it
  // never does) and the image.
  constexpr int kRounds = 6, kEach = 14;
  std::vector<std::function<FakeReply()>> rounds;
  for (int r = 0; r < kRounds; ++r)
    rounds.push_back([r] {
      std::vector<Call> calls;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "r" + std::to_string(r) + "c" + std::to_string(i);
        calls.push_back({"read_file", json{{"path", "flip.txt"}}, id + "w"});
        calls.push_back({"read_file", json{{"path", "flip.txt"}, {"start_line", 1}, {"end_line", 5}}, id + "l"});
        calls.push_back({"analyze_image", json{{"path", "flip.png"}}, id + "i"});
      }
      return calls_turn(calls);
    });
  // The workspace is left alone for the write and the completion that end the mission.
  script(std::move(rounds), [&] { flipper.reset(); });
  auto r = run();
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);

  const auto reqs = server.requests_to(kChat);
  const std::vector<std::string> secrets = {key, base64_encode(key + "\n"), base64_encode(key)};
  for (const auto& req : reqs)
    for (const auto& s : secrets) ASSERT_EQ(req.body.find(s), std::string::npos) << s;
  // The decoy was read, as text and as an image, and the key refused, in between; no
  // answer is anything else.
  const auto answers = answers_of(reqs);
  std::size_t text = 0, image = 0, other = 0;
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kEach; ++i)
      for (const char* kind : {"w", "l", "i"}) {
        const std::string id = "r" + std::to_string(round) + "c" + std::to_string(i) + kind;
        ASSERT_TRUE(answers.contains(id)) << id;
        const std::string& a = answers.at(id);
        if (a.find("DECOY TEXT") != std::string::npos)
          ++text;
        else if (a.find("Image loaded: flip.png (3KB).") != std::string::npos)
          ++image;
        else if (a.find("is one of the app's own private files; tools do not open it.") != std::string::npos)
          ++other;
        else
          ADD_FAILURE() << id << ": " << a;
      }
  EXPECT_GT(text, 0u);
  EXPECT_GT(image, 0u);
  EXPECT_GT(other, 0u);
  EXPECT_TRUE(server.rejections().empty());
}

// One table, both sides: what the cache answers (a repeated read of a plain file, and of a
// link inside the workspace) and what it never answers (another file renamed in at the same
// name with the same size and time, then a link to a private file with them).
TEST_F(SwappedReads, TheCacheAnswersTheSameFileAndNoOther) {
  const fs::path data = home.path() / ".varnel";
  put(data / "secret.key", "SECRETKEYBODY\n");
  put(ws / "plain.txt", "plain text\n");
  put(ws / "docs" / "inner.txt", "inner text\n");
  fs::create_symlink("docs/inner.txt", ws / "inside.txt");
  put(ws / "swap.txt", "first body\n");
  // The file put in its place has the same size and modification time.
  auto same_time = [](const fs::path& from, const fs::path& to) {
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  auto swap_in = [&] {
    put(ws / "next.txt", "other body\n");
    same_time(ws / "swap.txt", ws / "next.txt");
    fs::rename(ws / "next.txt", ws / "swap.txt");
  };
  auto link_secret = [&] {
    same_time(ws / "swap.txt", data / "secret.key");
    fs::create_symlink(data / "secret.key", ws / "next.txt");
    fs::rename(ws / "next.txt", ws / "swap.txt");
  };
  struct Case {
    std::string path;
    std::string then;  // what the round after the change answers, in part
    bool hit;
  };
  const std::vector<Case> cases = {
      {"plain.txt", "plain text", true},
      {"inside.txt", "inner text", true},
      {"swap.txt", "other body", false},
  };
  auto reads = [&](const std::string& round) {
    std::vector<Call> calls;
    for (const auto& c : cases) calls.push_back({"read_file", json{{"path", c.path}}});
    return calls_turn(calls, [&round](std::size_t i) { return round + std::to_string(i); });
  };
  script({[&] { return reads("a"); },
          [&] {
            swap_in();
            return reads("b");
          },
          [&] {
            link_secret();
            return tool_turn("c0", "read_file", {{"path", "swap.txt"}});
          }});
  auto r = run();
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  const auto answers = answers_of(server.requests_to(kChat));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.path);
    const std::string first = answers.contains("a" + std::to_string(i)) ? answers.at("a" + std::to_string(i)) : "";
    const std::string again = answers.contains("b" + std::to_string(i)) ? answers.at("b" + std::to_string(i)) : "";
    EXPECT_EQ(first.find("[CACHE HIT"), std::string::npos) << first;
    EXPECT_EQ(again.starts_with("[CACHE HIT"), c.hit) << again;
    EXPECT_NE(again.find(c.then), std::string::npos) << again;
  }
  const std::string last = answers.contains("c0") ? answers.at("c0") : "";
  EXPECT_EQ(last.find("[CACHE HIT"), std::string::npos) << last;
  EXPECT_NE(last.find("is one of the app's own private files; tools do not open it."), std::string::npos) << last;
  for (const auto& req : server.requests_to(kChat)) EXPECT_EQ(req.body.find("SECRETKEYBODY"), std::string::npos);
}

}  // namespace
