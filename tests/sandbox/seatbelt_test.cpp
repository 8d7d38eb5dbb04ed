/*
 * Feeds shell command text to the classifier and checks the capabilities, the single profile and
 * the reasons that come back, then the texts built from such a decision. Nothing is executed: the
 * commands are only strings. Two helpers flatten the decision's lists, so that one string
 * comparison checks both content and order. The report, log line and retry notice tests take their
 * decision from the same classifier, so a change in classification shows up there too.
 */
#include <gtest/gtest.h>

#include "sandbox/seatbelt.hpp"

namespace varnel::sandbox {
namespace {

// Joins in stored order, which differs from the order of the reasons: for "npm install && npm run
// dev" localhost_server comes first here, while the reasons start with package_install.
std::string caps(const SeatbeltDecision& d) {
  std::string out;
  for (auto c : d.capabilities) out += (out.empty() ? "" : ",") + std::string(capability_name(c));
  return out;
}

std::string reasons(const SeatbeltDecision& d) {
  std::string out;
  for (const auto& r : d.reasons) out += (out.empty() ? "" : " | ") + r;
  return out;
}

// Matching works on text, not on parsed commands. "CARGO BUILD" counts despite its case, and "echo
// perform now" counts as a mutation where "echo perform" does not, the former containing "rm"
// followed by a space. In "make all > build.log" both the toolchain and the redirect point to
// cache_write, yet it is listed once, with the toolchain's reason.
TEST(Seatbelt, ClassifiesCommandsByTheirSignals) {
  struct Case {
    const char* command;
    const char* caps;
    const char* profile;
    const char* reasons;
  } cases[] = {
      {"git status", "readonly_fs", "readonly", "readonly_fs ← no elevated signals"},
      {"", "readonly_fs", "readonly", "readonly_fs ← no elevated signals"},
      {"cargo build --release", "offline_build,cache_write", "offline_build",
       "offline_build ← compile / test toolchain | cache_write ← toolchain caches"},
      {"echo hi > out.txt", "cache_write", "cache_write", "cache_write ← shell redirect / fs mutation"},
      {"make all > build.log", "offline_build,cache_write", "offline_build",
       "offline_build ← compile / test toolchain | cache_write ← toolchain caches"},
      {"curl http://127.0.0.1:8080/health", "localhost_server,remote_network", "remote_network",
       "remote_network ← remote network / VCS | localhost_server ← dev server / localhost"},
      {"npm install && npm run dev", "localhost_server,package_install", "package_install",
       "package_install ← package manager install | localhost_server ← dev server / localhost"},
      {"codesign -s x App.app && osascript -e 'beep'", "signing_keychain,apple_events", "signing_keychain",
       "signing_keychain ← codesign/notarize/keychain | apple_events ← Apple Events / GUI automation"},
      {"CARGO BUILD", "offline_build,cache_write", "offline_build",
       "offline_build ← compile / test toolchain | cache_write ← toolchain caches"},
      {"echo perform now", "cache_write", "cache_write", "cache_write ← shell redirect / fs mutation"},
      {"echo perform", "readonly_fs", "readonly", "readonly_fs ← no elevated signals"},
      {"npx vitest", "localhost_server,remote_network", "remote_network",
       "remote_network ← remote network / VCS | localhost_server ← dev server / localhost"},
      {"man security", "readonly_fs", "readonly", "readonly_fs ← no elevated signals"},
      {"security\tfind-identity", "signing_keychain", "signing_keychain", "signing_keychain ← codesign/notarize/keychain"},
      {"npx @modelcontextprotocol/server-x", "remote_network,mcp_server", "mcp_server",
       "mcp_server ← MCP server process | remote_network ← remote network / VCS"},
  };
  // A fresh decision describes the command without altering it: wrapped stays false and
  // wrapped_command equals the input, even when that is empty.
  for (const auto& c : cases) {
    auto d = classify_shell_capabilities(c.command);
    EXPECT_EQ(caps(d), c.caps) << c.command;
    EXPECT_EQ(profile_name(d.profile), c.profile) << c.command;
    EXPECT_EQ(reasons(d), c.reasons) << c.command;
    EXPECT_FALSE(d.wrapped);
    EXPECT_EQ(d.wrapped_command, c.command);
  }
}

TEST(Seatbelt, ReportFollowsTheResultUnchanged) {
  auto d = classify_shell_capabilities("codesign a && osascript b");
  EXPECT_EQ(seatbelt_report("out", d),
            "out\n\n[SEATBELT_SHADOW]\nprofile: signing_keychain\nenforceable: false\ncapabilities: signing_keychain, "
            "apple_events\nreasons: signing_keychain ← codesign/notarize/keychain; apple_events ← Apple Events / GUI "
            "automation");
  // An empty result still gets the two newlines before the block, so the block's position does not
  // depend on the output.
  EXPECT_EQ(seatbelt_report("", classify_shell_capabilities("ls")),
            "\n\n[SEATBELT_SHADOW]\nprofile: readonly\nenforceable: true\ncapabilities: readonly_fs\nreasons: "
            "readonly_fs ← no elevated signals");
  EXPECT_EQ(seatbelt_log_line("t1", d), "[VR-Seatbelt] task=t1 profile=signing_keychain enforce=false skip=None");
  // The match must be narrower than any refusal: a plain "permission denied" from an ordinary file
  // must not count as a sandbox denial.
  EXPECT_TRUE(is_seatbelt_denial("sandbox-exec: Operation not permitted"));
  EXPECT_TRUE(is_seatbelt_denial("Seatbelt: denied"));
  EXPECT_FALSE(is_seatbelt_denial("permission denied"));
  EXPECT_TRUE(seatbelt_retry_notice(d).starts_with(
      "[SEATBELT_RETRY_UNSANDBOXED]\nSeatbelt denied this shell under profile 'signing_keychain'.\n"));
  EXPECT_TRUE(seatbelt_retry_notice(d).ends_with("capabilities: signing_keychain, apple_events"));
}

}  // namespace
}  // namespace varnel::sandbox
