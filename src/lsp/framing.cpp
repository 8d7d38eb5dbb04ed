/*
 * Frames JSON bodies with their length, reads them back off a stream, and converts document URIs
 * and diagnostics to plain values. In FramedReader, read_message takes header lines from line()
 * and then the body straight out of buf_, and both call more() when the bytes in hand run out.
 * Bytes before pos_ are consumed; a refill may drop them and move the rest to the front.
 */
#include "lsp/framing.hpp"

#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "core/url_encode.hpp"
#include "core/utf8.hpp"
#include "core/json_depth.hpp"

namespace varnel::lsp {

std::string frame(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// from_chars takes no plus sign, so one is removed first: "+42" gives 42, while "++42", "-1" and
// "12x" give 0. read_message treats 0 as a missing header.
std::uint64_t parse_content_length(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return n;
}

// The erase shifts unread bytes to the front, so an offset or view into buf_ taken before this
// call may be stale after it.
bool FramedReader::more() {
  if (ended_) return false;
  // What has been read is dropped once it is most of the buffer, so the buffer stays
  // about one message large however long the stream runs.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (!fill_(buf_, error_)) ended_ = true;
  return !ended_;
}

std::optional<std::string> FramedReader::line() {
  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return l;
    }
    if (!more()) {
      // The end of the stream reads as an empty line, so a dead server ends the header.
      std::string l = buf_.substr(pos_);
      pos_ = buf_.size();
      // Bytes left before a failure still go out as a last line; the failure shows on the next
      // call, when none remain.
      if (!error_.empty() && l.empty()) return std::nullopt;
      return l;
    }
  }
}

Result<json> FramedReader::read_message() {
  std::uint64_t length = 0;
  constexpr std::string_view kLength = "Content-Length: ";
  for (;;) {
    auto l = line();
    if (!l) return fail(error_);
    auto t = utf8::trim(*l);
    if (t.empty()) break;
    // Other headers are skipped, and a repeated length replaces the earlier one.
    if (t.starts_with(kLength)) length = parse_content_length(t.substr(kLength.size()));
  }
  if (length == 0) return fail("No Content-Length header");
  // Subtracting avoids the overflow that pos_ + length could hit with a huge length; pos_ never
  // passes the end of buf_.
  while (buf_.size() - pos_ < length) {
    if (!more()) return fail(error_.empty() ? std::string("failed to fill whole buffer") : error_);
  }
  std::string_view body(buf_.data() + pos_, static_cast<std::size_t>(length));
  // Advanced before parsing, so a body that fails to parse is still consumed and the next read
  // starts at the following header. For "Content-Length: 2\r\n\r\n{}" pos_ goes from 21 to 23.
  pos_ += static_cast<std::size_t>(length);
  try {
    return parse_json(body);
  } catch (const json::exception& e) {
    // The parser refuses ill-formed UTF-8: such bytes read as U+FFFD instead.
    if (utf8::valid(body)) return fail(e.what());
    try {
      return parse_json(utf8::lossy(body));
    } catch (const json::exception& e2) {
      return fail(e2.what());
    }
  }
}

platform::RpcFraming content_length_framing() {
  platform::RpcFraming f;
  f.wrap = [](std::string_view body) { return frame(body); };
  f.reader = [](platform::RpcFill fill) -> std::function<platform::RpcRead()> {
    // std::function needs a copyable target, so its copies share one reader and with it one buffer
    // and position.
    auto reader = std::make_shared<FramedReader>(std::move(fill));
    return [reader]() -> platform::RpcRead {
      auto msg = reader->read_message();
      if (msg) return {platform::RpcRead::Kind::message, std::move(*msg), {}};
      // Only this prefix, which the JSON library puts on its exception texts, separates one bad
      // body from the end of the stream.
      if (msg.error().starts_with("[json.exception")) return {platform::RpcRead::Kind::unreadable, {}, {}};
      return {platform::RpcRead::Kind::end, {}, std::move(msg.error())};
    };
  };
  return f;
}

namespace {

bool plain_uri_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
         c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

}  // namespace

std::string file_uri(std::string_view path) {
  std::string out = "file://";
  append_percent_encoded(out, path, plain_uri_char);
  return out;
}

std::string uri_path(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  return percent_decode(uri);
}

namespace {

// Protocol positions count from 0 and ours from 1, so 4 gives 5; a missing, negative or
// non-integer value gives 1. The contains checks come first because [] on a const json needs the
// key to exist.
std::uint32_t position_field(const json& range, const char* end, const char* field) {
  if (!range.is_object() || !range.contains(end) || !range[end].is_object()) return 1;
  const auto& p = range[end];
  if (!p.contains(field)) return 1;
  const auto& v = p[field];
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    return 1;
  return static_cast<std::uint32_t>(v.get<std::uint64_t>() + 1);
}

}  // namespace

std::vector<LspDiagnostic> read_diagnostics(const json& params) {
  std::vector<LspDiagnostic> out;
  if (!params.is_object()) return out;
  std::string file =
      params.contains("uri") && params["uri"].is_string() ? uri_path(params["uri"].get<std::string>()) : "";
  if (!params.contains("diagnostics") || !params["diagnostics"].is_array()) return out;
  for (const auto& d : params["diagnostics"]) {
    if (!d.is_object()) continue;
    LspDiagnostic x;
    x.file = file;
    x.severity = "error";
    // A missing, negative or non-integer severity leaves the entry an "error".
    if (d.contains("severity") && d["severity"].is_number_integer() &&
        (d["severity"].is_number_unsigned() || d["severity"].get<std::int64_t>() >= 0)) {
      auto s = d["severity"].get<std::uint64_t>();
      if (s >= 3) continue;
      x.severity = s == 1 ? "error" : s == 2 ? "warning" : "hint";
    }
    x.message = d.contains("message") && d["message"].is_string() ? d["message"].get<std::string>() : "";
    if (d.contains("code")) {
      // An integer code becomes its decimal text; a fraction, or a number above the int64 range,
      // leaves the code unset.
      const auto& c = d["code"];
      if (c.is_string())
        x.code = c.get<std::string>();
      else if (c.is_number_unsigned() &&
               c.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        x.code = std::to_string(c.get<std::uint64_t>());
      else if (c.is_number_integer() && !c.is_number_unsigned())
        x.code = std::to_string(c.get<std::int64_t>());
    }
    // Without a range this is null, and all four positions fall back to 1.
    const json range = d.contains("range") ? d["range"] : json();
    x.start_line = position_field(range, "start", "line");
    x.start_column = position_field(range, "start", "character");
    x.end_line = position_field(range, "end", "line");
    x.end_column = position_field(range, "end", "character");
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace varnel::lsp
