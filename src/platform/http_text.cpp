// The texts of HTTP: a status's reason phrase and line, a head's header by name, and a
// body decoded to UTF-8 by the charset its content type names.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/http.hpp"

namespace varnel::platform {

// ---- status texts -------------------------------------------------------------

std::string_view reason_phrase(int status) {
  // The phrases are string literals, so the returned view stays valid for the whole run.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // A status outside the table gives an empty view, which status_line takes as the sign to
      // print the number alone.
      return "";
  }
}

// Joins number and phrase with a space: 404 gives "404 Not Found", while 299, which has no phrase,
// gives just "299".
std::string status_line(int status) {
  auto r = reason_phrase(status);
  return r.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(r);
}

// Names compare without regard to ASCII case, and the first match wins when a header is repeated.
// The value is returned as a copy, so it may outlive the head.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// ---- body text ----------------------------------------------------------------

namespace {

// Takes the charset name out of a content type, in lower case and without quotes: `text/html;
// Charset="ISO-8859-1"` gives `iso-8859-1`. Empty when there is no charset parameter or its value
// is empty.
std::string charset_of(std::string_view content_type) {
  std::string lower;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=". The view points into the local string, so the result has to be
  // copied out.
  std::string_view v = std::string_view(lower).substr(at + 8);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  // Without a closing quote, semicolon or blank, the position is npos and substr takes the rest.
  auto end = v.find_first_of("\"'; \t");
  return std::string(v.substr(0, end));
}

// Returns null only when iconv does not know the charset; bytes it cannot convert become
// replacement characters instead of failing the whole body.
std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A first guess at the room needed, grown below when it runs short.
  out.resize(body.size() * 4 + 16);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  // Each iconv call moves both pointers and both counts past what it converted, so a further pass
  // resumes where the last one stopped.
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      // Resizing may move the buffer, so the write position is kept as an offset and the pointer
      // rebuilt from it.
      std::size_t used = static_cast<std::size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // An invalid or cut-off sequence: one replacement character, then go on.
    if (out_left < 3) {
      std::size_t used = static_cast<std::size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      out_left = out.size() - used;
    }
    // These three bytes are U+FFFD in UTF-8.
    std::copy_n("\xEF\xBF\xBD", 3, dst);
    dst += 3;
    out_left -= 3;
    // Skipping one input byte guarantees progress, so the loop ends; a bad sequence of several
    // bytes can therefore yield more than one replacement character.
    ++in;
    --in_left;
  }
  iconv_close(cd);
  // Cuts the buffer down to the bytes actually written.
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

}  // namespace

// Always yields text: a missing, empty or unknown charset means the body is read as UTF-8, with
// utf8::lossy handling the result on every path.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string cs = content_type ? charset_of(*content_type) : std::string();
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return utf8::lossy(body);
  if (auto out = convert_to_utf8(body, cs)) return utf8::lossy(*out);
  return utf8::lossy(body);
}

}  // namespace varnel::platform
