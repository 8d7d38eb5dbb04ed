// Mossel against the loopback fake: the take-in of a post of 20 files of 5 MB (bytes per
// second, and the peak memory one take-in adds, each file held whole), the feed of 200
// posts answered through the command, and the take-in of 200 small files with their
// asset rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "assets/asset_state.hpp"
#include "companion/commands.hpp"
#include "companion/mossel.hpp"
#include "ipc/dispatcher.hpp"
#include "peak_memory.hpp"
#include "platform/endpoints.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "support/companion/fake_companion.hpp"

namespace fs = std::filesystem;
using namespace varnel;
using namespace varnel::testing::companion_fake;

namespace {

// The fake is told to expect this key and device, and the same pair goes into tm_config. The two
// places must agree, which is why both read these constants.
constexpr const char* kKey = "bench-key";
constexpr const char* kDevice = "bench-device";

// A HOME of its own (the purchased folder lives there), chats.db, assets.db and a fake.
struct MarketBench {
  // HOME is set before anything is opened, and both databases go under the .varnel folder in it,
  // so a run does not touch the user's own data. Any failed step aborts, as no benchmark can go on
  // without its fixture.
  MarketBench() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-market-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    auto conn = store::init_database(home / ".varnel");
    if (!conn) std::abort();
    db = std::make_shared<store::DbState>(std::move(*conn));
    auto a = assets::open_assets_database(home / ".varnel");
    if (!a) std::abort();
    assets = std::make_shared<assets::AssetState>(std::move(*a));
    // The guard lasts until the constructor ends, so the database is unlocked again before a
    // take-in or command uses it.
    auto g = db->lock();
    if (!g ||
        !g->conn().execute_batch(std::string("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('api_key', '") +
                                 kKey + "'), ('device_id', '" + kDevice + "')"))
      std::abort();
    fake.expect_device(kKey, kDevice);
    // Callers must take or copy the endpoints after this line, or their requests would not go to
    // the fake.
    endpoints.tm_api_base = fake.api_base();
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. The
  // databases are still open here, since members are destroyed after this body; POSIX allows their
  // files to be unlinked all the same.
  ~MarketBench() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Registers one route per file index. Each body is a single letter repeated, chosen by the index
  // modulo 26, so 20 files all differ while 200 files have only 26 distinct contents: file 26
  // equals file 0.
  void serve(const std::string& post, int files, std::size_t size) {
    for (int i = 0; i < files; ++i)
      fake.route("GET", "/sync/mossel/posts/" + post + "/download?index=" + std::to_string(i),
                 bytes_reply(std::string(size, static_cast<char>('a' + i % 26))));
  }
  // The count must not exceed the number of files given to serve() for the same post, or a
  // download would ask for an index with no route.
  companion::TakeArgs take(const std::string& post, int files) {
    companion::TakeArgs t;
    t.post_id = post;
    t.count = static_cast<std::uint32_t>(files);
    return t;
  }

  fs::path home;
  std::shared_ptr<store::DbState> db;
  std::shared_ptr<assets::AssetState> assets;
  FakeCompanion fake;
  platform::ServiceEndpoints endpoints;
};

// Decimal megabytes: 5,000,000 bytes, so one take-in of 20 files moves 100 MB.
constexpr std::size_t kBig = 5u * 1000 * 1000;

void BM_TakeTwentyFilesOfFiveMB(benchmark::State& state) {
  MarketBench b;
  b.serve("big", 20, kBig);
  const auto take = b.take("big", 20);
  for (auto _ : state) {
    auto r = companion::ingest_mossel_take_files(*b.db, *b.assets, b.endpoints, take);
    if (!r || r->size() != 20) state.SkipWithError("take failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 20 * static_cast<std::int64_t>(kBig));
  // One more take-in after the loop, so measuring memory does not disturb the timings. The lambda
  // reports whether all 20 files arrived.
  state.counters["peak_added_MiB"] = bench::peak_added_mib([&] {
    auto r = companion::ingest_mossel_take_files(*b.db, *b.assets, b.endpoints, take);
    return r && r->size() == 20;
  });
}
// Wall-clock time, because the take-in waits on sockets, and CPU time would leave that waiting
// out.
BENCHMARK(BM_TakeTwentyFilesOfFiveMB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedOfTwoHundredPosts(benchmark::State& state) {
  MarketBench b;
  json posts = json::array();
  // Free and paid posts alternate, and 17 authors share the 200 posts, so the feed mixes both
  // price forms and repeats its authors.
  for (int i = 0; i < 200; ++i)
    posts.push_back({{"id", "post-" + std::to_string(i)},
                     {"caption", "A caption of a post, long enough to look like one " + std::to_string(i)},
                     {"author", {{"user_id", "u" + std::to_string(i % 17)}, {"name", "Author"}}},
                     {"media_urls", {"https://cdn.example/m/" + std::to_string(i) + ".png"}},
                     {"like_count", i},
                     {"take_mode", i % 2 ? "paid" : "free"},
                     {"price", i % 2 ? 4.5 : 0}});
  b.fake.route("GET", "/sync/mossel/feed", json_reply({{"posts", posts}, {"next_cursor", "c2"}}));
  auto registry = std::make_shared<ipc::StateRegistry>();
  registry->put(b.db);
  // This is a copy, made once the constructor has put the fake's address in; a later change to
  // b.endpoints would not reach the command.
  registry->put(std::make_shared<platform::ServiceEndpoints>(b.endpoints));
  // The second argument runs the function it is given at once, on the calling thread, so no queue
  // or other thread adds to the time.
  ipc::Dispatcher d{registry, [](const std::function<void()>& f) { f(); }};
  companion::register_commands(d);
  for (auto _ : state) {
    auto r = d.call("tm_mossel_feed", json::object());
    if (!r || !r->is_string()) state.SkipWithError("feed failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FeedOfTwoHundredPosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TakeTwoHundredSmallFiles(benchmark::State& state) {
  MarketBench b;
  // 200 files of 2,000 bytes are 400 kB in all, against 100 MB in the large take-in, so the work
  // per file weighs far more here than the bytes.
  b.serve("small", 200, 2000);
  const auto take = b.take("small", 200);
  for (auto _ : state) {
    auto r = companion::ingest_mossel_take_files(*b.db, *b.assets, b.endpoints, take);
    if (!r || r->size() != 200) state.SkipWithError("take failed");
  }
}
BENCHMARK(BM_TakeTwoHundredSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
