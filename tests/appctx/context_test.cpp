/*
 * Checks how the application context is put together: embedded assets, the page policy, package
 * data, the icon and the command authority. Asset tests use a small table whose brotli streams are
 * compressed on the spot, while the context tests build from the real frontend_descriptor().
 * Building runs on a thread with a large stack through run_on_context_thread, which hands back the
 * builder's result or ends the process when the builder throws. Version parsing and ordering are
 * tested last.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "appctx/context.hpp"
#include "appctx/version.hpp"

namespace varnel::appctx {
namespace {

std::vector<std::uint8_t> brotli(std::string_view s) {
  // The buffer takes the encoder's worst case for this length plus a little room. The variable n
  // goes in as the capacity and comes back as the length written, to which the buffer is then cut.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// Members are initialised in the order they are declared. The index must therefore stand before
// trailing, which copies it, and all four streams before the table that is built from them.
struct TestTable {
  std::vector<std::uint8_t> index = brotli("<!doctype html><p>hi</p>");
  std::vector<std::uint8_t> image = brotli(std::string(5000, '\x89'));
  std::vector<std::uint8_t> broken = {1, 2, 3, 4};
  // A valid stream with one extra zero byte. The lookup must refuse it, so decoding has to end
  // exactly where the input ends.
  std::vector<std::uint8_t> trailing = [this] {
    auto v = index;
    v.push_back(0);
    return v;
  }();
  // The first list holds the files, the second the script hashes that count for any page, the
  // third the extra hashes of single pages.
  EmbeddedAssetTable table{
      {{"/index.html", index}, {"/pipkin/idle.png", image}, {"/broken.js", broken}, {"/trailing.css", trailing}},
      {"'sha256-a'", "'sha256-b'"},
      {{"/index.html", {}}, {"/other.html", {"'sha256-c'"}}}};
};

TEST(EmbeddedAssetTable, LookupNeedsTheExactPathAndAValidStream) {
  TestTable t;
  EXPECT_EQ(t.table.get("/index.html"), "<!doctype html><p>hi</p>");
  EXPECT_EQ(t.table.get("/pipkin/idle.png"), std::string(5000, '\x89'));
  // Paths are not normalised: a missing leading slash or a different case is a miss. A damaged
  // stream gives the same empty result as an unknown path.
  EXPECT_FALSE(t.table.get("index.html"));
  EXPECT_FALSE(t.table.get("/INDEX.html"));
  EXPECT_FALSE(t.table.get("/missing.html"));
  EXPECT_FALSE(t.table.get("/broken.js"));
  EXPECT_FALSE(t.table.get("/trailing.css"));
  std::vector<std::string> paths;
  // Iterating keeps the order of the table and hands out the compressed bytes undecoded, so the
  // two files that cannot be unpacked are listed as well.
  for (const auto& f : t.table.iterate()) paths.emplace_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/pipkin/idle.png", "/broken.js", "/trailing.css"}));
  EXPECT_EQ(t.table.iterate()[0].compressed.size(), t.index.size());
}

TEST(EmbeddedAssetTable, ScriptHashesAndThePagePolicy) {
  TestTable t;
  EXPECT_EQ(t.table.script_hashes("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
  // A page the table does not know still gets the shared hashes. A page with hashes of its own
  // gets them after the shared ones.
  EXPECT_EQ(t.table.script_hashes("/nowhere.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
  EXPECT_EQ(t.table.script_hashes("/other.html").back(), "'sha256-c'");
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The length is fixed: 8 characters for the opening quote and "sha256-", 44 for 32 bytes in
  // base64, and 1 for the closing quote.
  for (auto s : shell_inline_scripts()) EXPECT_EQ(script_hash(s).size(), 53u);
  std::string policy = page_security_policy(kContentSecurityPolicy, {"'sha256-a'"});
  // A hash goes at the end of the script-src directive, before the semicolon, because placed
  // elsewhere it would belong to another directive. With no hashes the policy stays as it was.
  EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-a'; style-src"), std::string::npos);
  EXPECT_EQ(page_security_policy(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

TEST(BuildContext, PackageIconAuthorityAndFrontEnd) {
  auto ctx = build_context(frontend_descriptor());
  EXPECT_EQ(ctx.package.name, "Varnel");
  EXPECT_EQ(ctx.package.version, *parse_version("1.4.2"));
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_EQ(ctx.package.description.size(), 11u);
  EXPECT_EQ(ctx.package.package_name.size(), 9u);
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 * 32 pixels of 4 bytes each make 4096. The loop starts at 3 and steps by 4 to visit the
  // alpha bytes alone, so the icon must be opaque throughout.
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  for (size_t i = 3; i < 4096; i += 4) ASSERT_EQ(ctx.default_window_icon.rgba[i], 255) << i;
  // Red value of the pixel in row 16, column 16: byte 4 * (16 * 32 + 16) = 2112.
  EXPECT_GT(ctx.default_window_icon.rgba[4 * (16 * 32 + 16)], 200);  // orange centre
  EXPECT_LT(ctx.default_window_icon.rgba[0], 40);                    // near-black corner
  EXPECT_EQ(ctx.authority->allowed().size(), 103u);
  EXPECT_TRUE(ctx.authority->denied().empty());
  EXPECT_EQ(ctx.authority->catalogue().size(), 15u);
  EXPECT_EQ(ctx.assets->script_hashes("/index.html").size(), 2u);
  for (const auto& f : ctx.assets->iterate()) EXPECT_TRUE(f.path.starts_with("/"));
}

TEST(ContextThread, RunsOnAnEightMebibyteStack) {
  size_t stack = 0;
  // The stack size is read inside the builder, hence on the thread that does the building. The
  // call returns the builder's result, so stack has been written by the time it is compared.
  auto ctx = run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_context(frontend_descriptor());
  });
  EXPECT_GE(stack, kContextStackBytes);
  // The size reported may be somewhat above the one asked for, so up to one MiB extra is accepted.
  EXPECT_LT(stack, kContextStackBytes + (1u << 20));
  EXPECT_EQ(ctx.config.windows.at(0).label, "main");
}

// The first block destroys a pending context nobody asked for, which must neither hang nor crash.
// After that, get() must deliver the same content as start_context(), compared by sample fields.
TEST(ContextThread, APendingContextIsTheStartContextAndMayGoUnused) {
  { PendingContext unused; }
  PendingContext pending;
  auto ctx = pending.get();
  auto direct = start_context();
  ASSERT_TRUE(ctx && ctx->authority && ctx->assets);
  EXPECT_EQ(ctx->package.name, direct->package.name);
  EXPECT_EQ(ctx->authority->allowed().size(), direct->authority->allowed().size());
  EXPECT_EQ(ctx->assets->script_hashes("/index.html"), direct->assets->script_hashes("/index.html"));
}

TEST(ContextThreadDeathTest, AFailureExitsWith101AfterOneLine) {
  // The threadsafe style runs the test program again for the death test instead of only forking,
  // because a fork of a process with several threads carries over just the calling one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the error output must be this one line and nothing
  // more: the text of the exception does not appear.
  EXPECT_EXIT(run_on_context_thread([]() -> AppContext { throw std::runtime_error("bad constant"); }),
              ::testing::ExitedWithCode(101), "^fatal: the generated context panicked during creation\\.\n$");
}

TEST(Version, ParsesAndOrders) {
  auto v = parse_version("1.4.2-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.4.2-rc.1+build.5");
  // Numbers compare as numbers, so 1.4.2 comes before 1.4.10 and beta.2 before beta.11. A
  // pre-release precedes its release, a shorter list of identifiers precedes a longer one that
  // begins the same way, and a numeric identifier precedes a word.
  const std::pair<const char*, const char*> ascending[] = {{"1.4.2", "1.4.10"},
                                                           {"1.4.2-rc.1", "1.4.2"},
                                                           {"1.0.0-alpha", "1.0.0-alpha.1"},
                                                           {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                                           {"1.0.0-beta.2", "1.0.0-beta.11"},
                                                           {"0.9.9", "1.0.0"}};
  for (auto [a, b] : ascending) EXPECT_TRUE(compare(*parse_version(a), *parse_version(b)) < 0) << a << " < " << b;
  // Build metadata is kept in the text but has no weight in the order.
  EXPECT_TRUE(compare(*parse_version("1.4.2+a"), *parse_version("1.4.2+b")) == 0);
  // Refused are a wrong number of parts, leading zeros (in a numeric pre-release identifier too),
  // an empty pre-release and a leading "v".
  for (const char* bad : {"1.4", "1.4.2.1", "01.4.2", "1.4.x", "", "1.4.2-", "1.4.2-01", "v1.4.2"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace varnel::appctx
