/*
 * Builds a plain-text report by collecting entries in one vector and joining them with blank lines
 * at the end. get_db_status_tool reads the database and Redis URLs from the workspace, asks Docker
 * for its containers, and probes a server's port before it runs a client program against it, so a
 * dead server costs one short probe and no program run. SQLite files need no server and are opened
 * directly, read-only. The steps run one after another, so their time limits add up.
 */
#include "web/env_status.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "web/web_text.hpp"
#include "web/workspace_db.hpp"

namespace varnel::web {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The last matching line wins: backend/.env is read after .env, so its value replaces the one
// found first. A line has to begin with the key after trimming, which leaves out commented
// entries, and substr(10) skips the ten characters of "REDIS_URL=" before the quotes come off.
std::optional<std::string> redis_url(const fs::path& ws) {
  std::optional<std::string> found;
  for (const auto& file : {ws / ".env", ws / "backend" / ".env"}) {
    auto text = read_text(file);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      auto t = utf8::trim(line);
      if (t.starts_with("REDIS_URL=")) found = std::string(strip(strip(t.substr(10), '"'), '\''));
    }
  }
  return found;
}

// A program that could not be run and one that ran without success both come back as nullopt, so
// callers can't tell them apart.
std::optional<platform::RunResult> run(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                       std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::RunOptions opts;
  opts.time_limit = limit;
  auto cmd = platform::Command::program(std::move(argv));
  cmd.env = std::move(env);
  auto r = platform::run_process(cmd, opts);
  if (!r || !r->success()) return std::nullopt;
  return std::move(*r);
}

std::string out_text(const platform::RunResult& r) { return std::string(utf8::trim(utf8::lossy(r.stdout_text))); }

// getline splits at \n only, so the \r of a CRLF ending is taken off here. Trimming serves only
// the blank test: a line is kept with its own spaces, since they may belong to a table name.
std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::trim(line).empty()) out.push_back(line);
  }
  return out;
}

void add_postgres_tables(std::vector<std::string>& entries, const std::string& url, const EnvStatusLimits& limits) {
  // -t and -A make psql print bare values without header, footer or padding, so each line of
  // output is one table name.
  auto list =
      run_psql(url, {"-t", "-A", "-c", "SELECT table_name FROM information_schema.tables WHERE table_schema='public'"},
               limits.psql);
  if (!list || !list->success()) {
    entries.push_back("psql client failed or not available to fetch table structures.");
    return;
  }
  auto tables = nonblank_lines(out_text(*list));
  if (tables.empty()) {
    entries.push_back("PostgreSQL DB is empty (0 tables found).");
    return;
  }
  entries.push_back("[PostgreSQL Tables & Row Counts]");
  for (const auto& t : tables) {
    // An identifier can't be sent as a bound parameter, so the name is quoted into the SQL text.
    // Each table costs one psql run; a failed count shows as "unknown" and the loop goes on.
    auto count = run_psql(url, {"-t", "-A", "-c", "SELECT count(*) FROM " + quote_identifier(t)}, limits.psql);
    std::string n = count && count->success() ? out_text(*count) : "unknown";
    entries.push_back(fmt::format("  - {} ({} rows)", t, n));
  }
}

void add_sqlite_files(std::vector<std::string>& entries, const fs::path& ws) {
  std::vector<fs::path> files;
  find_sqlite_files(ws, 0, files);
  if (files.empty()) return;
  entries.push_back("[SQLite Databases found in Workspace]");
  for (const auto& file : files) {
    // A file that can't be opened, or whose table list can't be read, is passed over and the
    // listing goes on.
    auto conn = store::Connection::open_readonly(file.string());
    if (!conn) continue;
    auto names = conn->query_list("SELECT name FROM sqlite_master WHERE type='table'", {}, store::row_as<std::string>);
    if (!names) continue;
    if (names->empty()) {
      entries.push_back(fmt::format("  - {} (empty)", file.string()));
      continue;
    }
    entries.push_back(fmt::format("  - {}:", file.string()));
    for (const auto& name : *names) {
      auto n = conn->query_one("SELECT count(*) FROM " + quote_identifier(name), {}, store::row_as<std::int64_t>);
      entries.push_back(fmt::format("    * {} ({} rows)", name, n ? *n : -1));
    }
  }
}

}  // namespace

// One deadline covers the name lookup and the connection attempts together, so a host with several
// addresses doesn't multiply the limit.
bool probe_port(const std::string& address, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string host, port;
  if (address.starts_with("[")) {
    auto close = address.find("]:");
    if (close == std::string::npos) return false;
    // For "[::1]:5432" close is 4, so the host is "::1" and the port "5432"; the brackets must go
    // because getaddrinfo doesn't take them.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // A colon left in the host means an IPv6 address without brackets, such as "::1:5432", where the
  // port can't be told from the address.
  if (port.empty() || host.find(':') != std::string::npos) return false;
  // Resolution runs on a helper thread so the limit covers it too.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  // The caller and the helper both hold this object, so a caller that times out can return while
  // getaddrinfo is still running; the last holder frees the address list.
  auto lookup = std::make_shared<Lookup>();
  platform::background_tasks().spawn("address-lookup", [lookup, host, port](const platform::CancelToken&) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
    std::lock_guard lock(lookup->mu);
    lookup->res = res;
    lookup->done = true;
    lookup->cv.notify_all();
  });
  // lock is declared after lookup, so it is released before the caller gives up its share of the
  // object that holds the mutex.
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; }) || !lookup->res) return false;
  for (addrinfo* p = lookup->res; p; p = p->ai_next) {
    // A non-blocking connect returns at once and leaves the waiting to poll, which takes a time
    // limit. SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) continue;
    bool ok = false;
    if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd, POLLOUT, 0};
      // poll takes a negative timeout as endless, so a spent deadline must not reach it. With a
      // 1500 ms limit and 400 ms used, left is 1100.
      if (left > 0 && ::poll(&pfd, 1, static_cast<int>(left)) == 1) {
        // POLLOUT also fires when the connection was refused; SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

std::string get_db_status_tool(const std::optional<std::string>& workspace_dir, const EnvStatusLimits& limits) {
  std::vector<std::string> entries;
  std::optional<DetectedDatabaseUrl> database;
  std::optional<std::string> redis;
  if (workspace_dir) {
    database = detect_database_url(workspace_dir);
    redis = redis_url(*workspace_dir);
  }

  // With a custom format docker ps prints no header row, so empty output means that no container
  // is running.
  auto docker = run({"docker", "ps", "--format", "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}"}, limits.program);
  if (!docker) {
    entries.push_back("[Docker Status] Daemon not running or docker command not found.");
  } else if (auto text = out_text(*docker); !text.empty()) {
    entries.push_back("[Docker Containers]\n" + text);
  } else {
    entries.push_back("[Docker Status] Running, but no active containers found.");
  }

  if (database) {
    entries.push_back(fmt::format("Configured Database URL (from {}): {}", database->source.string(),
                                  mask_url_passwords(database->url)));
    auto url = normalise_postgres_url(database->url);
    // target stays empty for other schemes, which get the configured line but no probe.
    std::optional<std::pair<std::string, int>> target;
    if (is_postgres_url(url))
      target = {{"PostgreSQL", 5432}};
    else if (url.starts_with("mysql://"))
      target = {{"MySQL", 3306}};
    if (target) {
      auto authority = parse_url_authority(url);
      std::string address =
          authority ? probe_address(*authority, target->second) : fmt::format("localhost:{}", target->second);
      if (probe_port(address, limits.probe)) {
        entries.push_back(fmt::format("✅ {} port ({}) is reachable.", target->first, address));
        if (target->first == "PostgreSQL") add_postgres_tables(entries, url, limits);
      } else {
        entries.push_back(fmt::format("❌ {} port ({}) is unreachable: Timeout or blocked.", target->first, address));
      }
    }
  }

  UrlAuthority redis_at;
  redis_at.host = "localhost";
  redis_at.port = 6379;
  if (redis) {
    std::string with_scheme = redis->find("://") == std::string::npos ? "redis://" + *redis : *redis;
    if (auto a = parse_url_authority(with_scheme)) redis_at = *a;
  }
  std::string redis_address = probe_address(redis_at, 6379);
  if (probe_port(redis_address, limits.probe)) {
    entries.push_back(fmt::format("✅ Redis server ({}) is reachable.", redis_address));
    std::string host = redis_at.host.empty() ? "localhost" : redis_at.host;
    // The password travels in the environment, never on the command line.
    std::vector<std::pair<std::string, std::string>> env;
    if (redis_at.password) env.emplace_back("REDISCLI_AUTH", *redis_at.password);
    // The port is already reported as reachable, so a missing redis-cli or a failed ping just adds
    // no line.
    if (auto pong = run({"redis-cli", "-h", host, "-p", std::to_string(redis_at.port.value_or(6379)), "ping"},
                        limits.program, std::move(env)))
      entries.push_back("  Redis PING response: " + out_text(*pong));
  } else {
    entries.push_back(fmt::format("❌ Redis server ({}) is unreachable: Timeout or blocked.", redis_address));
  }

  if (workspace_dir) add_sqlite_files(entries, *workspace_dir);
  return fmt::format("{}", fmt::join(entries, "\n\n"));
}

}  // namespace varnel::web
