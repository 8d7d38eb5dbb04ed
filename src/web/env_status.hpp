// One plain-text report on the services a workspace depends on: running containers,
// the configured database server and its tables, Redis, and the workspace's SQLite
// files. It never fails; every failure is a line of the report.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "web/database_url.hpp"

namespace varnel::web {

struct EnvStatusLimits {
  std::chrono::milliseconds probe{1500};
  std::chrono::milliseconds program{15000};  // docker and redis-cli
  PsqlLimits psql;
};

// True when a TCP connection to "host:port" ("[v6]:port") opens within `limit`.
bool probe_port(const std::string& address, std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

std::string get_db_status_tool(const std::optional<std::string>& workspace_dir, const EnvStatusLimits& limits = {});

}  // namespace varnel::web
