// The database a workspace's project is configured to use: its DATABASE_URL in the
// project's environment files, the parts of such a URL, and running psql against it
// with the password kept off the command line.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace varnel::web {

struct DetectedDatabaseUrl {
  std::string url;
  std::filesystem::path source;  // the environment file it came from
};

// .env, .env.local, backend/.env, api/.env, server/.env, then every .env/.env.local
// below the workspace (depth 3); the first non-empty DATABASE_URL wins.
std::optional<DetectedDatabaseUrl> detect_database_url(const std::optional<std::string>& workspace_dir);
void find_env_files(const std::filesystem::path& dir, int depth, std::vector<std::filesystem::path>& out);
// An environment file past this is no list of settings kept by hand.
inline constexpr std::size_t kEnvFileCap = std::size_t{1} << 20;
// An environment file's whole text; nullopt where no regular file stands, when it cannot be
// read, holds more than kEnvFileCap bytes or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& p);

// "postgresql+asyncpg://" and "postgres+asyncpg://" become "postgresql://".
std::string normalise_postgres_url(std::string url);
bool is_postgres_url(std::string_view url);

struct UrlAuthority {
  std::string user;
  std::optional<std::string> password;  // as written (percent-encoded)
  std::string host;                     // without brackets for an IPv6 literal
  std::optional<int> port;
};
// scheme://[user[:password]@]host[:port][/path][?query]; nothing without "://".
std::optional<UrlAuthority> parse_url_authority(std::string_view url);
// "host:port" for a TCP probe ("[v6]:port" for an IPv6 literal); an empty host is the local host.
std::string probe_address(const UrlAuthority& a, int default_port);

// The user-info password and every "password" query value replaced by "****".
std::string mask_url_passwords(std::string_view url);

struct PsqlLimits {
  std::chrono::seconds connect{5};
  std::chrono::milliseconds overall{30000};
};
// psql -d <url without its password> <args...>; the password goes in PGPASSWORD, stdin
// is the null device, the connection and the whole run are time-limited.
Result<platform::RunResult> run_psql(const std::string& url, std::vector<std::string> args,
                                     const PsqlLimits& limits = {});

}  // namespace varnel::web
