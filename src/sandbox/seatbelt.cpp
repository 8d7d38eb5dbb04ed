/*
 * Classifies a shell command by the words in it and describes the result for reports and logs;
 * nothing here runs a command. classify_shell_capabilities lowercases the command, checks it
 * against the word tables and collects matches in a Builder, whose finish step turns them into a
 * SeatbeltDecision with one profile. The text functions further down only format such a decision.
 * Capabilities and profiles are converted by number, so both enums and both name tables have to
 * keep the same order.
 */
#include "sandbox/seatbelt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sandbox/text_match.hpp"

namespace varnel::sandbox {
namespace {

using C = SandboxCapability;

// One row of the table: a match on one of the words records the capability once, with the reason
// beside it.
struct Group {
  C capability;
  std::initializer_list<std::string_view> words;
  std::string_view reason;
};

// Words are compared with a lowercased command, so a new entry has to be lower case. Row order
// sets the order of the reasons, not which profile wins; finish decides that.
const Group kGroups[] = {
    {C::signing_keychain,
     {"codesign", "productsign", "altool", "notarytool", "security ", "security\t", "keychain", "xcrun notary"},
     "codesign/notarize/keychain"},
    {C::apple_events,
     {"osascript", "osacompile", "automator", "open -a", "tell application", "hammerspoon", "hs -c"},
     "Apple Events / GUI automation"},
    {C::mcp_server, {"mcp-server", "mcp_server", "@modelcontextprotocol"}, "MCP server process"},
    {C::package_install,
     {"npm install", "npm i ", "pnpm install", "pnpm i ", "yarn add", "yarn install", "bun install", "pip install",
      "pip3 install", "uv pip install", "uv add", "cargo install", "cargo add", "go get ", "go install", "brew install",
      "brew upgrade", "gem install", "composer require", "apt-get install", "apt install"},
     "package manager install"},
    {C::remote_network,
     {"curl ", "curl\t", "wget ", "http://", "https://", "git push", "git pull", "git fetch", "git clone", "ssh ",
      "scp ", "rsync ", "gh ", "npx ", "docker pull", "docker push"},
     "remote network / VCS"},
    {C::localhost_server,
     {"localhost", "127.0.0.1", "--port", "-p 3", "-p 5", "-p 8", "vite", "next dev", "webpack-dev-server", "uvicorn",
      "flask run", "rails s", "cargo run", "npm start", "pnpm start", "npm run dev", "pnpm dev", "yarn start",
      "yarn dev"},
     "dev server / localhost"},
};

// Kept apart from kGroups because a match here records two capabilities, offline_build and
// cache_write.
const std::initializer_list<std::string_view> kToolchain = {
    "cargo build", "cargo test", "cargo check", "cargo clippy", "npm run build", "pnpm build", "yarn build", "tsc",
    "webpack",     "go build",   "go test",     "mvn ",         "gradle",        "xcodebuild", "swift build", "cmake",
    "make ",       "ninja ",     "python -m build", "pytest",   "rustc ",        "clang ",     "gcc "};
const std::initializer_list<std::string_view> kFsMutation = {" > ",     " >> ",    "tee ",   "rm ",
                                                                 "mv ",     "cp ",     "mkdir ", "touch ",
                                                                 "chmod ",  "chown ",  "sed -i", "truncate "};

// Indexed by the enumerator's value, so a new capability needs its name at the same position.
constexpr std::string_view kCapabilityNames[] = {"readonly_fs",      "offline_build",  "cache_write",
                                                 "localhost_server", "remote_network", "package_install",
                                                 "signing_keychain", "apple_events",   "mcp_server"};
// Differs from kCapabilityNames only in its first entry, "readonly" for "readonly_fs".
constexpr std::string_view kProfileNames[] = {"readonly",         "offline_build",  "cache_write",
                                              "localhost_server", "remote_network", "package_install",
                                              "signing_keychain", "apple_events",   "mcp_server"};

class Builder {
 public:
  // The first reason for a capability stays and later ones are dropped. A command that matches
  // both kToolchain and kFsMutation lists cache_write once, with the reason "toolchain caches".
  void add(C c, std::string_view reason) {
    if (std::find(caps_.begin(), caps_.end(), c) != caps_.end()) return;
    caps_.push_back(c);
    reasons_.push_back(fmt::format("{} ← {}", capability_name(c), reason));
  }
  bool empty() const { return caps_.empty(); }
  bool has(C c) const { return std::find(caps_.begin(), caps_.end(), c) != caps_.end(); }
  // Moves the collected lists out, so it is called once, as the last step.
  SeatbeltDecision finish(std::string_view command) {
    SeatbeltDecision d;
    // Only the capabilities are sorted. The reasons stay in the order they were found, so the two
    // lists can't be paired by index; each reason carries its capability's name instead.
    std::sort(caps_.begin(), caps_.end());
    d.capabilities = std::move(caps_);
    d.reasons = std::move(reasons_);
    d.profile = SeatbeltProfile::readonly;
    // Precedence list: the first capability present names the profile. With remote_network and
    // localhost_server both found, the profile is remote_network. readonly_fs is left out because
    // readonly is already the default.
    for (C c : {C::signing_keychain, C::apple_events, C::mcp_server, C::package_install, C::remote_network,
                C::localhost_server, C::offline_build, C::cache_write})
      if (std::find(d.capabilities.begin(), d.capabilities.end(), c) != d.capabilities.end()) {
        // Valid only while a capability and its profile have the same numeric value.
        d.profile = static_cast<SeatbeltProfile>(c);
        break;
      }
    d.plain_command = std::string(command);
    d.wrapped_command = d.plain_command;
    return d;
  }

 private:
  std::vector<C> caps_;
  std::vector<std::string> reasons_;
};

std::string capability_list(const SeatbeltDecision& d) {
  std::string caps;
  for (auto c : d.capabilities) caps += (caps.empty() ? "" : ", ") + std::string(capability_name(c));
  return caps;
}

}  // namespace

std::string_view capability_name(SandboxCapability c) { return kCapabilityNames[static_cast<std::size_t>(c)]; }
std::string_view profile_name(SeatbeltProfile p) { return kProfileNames[static_cast<std::size_t>(p)]; }
// Compares enumerator values, so a profile's place in the enum decides the answer: one inserted
// before package_install becomes enforceable, one added after it does not.
bool profile_enforceable(SeatbeltProfile p) { return p <= SeatbeltProfile::package_install; }

SeatbeltDecision classify_shell_capabilities(std::string_view command) {
  const auto lower = utf8::to_lower(command);
  Builder b;
  for (const auto& g : kGroups)
    if (text::any_of(lower, g.words)) b.add(g.capability, g.reason);
  if (text::any_of(lower, kToolchain)) {
    b.add(C::offline_build, "compile / test toolchain");
    b.add(C::cache_write, "toolchain caches");
  }
  // Checked apart from the toolchain words, so a plain file change yields cache_write without
  // offline_build.
  if (text::any_of(lower, kFsMutation)) b.add(C::cache_write, "shell redirect / fs mutation");
  // Guarantees at least one capability, and means readonly_fs is not combined with another one.
  if (b.empty()) b.add(C::readonly_fs, "no elevated signals");
  return b.finish(command);
}

// Puts the result first, unchanged, and the decision after it. "enforceable" tells what the
// profile allows, not whether this command was wrapped.
std::string seatbelt_report(std::string_view result, const SeatbeltDecision& d) {
  std::string reasons;
  for (const auto& r : d.reasons) reasons += (reasons.empty() ? "" : "; ") + r;
  return fmt::format("{}\n\n[SEATBELT_SHADOW]\nprofile: {}\nenforceable: {}\ncapabilities: {}\nreasons: {}", result,
                     profile_name(d.profile), profile_enforceable(d.profile) ? "true" : "false", capability_list(d), reasons);
}

// A general phrase such as "permission denied" counts only when "sandbox-exec" also appears in the
// output, since ordinary commands print it too. The two markers at the end are enough by
// themselves.
bool is_seatbelt_denial(std::string_view output) {
  const auto lower = ascii_lower(output);
  if (text::has(lower, "sandbox-exec") &&
      text::any_of(lower, {"deny", "operation not permitted", "permission denied"}))
    return true;
  return text::any_of(lower, {"(sandbox violation", "seatbelt: "});
}

std::string seatbelt_retry_notice(const SeatbeltDecision& d) {
  return fmt::format(
      "[SEATBELT_RETRY_UNSANDBOXED]\nSeatbelt denied this shell under profile '{}'.\nRetried ONCE without Seatbelt. "
      "This bypass is intentional for Careful experiments;\ntreat the command as elevated risk. capabilities: {}",
      profile_name(d.profile), capability_list(d));
}

// "enforce" comes from d.wrapped, unlike the report's "enforceable", so it can be false for an
// enforceable profile. A missing skip reason prints as None, a present one as Some("...").
std::string seatbelt_log_line(std::string_view task_id, const SeatbeltDecision& d) {
  std::string skip = d.skip_reason ? fmt::format("Some(\"{}\")", *d.skip_reason) : "None";
  return fmt::format("[VR-Seatbelt] task={} profile={} enforce={} skip={}", task_id, profile_name(d.profile),
                     d.wrapped ? "true" : "false", skip);
}

}  // namespace varnel::sandbox
