/*
 * Tests the commands a PluginHost hands out by key for updates, opening links and dialogs, along
 * with minisign checking and process restart. Signer makes keys and signatures in memory, and
 * UpdaterTest serves a release document and a package from a loopback HTTP server. The updater
 * tests set `document` first and then call a command on a freshly built host, which fetches it
 * through the real HTTP path. The opener and restart tests run real programs and judge them by
 * what they leave behind: a log file or an exit status.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/plugins/plugin_host.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

std::string b64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL that libsodium writes, so the last byte is dropped:
  // 3 input bytes give a buffer of 5 and a string of 4.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair and signer, as the release setup would have.
struct Signer {
  unsigned char pk[32], sk[64];
  // Two signers differ in their keys but share this id, so a check against the other's key cannot
  // fail on the id. Read as a little-endian number it is the 0807060504030201 in the public key's
  // comment line.
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  Signer() {
    // Must come before any other libsodium call; it returns 1 when an earlier Signer has already
    // initialised the library, hence not a test for 0.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // Base64 is applied twice: once to the 42 bytes of algorithm, id and key (2 + 8 + 32), then to
  // the whole two-line text around them.
  std::string pubkey() const {
    std::string blob = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: minisign public key: 0807060504030201\n" + b64(blob) + "\n");
  }
  // With `prehash` the signature covers the 64-byte BLAKE2b hash of the data and is marked "ED";
  // without it, the data itself, marked "Ed". The mark has to match what was signed.
  std::string sign(std::string_view data, bool prehash = true) const {
    std::string msg(data);
    if (prehash) {
      unsigned char h[64];
      crypto_generichash(h, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<const char*>(h), 64);
    }
    unsigned char sig[64], global[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string comment = "timestamp:1700000000\tfile:varnel.tar.gz";
    // The second signature covers the first one's raw 64 bytes followed by the comment without its
    // "trusted comment: " label, which ties the comment to this signature.
    std::string both = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(both.data()), both.size(), sk);
    std::string first = std::string(prehash ? "ED" : "Ed") + id + std::string(reinterpret_cast<const char*>(sig), 64);
    return b64("untrusted comment: signature from tauri secret key\n" + b64(first) + "\ntrusted comment: " + comment +
               "\n" + b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
};

TEST(Minisign, VerifiesPrehashedAndPlainAndRefusesTampering) {
  Signer s;
  EXPECT_TRUE(app::verify_minisign(s.pubkey(), s.sign("package"), "package"));
  EXPECT_TRUE(app::verify_minisign(s.pubkey(), s.sign("package", false), "package"));
  auto bad = app::verify_minisign(s.pubkey(), s.sign("package"), "packagf");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "The signature verification failed");
  Signer other;
  EXPECT_EQ(app::verify_minisign(other.pubkey(), s.sign("package"), "package").error(),
            "The signature verification failed");
  EXPECT_FALSE(app::verify_minisign(s.pubkey(), "not base64!", "package"));
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_keep_alive_timeout(1);  // an idle kept connection holds stop() up this long
    port = server.bind_to_any_port("127.0.0.1");
    // The handlers read `document` and `package` when a request arrives, so a test can change
    // either between two runs without restarting the server.
    server.Get("/api/update/latest.json", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(document.dump(), "application/json");
    });
    server.Get("/pkg",
               [this](const httplib::Request&, httplib::Response& r) { r.set_content(package, "application/gzip"); });
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // stop() makes the listening thread return; joining before it would wait forever.
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  app::PluginHost host(bool insecure = true) {
    app::UpdaterOptions o;
    o.settings.endpoints = {base() + "/api/update/latest.json"};
    o.settings.pubkey = signer.pubkey();
    o.settings.insecure_transport = insecure;
    o.current = *appctx::parse_version("1.4.2");
    app::PluginHost h;
    app::add_updater(h, o);
    return h;
  }
  json release(std::string version, std::string signature) {
    return json{{"version", version},
                {"notes", "fixes"},
                {"pub_date", "2024-05-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", base() + "/pkg"}, {"signature", signature}}}}}};
  }
  // The temporary host lives until the end of the full expression, so the command found in it is
  // still valid while it runs. `key` must be a registered command, as find() gives null for
  // others.
  Result<ojson> run(const char* key, bool insecure = true) { return (*host(insecure).find(key))(json::object()); }

  Signer signer;
  std::string package = "the update package";
  json document;
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST_F(UpdaterTest, CheckReportsOnlyANewerRelease) {
  document = release("1.5.0", signer.sign(package));
  auto r = run("plugin:updater|check");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "1.5.0");
  EXPECT_EQ((*r)["currentVersion"], "1.4.2");
  EXPECT_EQ((*r)["body"], "fixes");
  document = release("1.4.2", signer.sign(package));
  EXPECT_EQ(run("plugin:updater|check")->dump(), "null");
  // The document still carries version 1.4.2 here, so a missing url is reported even for a release
  // that is not newer.
  document["platforms"]["linux-x86_64"].erase("url");
  EXPECT_EQ(run("plugin:updater|check").error(), "the `url` field was not set on the updater response");
  document = release("1.5.0", "");
  document["platforms"]["linux-x86_64"].erase("signature");
  EXPECT_EQ(run("plugin:updater|check").error(), "the `signature` field was not set on the updater response");
  // Plain http is refused unless the settings say otherwise.
  EXPECT_EQ(run("plugin:updater|check", false).error(),
            "The configured updater endpoint must use the `https` protocol.");
}

TEST_F(UpdaterTest, DownloadVerifiesAndNothingIsInstalled) {
  document = release("1.5.0", signer.sign(package));
  EXPECT_TRUE(run("plugin:updater|download"));
  // A good signature gets as far as the refusal to install; with the bad one below, the signature
  // error comes out instead, which shows that verification runs first.
  EXPECT_EQ(run("plugin:updater|download_and_install").error(), "Installing updates is not supported on this system");
  EXPECT_FALSE(run("plugin:updater|install"));
  document = release("1.5.0", signer.sign("another package"));
  EXPECT_EQ(run("plugin:updater|download").error(), "The signature verification failed");
  EXPECT_EQ(run("plugin:updater|download_and_install").error(), "The signature verification failed");
}

// The transfer's failures, each with its own text; the request names the updater.
TEST_F(UpdaterTest, DownloadFailuresKeepTheirTexts) {
  std::string agent;
  server.Get("/missing", [&](const httplib::Request& q, httplib::Response& r) {
    agent = q.get_header_value("User-Agent");
    r.status = 404;
  });
  // Builds its own host because host() leaves `package_limit` at its default.
  auto download = [&](const std::string& url, std::size_t limit) {
    document = release("1.5.0", signer.sign(package));
    document["platforms"]["linux-x86_64"]["url"] = url;
    app::UpdaterOptions o;
    o.settings.endpoints = {base() + "/api/update/latest.json"};
    o.settings.pubkey = signer.pubkey();
    o.settings.insecure_transport = true;
    o.current = *appctx::parse_version("1.4.2");
    o.package_limit = limit;
    app::PluginHost h;
    app::add_updater(h, o);
    return (*h.find("plugin:updater|download"))(json::object());
  };
  // The limit is inclusive: the 18-byte package passes at 18 and is refused at 17.
  EXPECT_TRUE(download(base() + "/pkg", package.size()));
  EXPECT_EQ(download(base() + "/pkg", package.size() - 1).error(), "the update package is larger than allowed");
  EXPECT_EQ(download(base() + "/missing", 1000).error(), "Download request failed with status: 404");
  EXPECT_EQ(agent, "varnel-updater");
  // Nothing listens on port 1: the connection is refused at once.
  EXPECT_EQ(download("http://127.0.0.1:1/pkg", 1000).error(), "Network error: Couldn't connect to server");
}

TEST(Opener, OpensOnlyScopedUrlsAsOneArgument) {
  TempDir dir;
  auto log = dir.path() / "args.txt";
  auto prog = dir.path() / "fake-open";
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n";
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  app::PluginHost h;
  app::add_opener(h, appctx::build_opener_scope(), app::OpenerOptions{prog.string()});
  const auto& open = *h.find("plugin:opener|open_url");
  // Passed through a shell, this would run `touch` and leave a file named pwned in the working
  // directory, which the last check looks for.
  const char* tricky = "https://example.test/a b;$(touch pwned)";
  ASSERT_TRUE(open(json{{"url", tricky}}));
  ASSERT_TRUE(open(json{{"url", "mailto:me@example.test"}}));
  // The upper-case scheme shows that matching is case-sensitive, and the leading dash is text a
  // program could take for an option.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.test", "-https://x", "ftp://x"})
    EXPECT_EQ(open(json{{"url", bad}}).error(), std::string("Not allowed to open url ") + bad);
  EXPECT_FALSE(open(json::object()));
  std::ofstream(dir.path() / "f.txt") << "x";
  ASSERT_TRUE((*h.find("plugin:opener|reveal_item_in_dir"))(json{{"path", (dir.path() / "f.txt").string()}}));
  EXPECT_FALSE((*h.find("plugin:opener|reveal_item_in_dir"))(json{{"path", (dir.path() / "none").string()}}));
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Revealing f.txt passes its folder to the program, not the file, and neither the refused URLs
  // nor the missing path add a line.
  EXPECT_EQ(all, std::string(tricky) + "\nmailto:me@example.test\n" + dir.path().string() + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Dialog, AnswersAsCancelled) {
  app::PluginHost h;
  app::add_dialog(h);
  EXPECT_EQ((*h.find("plugin:dialog|open"))(json{{"multiple", true}})->dump(), "null");
  EXPECT_EQ((*h.find("plugin:dialog|save"))(json::object())->dump(), "null");
  // A dialog command that was not registered is simply absent from the host.
  EXPECT_EQ(h.find("plugin:dialog|message"), nullptr);
}

TEST(Restart, ReexecutesWithTheGivenArguments) {
  auto own = app::own_command_line();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].find("test_app"), std::string::npos);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    app::restart_process(app::RestartTarget{"/bin/sh", {"sh", "-c", "exit 7"}});
    // Reached only if the restart fails and returns; 99 then differs from the expected 7, and
    // _exit keeps the forked child from running the test program's exit handlers.
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Runs in the test process itself, which survives because a failed restart returns its error
  // text.
  EXPECT_NE(app::restart_process(app::RestartTarget{"/nonexistent/exe", {"x"}}).find("Failed to restart"),
            std::string::npos);
}

}  // namespace
