#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/process.hpp"
#include "web/database_url.hpp"
#include "store/sqlite.hpp"
#include "web/workspace_db.hpp"
#include "support/temp_home.hpp"
#include "web/env_status.hpp"

namespace varnel::web {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Result<platform::RunResult> sh(const std::string& text) {
  platform::RunOptions o;
  o.time_limit = std::chrono::seconds(60);
  return platform::run_process(platform::Command::shell(text), o);
}

// PATH with a folder of fake programs first; restored afterwards.
struct FakePath {
  TempDir bin;
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakePath() { setenv("PATH", (bin.path().string() + ":" + old).c_str(), 1); }
  ~FakePath() { setenv("PATH", old.c_str(), 1); }
  void program(const std::string& name, const std::string& script) {
    write(bin.path() / name, "#!/bin/sh\n" + script + "\n");
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  }
};

// An environment file that is no file (a FIFO, a link to /dev/zero) or past its cap is
// read as a missing one, at once: the next file gives the URL. A real one is read first.
TEST(DatabaseUrl, AnEnvironmentFileThatIsNoFileReadsAsMissing) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& env)> put;
    const char* source;  // the file the URL comes from
  } cases[] = {
      {"a real .env", [](const fs::path& env) { write(env, "DATABASE_URL=postgresql://a@h/env\n"); }, ".env"},
      {"a FIFO", [](const fs::path& env) { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }, ".env.local"},
      {"a link to /dev/zero", [](const fs::path& env) { fs::create_symlink("/dev/zero", env); }, ".env.local"},
      {"past the cap",
       [](const fs::path& env) { write(env, "DATABASE_URL=postgresql://a@h/env\n" + std::string(kEnvFileCap, '#')); },
       ".env.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir ws;
    c.put(ws.path() / ".env");
    write(ws.path() / ".env.local", "DATABASE_URL=postgresql://a@h/local\n");
    auto found = web::detect_database_url(ws.path().string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ws.path() / c.source);
  }
}

TEST(DatabaseUrl, DetectionAuthorityAndMasking) {
  TempDir ws;
  write(ws.path() / ".env", "# DATABASE_URL=postgres://skip\nDATABASE_URL_TEST=x\nDATABASE_URL=\n");
  write(ws.path() / ".env.local", "  export DATABASE_URL = 'mysql://u:p@db:3307/app'\n");
  auto found = web::detect_database_url(ws.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "mysql://u:p@db:3307/app");
  EXPECT_EQ(found->source, ws.path() / ".env.local");
  EXPECT_FALSE(web::detect_database_url(std::nullopt));

  struct Case {
    const char* url;
    const char* address;
    const char* masked;
  } cases[] = {
      {"postgresql://u:s3cr%40t@db.example/app", "db.example:5432", "postgresql://u:****@db.example/app"},
      {"postgresql://db.example:6000/app", "db.example:6000", "postgresql://db.example:6000/app"},
      {"postgresql://u@h:5433", "h:5433", "postgresql://u@h:5433"},
      {"postgresql:///app?user=u&password=pw", "localhost:5432", "postgresql:///app?user=u&password=****"},
      {"mysql://u:p@[::1]/x", "[::1]:3306", "mysql://u:****@[::1]/x"},
      // Every password parameter, not only the first.
      {"postgresql://h/app?password=one&sslmode=require&password=two", "h:5432",
       "postgresql://h/app?password=****&sslmode=require&password=****"},
      {"postgresql://u:p@h/app?password=a&password=b#password=c", "h:5432",
       "postgresql://u:****@h/app?password=****&password=****#password=c"},
  };
  for (const auto& c : cases) {
    auto a = web::parse_url_authority(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(web::probe_address(*a, std::string_view(c.url).starts_with("mysql") ? 3306 : 5432), c.address);
    EXPECT_EQ(web::mask_url_passwords(c.url), c.masked);
  }
  EXPECT_EQ(web::normalise_postgres_url("postgres+asyncpg://h/d"), "postgresql://h/d");
}

// However many password parameters a URL carries, none reaches psql's command line.
TEST(DatabaseUrl, PsqlSeesNoPasswordOnItsCommandLine) {
  FakePath path;
  path.program("psql", "printf '%s|' \"$@\"; printf 'PW=%s' \"$PGPASSWORD\"");
  struct Case {
    const char* url;
    const char* target;
    const char* password;
  } cases[] = {
      {"postgresql://h/app?password=one&sslmode=require&password=two", "postgresql://h/app?sslmode=require", "one"},
      {"postgresql://h/app?password=a&password=b", "postgresql://h/app", "a"},
      {"postgresql://h/app?sslmode=require&password=a&password=b", "postgresql://h/app?sslmode=require", "a"},
      {"postgresql://u:s3cr%40t@h/app?password=q", "postgresql://u@h/app", "s3cr@t"},
  };
  for (const auto& c : cases) {
    auto r = web::run_psql(c.url, {"-c", "x"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, std::string("-d|") + c.target + "|-c|x|PW=" + c.password) << c.url;
  }
}

TEST(EnvStatus, ReportWithoutWorkspaceAndWithFakes) {
  FakePath path;
  path.program("docker", "exit 1");
  int closed = free_port();
  TempDir ws;
  write(ws.path() / ".env", "REDIS_URL=redis://:pw@127.0.0.1:" + std::to_string(closed) + "/0\n REDIS_URL =x\n");
  auto report = get_db_status_tool(std::nullopt);
  EXPECT_TRUE(report.starts_with("[Docker Status] Daemon not running or docker command not found.\n\n")) << report;

  path.program("docker", "echo \"$@\" > \"$0.args\"; printf 'web\\tnginx\\tUp 2 min\\t80/tcp\\n'");
  write(ws.path() / "backend" / ".env",
        "DATABASE_URL=\"postgresql+asyncpg://app:hunter2@127.0.0.1:" + std::to_string(closed) + "/app\"\n");
  {
    fs::create_directories(ws.path() / "data");
    auto db = store::Connection::open((ws.path() / "data" / "app.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1),(2); CREATE TABLE \"q\"\"t\"(y);"));
  }
  write(ws.path() / "notes.sqlite", "not a database");
  report = get_db_status_tool(ws.path().string());
  std::string port = std::to_string(closed);
  EXPECT_EQ(report,
            "[Docker Containers]\nweb\tnginx\tUp 2 min\t80/tcp\n\n"
            "Configured Database URL (from " +
                (ws.path() / "backend" / ".env").string() + "): postgresql+asyncpg://app:****@127.0.0.1:" + port +
                "/app\n\n"
                "❌ PostgreSQL port (127.0.0.1:" +
                port +
                ") is unreachable: Timeout or blocked.\n\n"
                "❌ Redis server (127.0.0.1:" +
                port +
                ") is unreachable: Timeout or blocked.\n\n"
                "[SQLite Databases found in Workspace]\n\n"
                "  - " +
                (ws.path() / "data" / "app.db").string() + ":\n\n    * t (2 rows)\n\n    * q\"t (0 rows)")
      << report;
  EXPECT_EQ(report.find("hunter2"), std::string::npos);
  std::ifstream args(path.bin.path() / "docker.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "ps --format {{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}");
}

// A real Redis on a loopback port, pinged on that port with the URL's password.
TEST(EnvStatus, RealRedisIsPingedOnItsOwnPort) {
  if (!fs::exists("/usr/bin/redis-server") || !fs::exists("/usr/bin/redis-cli")) GTEST_SKIP() << "no redis";
  TempDir dir;
  int port = free_port();
  auto pid = (dir.path() / "redis.pid").string();
  ASSERT_TRUE(sh("redis-server --port " + std::to_string(port) + " --bind 127.0.0.1 --save '' --daemonize yes" +
                 " --requirepass s3cret --pidfile " + pid + " --dir " + dir.path().string()));
  for (int i = 0; i < 100 && !probe_port("127.0.0.1:" + std::to_string(port)); ++i) usleep(50000);
  TempDir ws;
  write(ws.path() / ".env", "REDIS_URL='redis://:s3cret@127.0.0.1:" + std::to_string(port) + "/0'\n");
  auto report = get_db_status_tool(ws.path().string());
  (void)sh("kill $(cat " + pid + ")");
  EXPECT_NE(report.find("✅ Redis server (127.0.0.1:" + std::to_string(port) +
                        ") is reachable.\n\n  Redis PING response: PONG"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("s3cret"), std::string::npos);
}

// A real PostgreSQL cluster, run as an unprivileged user, with password authentication.
class Postgres : public ::testing::Test {
 protected:
  static inline std::string bin, data, url, skip;
  static inline int port = 0;
  static void SetUpTestSuite() {
    for (const auto& v : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin"})
      if (fs::exists(fs::path(v) / "initdb")) bin = v;
    if (bin.empty() || !fs::exists("/usr/bin/psql")) {
      skip = "PostgreSQL binaries are absent";
      return;
    }
    char tmpl[] = "/tmp/varnel-pg-XXXXXX";
    data = mkdtemp(tmpl);
    port = free_port();
    std::string as = geteuid() == 0 ? "runuser -u nobody -- " : "";
    if (geteuid() == 0) (void)sh("chown nobody " + data);
    std::string pw = data + "/pw";
    (void)sh("printf 'pg-secret' > " + pw + (geteuid() == 0 ? " && chown nobody " + pw : ""));
    auto init = sh(as + bin + "/initdb -D " + data + "/db -U app --pwfile=" + pw + " --auth=scram-sha-256 -E UTF8");
    auto start = sh(as + bin + "/pg_ctl -D " + data + "/db -l " + data + "/log -w -o \"-p " + std::to_string(port) +
                    " -k " + data + " -c listen_addresses=127.0.0.1\" start");
    if (!init || !init->success() || !start || !start->success()) {
      skip = "could not start PostgreSQL: " + (init ? init->stderr_text : init.error());
      return;
    }
    url = "postgresql://app:pg-secret@127.0.0.1:" + std::to_string(port) + "/postgres";
    (void)web::run_psql(url, {"-c",
                              "CREATE TABLE items(id integer, name text); INSERT INTO items VALUES (1,'a'),(2,'b');"
                              "CREATE TABLE \"o'dd\"(v text);"});
  }
  static void TearDownTestSuite() {
    if (!data.empty()) {
      std::string as = geteuid() == 0 ? "runuser -u nobody -- " : "";
      (void)sh(as + bin + "/pg_ctl -D " + data + "/db -m immediate stop");
      fs::remove_all(data);
    }
  }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

TEST_F(Postgres, InspectionAndReportGoThroughPsqlWithoutThePasswordOnItsCommandLine) {
  TempDir ws;
  std::string asyncpg = "postgresql+asyncpg" + url.substr(url.find("://"));
  write(ws.path() / "backend" / ".env", "DATABASE_URL=" + asyncpg + "\n");
  write(ws.path() / "app.db", "");  // never consulted once PostgreSQL is configured
  auto out = web::inspect_db_table_tool("items", 50, ws.path().string());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "### Table: items\n\n**Schema:**\n- `id`: integer\n- `name`: text\n\n**First 10 Rows:**\n\n"
            "id,name\n1,a\n2,b");
  auto quoted = web::inspect_db_table_tool("o'dd", std::nullopt, ws.path().string());
  ASSERT_TRUE(quoted) << quoted.error();
  EXPECT_NE(quoted->find("- `v`: text"), std::string::npos);
  auto missing = web::inspect_db_table_tool("nope\"; DROP TABLE items; --", 1, ws.path().string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("PostgreSQL DATABASE_URL is configured (from " +
                                          (ws.path() / "backend" / ".env").string() +
                                          "). Could not inspect table 'nope\"; DROP TABLE items; --'."));
  EXPECT_NE(missing.error().find("\nSchema error: (none)\nRows error: "), std::string::npos) << missing.error();
  EXPECT_EQ(missing.error().find("pg-secret"), std::string::npos);

  auto report = get_db_status_tool(ws.path().string());
  std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(report.find("✅ PostgreSQL port (" + address + ") is reachable.\n\n[PostgreSQL Tables & Row Counts]"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  - items (2 rows)"), std::string::npos) << report;
  EXPECT_NE(report.find("  - o'dd (0 rows)"), std::string::npos) << report;
  EXPECT_EQ(report.find("pg-secret"), std::string::npos);

  // A wrong password is refused by the server, not prompted for: psql's stdin is null.
  write(ws.path() / "backend" / ".env", "DATABASE_URL=postgresql://app:wrong@" + address + "/postgres\n");
  auto denied = web::inspect_db_table_tool("items", 1, ws.path().string());
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("password authentication failed"), std::string::npos) << denied.error();
}

TEST(WorkspaceDb, SqliteFallbackWhenNoPostgresAndMissingPsql) {
  TempDir ws;
  FakePath path;  // an empty folder first on PATH does not hide psql; use a PATH without it below
  write(ws.path() / ".env", "DATABASE_URL=postgresql://u:p@127.0.0.1:1/x\n");
  std::string old = std::getenv("PATH");
  setenv("PATH", path.bin.path().c_str(), 1);
  auto out = web::inspect_db_table_tool("t", std::nullopt, ws.path().string());
  setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_NE(
      out.error().find("\nSchema error: failed to run psql for schema\nRows error: failed to run psql for rows\n"),
      std::string::npos)
      << out.error();

  write(ws.path() / ".env", "DATABASE_URL=mysql://u:p@db/x\n");
  EXPECT_TRUE(web::inspect_db_table_tool("t", std::nullopt, ws.path().string())
                  .error()
                  .starts_with("Error: Table 't' not found in any SQLite database."));
}

}  // namespace
}  // namespace varnel::web
