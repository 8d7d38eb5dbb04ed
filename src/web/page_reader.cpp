/*
 * Fetches a web page and returns its readable text, cut to a character limit. read_url_tool asks
 * the reader proxy only when is_internal_url finds nothing local about the host; a proxy failure
 * or a very short answer falls through to a direct request, and only that one can end the call
 * with an error. Plain text and JSON from the direct request are passed on as they are, while
 * other types go through strip_page_tags. Lengths are counted in characters, not bytes.
 */
#include "web/page_reader.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"

namespace varnel::web {

namespace {

bool internal_v4(const in_addr& a) {
  std::uint32_t ip = ntohl(a.s_addr);
  auto in = [&](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0x64400000, 10);
}

bool internal_v6(const in6_addr& a) {
  const unsigned char* b = a.s6_addr;
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                        // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                        // fe80::/10
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) {
    in_addr v4;
    std::memcpy(&v4, b + 12, 4);
    return internal_v4(v4);
  }
  return false;
}

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::size_t limit_of(std::optional<std::uint64_t> max_chars) {
  return max_chars ? static_cast<std::size_t>(std::min<std::uint64_t>(*max_chars, 30000)) : 15000;
}

// Only the window is folded to lower case, so prefix has to be lower-case ASCII.
bool window_starts(std::string_view window, std::string_view prefix) {
  if (window.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = window[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Localhost names and literal addresses are settled without a lookup; only other hosts reach
// getaddrinfo. An empty host or a failed lookup gives false.
bool is_internal_url(std::string_view url) {
  std::string host = url_host(url);
  if (host.empty()) return false;
  std::string lower = utf8::to_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return internal_v4(v4);
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return internal_v6(v6);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool internal = false;
  // One internal address among several is enough.
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) internal |= internal_v4(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    if (p->ai_family == AF_INET6) internal |= internal_v6(reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
  }
  freeaddrinfo(res);
  return internal;
}

std::string strip_page_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 3);
  bool in_tag = false, in_script = false, in_style = false;
  for (std::size_t i = 0; i < html.size();) {
    // decode moves i past the character, so the loop has no step of its own; start keeps where the
    // character began.
    std::size_t start = i;
    char32_t c = utf8::decode(html, i);
    if (c == '>') {
      in_tag = false;
      continue;
    }
    if (c == '<') {
      // Ten characters from the "<"; tag names are ASCII, so bytes suffice for the tests.
      std::size_t end = start;
      for (int n = 0; n < 10 && end < html.size(); ++n) utf8::decode(html, end);
      std::string_view w = html.substr(start, end - start);
      // These flags outlast the tag: '>' clears in_tag, but the text stays hidden until the
      // closing tag is met.
      if (window_starts(w, "<script")) in_script = true;
      if (window_starts(w, "</script")) in_script = false;
      if (window_starts(w, "<style")) in_style = true;
      if (window_starts(w, "</style")) in_style = false;
      // Prefix matching also takes "<pre" for "<p" and "<head" for "<h"; empty lines that come of
      // it are dropped below.
      for (std::string_view p : {"<br", "<p", "<div", "<h", "<li", "<tr"})
        if (window_starts(w, p)) {
          out += '\n';
          break;
        }
      in_tag = true;
      continue;
    }
    if (!in_tag && !in_script && !in_style) out.append(html.substr(start, i - start));
  }
  std::string joined;
  std::size_t pos = 0;
  while (pos <= out.size()) {
    auto nl = out.find('\n', pos);
    auto line = utf8::trim(std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (!line.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return joined;
}

Result<std::string> read_url_tool(std::optional<std::uint64_t> max_chars, const std::string& url,
                                  const WebSettings& s) {
  std::size_t limit = limit_of(max_chars);
  WebClient client(s.read_timeout, s.page_redirects, s.max_body_bytes);
  if (!is_internal_url(url)) {
    auto resp = client.get(s.reader_proxy_base + url, {{"User-Agent", "Varnel/1.0"}, {"Accept", "text/plain"}});
    if (resp && resp->success()) {
      auto body = resp->text();
      // An answer of 50 bytes or less is treated as a miss, and the page is fetched directly.
      if (body && body->size() > 50) {
        std::string content = *body;
        std::size_t total = utf8::count(content);
        if (total > limit)
          content = fmt::format("{}...\n\n[Content truncated at {} chars. Total: {} chars]",
                                first_chars(content, limit), limit, total);
        return fmt::format("📄 Content from: {}\n\n{}", url, content);
      }
    }
  }
  auto resp = client.get(url, {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"},
                               {"Accept", "text/html,application/xhtml+xml,text/plain"}});
  if (!resp) return fail("Failed to fetch URL: " + resp.error());
  if (!resp->success()) return fail("URL returned HTTP " + status_with_phrase(resp->status()));
  std::string type = resp->header("content-type").value_or("");
  // A header value with characters outside printable ASCII and tab is treated as absent, which
  // sends the body through the tag stripper.
  for (char c : type)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
      type.clear();
      break;
    }
  auto body = resp->text();
  if (!body) return fail(body.error());
  std::string content;
  if (type.find("text/plain") != std::string::npos || type.find("application/json") != std::string::npos) {
    content = *body;
    if (utf8::count(content) > limit) content = fmt::format("{}...\n[Truncated]", first_chars(content, limit));
  } else {
    content = strip_page_tags(*body);
    // The limit applies to the stripped text, so markup uses none of it.
    if (utf8::count(content) > limit)
      content = fmt::format("{}...\n[Truncated at {} chars]", first_chars(content, limit), limit);
  }
  return fmt::format("📄 Content from: {}\n\n{}", url, content);
}

}  // namespace varnel::web
