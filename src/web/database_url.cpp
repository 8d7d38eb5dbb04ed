/*
 * Finds a project's database URL, takes such URLs apart and runs psql with them.
 * detect_database_url tries candidate files in order, reading each with read_text and picking the
 * value out with database_url_in. The functions that edit a URL share spans_of and
 * password_params, which return byte offsets instead of pieces. Offsets go stale once text before
 * them changes, so query parameters are edited from last to first and the authority is measured
 * again afterwards.
 */
#include "web/database_url.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"
#include "web/bounded_walk.hpp"

namespace varnel::web {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& p) {
  auto read = platform::read_regular_file(p, kEnvFileCap);
  if (!read || !*read || !utf8::valid(**read)) return std::nullopt;
  return std::move(*read);
}

namespace {

// The lines are views into text, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Strips every q at either end, paired or not.
std::string_view strip_quotes(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
  return v;
}

// The value of the first DATABASE_URL line; nullopt when none, "" when it is empty.
std::optional<std::string> database_url_in(std::string_view text) {
  for (std::string_view line : lines_of(text)) {
    line = utf8::trim(line);
    while (line.starts_with("export ")) line.remove_prefix(7);
    line = utf8::trim(line);
    if (line.empty() || line.front() == '#' || line.size() < 12 || !line.starts_with("DATABASE_URL")) continue;
    auto rest = utf8::trim_start(line.substr(12));
    // Rejects longer names that share the prefix: DATABASE_URL_TEST=x leaves "_TEST=x" after the
    // 12 characters of the name, which does not start with "=".
    if (!rest.starts_with("=")) continue;
    // Double quotes go first, then single ones, so "'x'" yields x while '"x"' keeps its inner
    // double quotes.
    auto v = strip_quotes(strip_quotes(utf8::trim(rest.substr(1)), '"'), '\'');
    return std::string(v);
  }
  return std::nullopt;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop. The searched text must not be empty, since an empty one matches everywhere
  // without end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Offsets into the URL they were taken from, with each end one past the last byte; npos means
// there is no user-info.
struct UrlSpans {
  std::size_t authority_begin = 0, authority_end = 0;
  std::size_t userinfo_end = std::string_view::npos;  // position of the '@'
};

std::optional<UrlSpans> spans_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  UrlSpans s;
  s.authority_begin = scheme + 3;
  s.authority_end = url.find_first_of("/?#", s.authority_begin);
  if (s.authority_end == std::string_view::npos) s.authority_end = url.size();
  auto auth = url.substr(s.authority_begin, s.authority_end - s.authority_begin);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) s.userinfo_end = s.authority_begin + at;
  return s;
}

// The value spans of every "password=" query parameter, in order.
std::vector<std::pair<std::size_t, std::size_t>> password_params(std::string_view url) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto q = url.find('?');
  if (q == std::string_view::npos) return out;
  std::size_t pos = q + 1;
  // The bound includes url.size() because a URL ending in '&' leaves pos there, which substr
  // accepts as an empty parameter.
  while (pos <= url.size()) {
    auto amp = url.find_first_of("&#", pos);
    std::size_t end = amp == std::string_view::npos ? url.size() : amp;
    // The name must start the parameter, so oldpassword= does not match. The span covers the value
    // alone: x?a=1&password=pw gives 15 to 17.
    if (url.substr(pos, end - pos).starts_with("password=")) out.emplace_back(pos + 9, end);
    if (amp == std::string_view::npos || url[amp] == '#') break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

// Appends to out without clearing it, which detect_database_url relies on to keep its own
// candidates in front.
void find_env_files(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  walk_bounded(
      dir, depth,
      [](const std::string& name) {
        return name == ".git" || name == "dist" || name == ".next" || name == "build" || name == "target" ||
               name == "node_modules";
      },
      [](const fs::path& p) {
        auto name = p.filename().string();
        return name == ".env" || name == ".env.local";
      },
      out);
}

std::optional<DetectedDatabaseUrl> detect_database_url(const std::optional<std::string>& workspace_dir) {
  if (!workspace_dir) return std::nullopt;
  fs::path ws(*workspace_dir);
  std::vector<fs::path> candidates = {ws / ".env", ws / ".env.local", ws / "backend" / ".env", ws / "api" / ".env",
                                      ws / "server" / ".env"};
  // The walk finds some of the listed files again; that costs a second read but cannot change
  // which value wins.
  find_env_files(ws, 0, candidates);
  for (const auto& file : candidates) {
    auto text = read_text(file);
    if (!text) continue;
    auto value = database_url_in(*text);
    // An empty value does not end the search, so a blank entry in .env still lets a later file
    // supply the URL.
    if (value && !value->empty()) return DetectedDatabaseUrl{*value, file};
  }
  return std::nullopt;
}

std::string normalise_postgres_url(std::string url) {
  replace_all(url, "postgresql+asyncpg://", "postgresql://");
  replace_all(url, "postgres+asyncpg://", "postgresql://");
  return url;
}

bool is_postgres_url(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

std::optional<UrlAuthority> parse_url_authority(std::string_view url) {
  auto s = spans_of(url);
  if (!s) return std::nullopt;
  UrlAuthority a;
  std::size_t host_begin = s->authority_begin;
  if (s->userinfo_end != std::string_view::npos) {
    auto info = url.substr(s->authority_begin, s->userinfo_end - s->authority_begin);
    auto colon = info.find(':');
    // The first colon splits, so u:a:b gives user u and password a:b. Without a colon the whole
    // text is the user and password stays unset, whereas "u:" sets an empty one.
    a.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) a.password = std::string(info.substr(colon + 1));
    host_begin = s->userinfo_end + 1;
  }
  auto hostport = url.substr(host_begin, s->authority_end - host_begin);
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for only behind the bracket:
  // [::1]:5433 gives host ::1 and port 5433. An unclosed bracket makes the whole parse fail.
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(hostport.substr(1, close - 1));
    auto after = hostport.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
  } else {
    auto colon = hostport.rfind(':');
    a.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      // Testing p before the multiplication keeps the int from overflowing on long digit runs. The
      // last digit is not covered by it, so 65536 is caught only by the check after the loop.
      if (c < '0' || c > '9' || p > 65535) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return std::nullopt;
    a.port = p;
  }
  return a;
}

std::string probe_address(const UrlAuthority& a, int default_port) {
  std::string host = a.host.empty() ? "localhost" : a.host;
  // parse_url_authority dropped the brackets; without them the port could not be told from the
  // address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(a.port.value_or(default_port));
}

std::string mask_url_passwords(std::string_view url) {
  std::string out(url);
  // From the last, so the spans before it stay where they were found.
  auto params = password_params(out);
  for (auto q = params.rbegin(); q != params.rend(); ++q) out.replace(q->first, q->second - q->first, "****");
  if (auto s = spans_of(out); s && s->userinfo_end != std::string_view::npos) {
    auto colon = out.find(':', s->authority_begin);
    if (colon != std::string::npos && colon < s->userinfo_end)
      out.replace(colon + 1, s->userinfo_end - colon - 1, "****");
  }
  return out;
}

Result<platform::RunResult> run_psql(const std::string& url, std::vector<std::string> args, const PsqlLimits& limits) {
  std::string target = url;
  std::optional<std::string> password;
  // Every "password=..." goes, each with the separator before it; the first one is the
  // password psql is given.
  auto params = password_params(target);
  if (!params.empty())
    password = percent_decode(
        std::string_view(target).substr(params.front().first, params.front().second - params.front().first));
  for (auto q = params.rbegin(); q != params.rend(); ++q) {
    // Steps back over the 9 characters of "password=". A '?' or '&' always stands before them, so
    // from - 1 is a valid index.
    std::size_t from = q->first - 9;
    std::size_t to = q->second;
    // Exactly one separator goes with the parameter: ?x=1&password=a loses the '&' before it, and
    // ?password=a&x=1 the one behind it, so both leave ?x=1. When nothing else was in the query,
    // the bare '?' is removed after the loop.
    if (target[from - 1] == '&') {
      --from;
    } else if (to < target.size() && target[to] == '&') {
      ++to;
    }
    target.erase(from, to - from);
  }
  if (!params.empty() && target.ends_with("?")) target.pop_back();
  if (auto s = spans_of(target); s && s->userinfo_end != std::string_view::npos) {
    auto colon = target.find(':', s->authority_begin);
    if (colon != std::string::npos && colon < s->userinfo_end) {
      // Read after the query, so a user-info password replaces one found there. It is decoded
      // because PGPASSWORD is taken literally: p%40ss must become p@ss.
      password = percent_decode(std::string_view(target).substr(colon + 1, s->userinfo_end - colon - 1));
      target.erase(colon, s->userinfo_end - colon);
    }
  }
  std::vector<std::string> argv = {"psql", "-d", target};
  for (auto& a : args) argv.push_back(std::move(a));
  auto cmd = platform::Command::program(std::move(argv));
  cmd.env.emplace_back("PGCONNECT_TIMEOUT", std::to_string(limits.connect.count()));
  if (password) cmd.env.emplace_back("PGPASSWORD", *password);
  platform::RunOptions opts;
  opts.time_limit = limits.overall;
  return platform::run_process(cmd, opts);
}

}  // namespace varnel::web
