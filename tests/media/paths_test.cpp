// The shared path, output, password and program rules of the media tools.
#include <gtest/gtest.h>

#include "media/media_paths.hpp"
#include "media_fixture.hpp"

namespace varnel::testing {
namespace {

using media::resolve_media_path;

TEST(MediaPaths, ResolvesAndConfinesOutputs) {
  TempDir ws;
  const std::string w = ws.path().string();
  fs::create_directories(ws.path() / "Proj");
  // One call and its outcome; workspace is optional because having none and having an empty one
  // are separate inputs.
  struct Case {
    std::string text;
    std::optional<std::string> workspace;
    bool output;
    std::string expect;  // the path, or "!" and the error
  };
  // Reading may leave the workspace, writing may not: /etc/passwd passes as an input while
  // /etc/x.pdf is denied as an output. The row with /../ shows that dots are resolved before the
  // comparison, and the one with w + "2" that a shared text prefix is not enough, since /ws2 is
  // not inside /ws. An empty workspace behaves like none, so nothing confines the output.
  const std::vector<Case> cases = {
      {" report.pdf ", w, false, w + "/report.pdf"},
      {"   ", w, false, "!path must be non-empty."},
      {std::string("a\0b", 3), w, false, "!path must not contain NUL bytes."},
      {"rel.pdf", std::nullopt, true, "rel.pdf"},
      {"/etc/passwd", w, false, "/etc/passwd"},
      {"/etc/x.pdf", w, true, "!Write denied: '/etc/x.pdf' is outside workspace '" + w + "'."},
      {w + "/../x.pdf", w, true, "!Write denied: '" + w + "/../x.pdf' is outside workspace '" + w + "'."},
      {w + "2/a.pdf", w, true, "!Write denied: '" + w + "2/a.pdf' is outside workspace '" + w + "'."},
      {"sub/a.pdf", w + "/", true, w + "//sub/a.pdf"},
      {"x.pdf", "", true, "x.pdf"},
  };
  for (const auto& c : cases) {
    auto r = resolve_media_path(c.text, c.workspace, c.output);
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // Both sides are normalised because a workspace with a trailing slash leaves a double slash
      // in the expected text.
      EXPECT_EQ(fs::path(*r).lexically_normal(), fs::path(c.expect).lexically_normal());
    }
  }
  // Containment compares with case: /ws/proj is not inside /ws/Proj on this platform.
  EXPECT_FALSE(resolve_media_path(w + "/proj/x.pdf", w + "/Proj", true));
  // The same call with matching case, so the refusal before it can only come from the case.
  EXPECT_TRUE(resolve_media_path(w + "/Proj/x.pdf", w + "/Proj", true));
}

TEST(MediaPaths, OutputChecks) {
  TempDir d;
  const fs::path f = d.path() / "a.pdf";
  std::ofstream(f) << "x";
  EXPECT_EQ(media::check_overwrite(f, false).error(), "Refusing to overwrite existing file: " + f.string() +
                                                          ". Pass overwrite=true only if the user explicitly asked.");
  EXPECT_FALSE(media::check_overwrite(d.path(), false));  // a folder counts
  EXPECT_TRUE(media::check_overwrite(f, true));
  // Here the comparison ignores case, unlike the workspace check, so an output that differs from
  // an input only in case is refused. Neither file exists, which shows that the paths alone
  // decide.
  EXPECT_EQ(media::ensure_output_not_input("/w/A.PDF", {"/w/a.pdf"}).error(),
            "Output path must not replace an input file.");
  EXPECT_TRUE(media::ensure_output_not_input("/w//a.pdf", {"/w/a.pdf"}));
  EXPECT_TRUE(media::require_extension("/w/SCAN.PDF", {"pdf"}, "input"));
  // A name without any extension is refused like a wrong one. The last argument only labels the
  // message, as input or output.
  EXPECT_EQ(media::require_extension("/w/scan", {"pdf"}, "input").error(),
            "input must have extension [\"pdf\"], got '/w/scan'.");
  EXPECT_EQ(media::require_extension("/w/x.bmp", {"png", "jpg"}, "output").error(),
            "output must have extension [\"png\", \"jpg\"], got '/w/x.bmp'.");
  // Three missing levels are created in one call; the file itself is not.
  EXPECT_TRUE(media::ensure_parent_dir(d.path() / "n/e/w/x.pdf"));
  EXPECT_TRUE(fs::is_directory(d.path() / "n/e/w"));
}

TEST(MediaPaths, Passwords) {
  // The limit is inclusive: 127 bytes pass and 128 do not. The second argument is the name the
  // message uses for the password.
  EXPECT_TRUE(media::validate_password_arg(std::string(127, 'p'), "password"));
  EXPECT_EQ(media::validate_password_arg(std::string(128, 'p'), "password").error(),
            "password is too long (max 127 bytes).");
  EXPECT_EQ(media::validate_password_arg("", "user_password").error(), "user_password must be non-empty.");
  // The explicit length keeps the NUL in the string; built from the literal alone it would be just
  // "a".
  EXPECT_EQ(media::validate_password_arg(std::string("a\0", 2), "owner_password").error(),
            "owner_password must not contain NUL bytes.");
}

TEST(MediaPaths, ProgramFailureTextIsTheRedactedTail) {
  TempDir bin;
  // Each pass writes 8 + 44 = 52 bytes to stderr without a newline, 5200 in all, far more than the
  // error text keeps.
  write_script(bin.path(), "noisy",
               "i=0; while [ $i -lt 100 ]; do printf 'hunter2-%044d' $i >&2; i=$((i+1)); done; exit 1\n");
  write_script(bin.path(), "quiet", "echo lots of output; echo on stderr >&2; exit 0\n");
  const std::string noisy = (bin.path() / "noisy").string();
  auto r = media::run_media_program(noisy, {}, {"hunter2"});
  ASSERT_FALSE(r);
  const std::string prefix = noisy + " failed:\n";
  ASSERT_TRUE(r.error().starts_with(prefix));
  const std::string tail = r.error().substr(prefix.size());
  // A full 1500 bytes shows that the secret is replaced before the text is cut. Cut first, the
  // tail would hold 28 secrets, each 4 bytes shorter once replaced, and end up at 1388. That order
  // also keeps a cut from leaving part of a secret that no longer matches.
  EXPECT_EQ(tail.size(), 1500u);
  EXPECT_EQ(tail.find("hunter2"), std::string::npos);
  EXPECT_NE(tail.find("***-"), std::string::npos);
  // Output on stderr is no failure by itself; the exit status decides.
  EXPECT_TRUE(media::run_media_program((bin.path() / "quiet").string(), {}));
  // A program that cannot be started has its own message, apart from one that ran and failed.
  auto missing = media::run_media_program((bin.path() / "absent").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to start " + (bin.path() / "absent").string() + ": "));
}

TEST(MediaPaths, ProgramLookupTakesTheFirstOnPath) {
  TempDir a, b;
  write_script(a.path(), "vr-tool", "exit 0\n");
  write_script(b.path(), "vr-tool", "exit 0\n");
  ScopedEnv env;
  // PATH is replaced, not extended, so the lookups of ffmpeg and qpdf below fail even on a machine
  // that has them.
  env.set("PATH", a.path().string() + ":" + b.path().string());
  EXPECT_EQ(media::find_program("vr-tool"), (a.path() / "vr-tool").string());
  EXPECT_EQ(media::find_program("vr-absent"), std::nullopt);
  EXPECT_EQ(media::find_ffmpeg().error(), media::kFfmpegMissing);
  // Pins the message by its length, so a change of wording that alters the length shows up here.
  EXPECT_EQ(media::find_qpdf().error().size(), 144u);
  EXPECT_EQ(std::string(media::kFfmpegMissing).size(), 180u);
}

}  // namespace
}  // namespace varnel::testing
