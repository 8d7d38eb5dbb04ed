/*
 * Turns a URL text into one normalized absolute form, and gets the file path back out of that
 * form. parse_absolute_url cuts its input from left to right into scheme, authority, path, query
 * and fragment, has host_of judge the host, then joins the parts with escapes added; the first
 * part it can't accept ends it with an error text. file_url_path relies on the shape this gives, a
 * lower-case scheme and a slash after the host, so it needs the normalized text.
 */
#include "browser/url.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace varnel::browser {

namespace {

constexpr const char* kRelative = "relative URL without a base";

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which a UTF-8 byte can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

int hex(char c) {
  if (digit(c)) return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands. Decoding is a single pass, so
    // "%2541" gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Bytes a path, query or fragment may not hold as they are.
std::string encode(std::string_view s, std::string_view also) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // '%' isn't in this set, so an escape already present isn't encoded twice: "a%20b" stays,
    // while "a b" becomes "a%20b".
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || also.find(ch) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
  return out;
}

Result<std::string> host_of(std::string_view raw, bool file) {
  if (raw.empty()) {
    if (file) return std::string();
    return fail("empty host");
  }
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 4) return fail("invalid IPv6 address");
    for (char c : raw.substr(1, raw.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return fail("invalid IPv6 address");
    return lower(raw);
  }
  // Decoding comes before the check, so an escaped delimiter can't slip into the host: "a%2Fb"
  // becomes "a/b" and is refused.
  std::string host = lower(percent_decode(raw));
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|\t\n\r";
  for (char c : host)
    if (kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("invalid domain character");
  if (file && host == "localhost") return std::string();
  return host;
}

}  // namespace

Result<std::string> parse_absolute_url(std::string_view input) {
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  std::string_view t = s;
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  if (t.empty() || !alpha(t.front())) return fail(kRelative);
  std::size_t i = 1;
  while (i < t.size() && (alpha(t[i]) || digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i >= t.size() || t[i] != ':') return fail(kRelative);
  const std::string scheme = lower(t.substr(0, i));
  std::string_view rest = t.substr(i + 1);
  // Other schemes keep everything after the colon untouched; only the scheme is lowered, so
  // "ABOUT:blank" gives "about:blank".
  if (!special(scheme)) return scheme + ":" + std::string(rest);

  const bool file = scheme == "file";
  std::size_t slashes = 0;
  while (slashes < rest.size() && (rest[slashes] == '/' || rest[slashes] == '\\')) ++slashes;
  std::string_view after = rest.substr(slashes);
  std::string_view authority;
  if (!file || slashes >= 2) {
    // file:/x and file:x have no host; file:///x an empty one.
    std::size_t end = after.find_first_of("/\\?#");
    authority = after.substr(0, end == std::string_view::npos ? after.size() : end);
    after.remove_prefix(authority.size());
    if (file && slashes > 2) {
      after = rest.substr(2);
      authority = {};
    }
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (file) return fail("invalid domain character");
    authority.remove_prefix(at + 1);
  }
  std::string_view host_part = authority, port;
  // The last colon starts a port only outside brackets: "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" has no port.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos &&
      (authority.empty() || authority.front() != '[' || colon > authority.rfind(']'))) {
    host_part = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (file && !port.empty()) return fail("invalid port number");
  auto host = host_of(host_part, file);
  if (!host) return fail(host.error());
  std::string port_text;
  if (!port.empty()) {
    // Five digits at most keep std::stoul from overflowing, and the range check then refuses 65536
    // and above. Going through a number drops leading zeros, so "0080" on http equals the default
    // port and is left out.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), digit)) return fail("invalid port number");
    unsigned n = static_cast<unsigned>(std::stoul(std::string(port)));
    if (n > 65535) return fail("invalid port number");
    if (std::to_string(n) != default_port(scheme)) port_text = ":" + std::to_string(n);
  }
  std::string_view path = after, query, fragment;
  // The fragment is cut off before the query is looked for, so in "/a#b?c" the '?' belongs to the
  // fragment. Both parts keep their leading sign, which is why the final join adds none.
  if (auto h = path.find('#'); h != std::string_view::npos) {
    fragment = path.substr(h);
    path = path.substr(0, h);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return scheme + "://" + *host + port_text + encode(p, "`{}") + encode(query, "") + encode(fragment, "`");
}

std::string file_url_path(std::string_view normalized) {
  if (!normalized.starts_with("file://")) return {};
  std::string_view rest = normalized.substr(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  return percent_decode(rest);
}

}  // namespace varnel::browser
