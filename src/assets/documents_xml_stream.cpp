/*
 * Turns the bytes of an XML part, fed in chunks, into handler calls for starts, ends, character
 * data and other nodes. feed() checks the encoding, appends to buf_ and runs scan(), which
 * consumes what is complete and leaves an unfinished tag, reference or closing mark for the next
 * chunk. The state between chunks is the mode, the stack of open elements, the progress inside a
 * cut tag and a pending CR. finish() must follow the last chunk, since only then can leftovers be
 * judged as errors. stream_xml_entry() joins this to a package entry and treats a handler's stop
 * as success.
 */
#include "assets/documents_xml_stream.hpp"

#include <fmt/format.h>

#include "assets/documents_package.hpp"
#include "core/fnv.hpp"
#include "core/utf8.hpp"

namespace varnel::assets {

namespace {

// No tag of an office part comes near this; a longer one would have to be held whole.
constexpr std::size_t kMaxMarkup = 8u << 20;
// Open elements are kept as one hash each; deeper nesting is no document a person wrote.
constexpr std::size_t kMaxDepth = 1u << 20;
constexpr std::string_view kXmlNotUtf8 = "stream did not contain valid UTF-8";
// Serves only to end the archive read early: stream_xml_entry sees the handler's stop flag first
// and returns success, so this text does not reach its caller.
constexpr std::string_view kStopped = "\x01stopped";

std::string_view local_of(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names are split off by their delimiters, not checked against the XML name rules; the bytes of a
// multi-byte character therefore pass as name characters.
bool is_name_char(char c) {
  return !is_space(c) && c != '/' && c != '>' && c != '=' && c != '<' && c != '"' && c != '\'';
}

// One reference at the start of `s` ("&amp;", "&#x41;"): appends its text and returns its
// length, or 0 when it is none the reader knows.
std::size_t reference(std::string_view s, std::string& out) {
  auto semi = s.find(';');
  // The ';' may stand at index 12 at the furthest. A tail of up to 12 bytes without one can
  // therefore still become a reference, and scan() holds back just that much; change both limits
  // together.
  if (semi == std::string_view::npos || semi > 12) return 0;
  std::string_view name = s.substr(1, semi - 1);
  if (name == "lt")
    out += '<';
  else if (name == "gt")
    out += '>';
  else if (name == "amp")
    out += '&';
  else if (name == "apos")
    out += '\'';
  else if (name == "quot")
    out += '"';
  else if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) return 0;
      v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      // Tested after each digit, so v is at most 0x10FFFF before the next multiplication and a
      // long run of digits cannot overflow 32 bits.
      if (v > 0x10FFFF) return 0;
    }
    utf8::append(out, v);
  } else {
    return 0;
  }
  return semi + 1;
}

// The reference at the start of `s` resolved into `out`, or its "&" kept as written when
// the reader knows none there; the bytes taken.
std::size_t take_reference(std::string_view s, std::string& out) {
  if (std::size_t n = reference(s, out)) return n;
  out += '&';
  return 1;
}

// Character data as the tree reader gives it: references resolved, CR LF and CR as LF.
void decode_text(std::string_view raw, std::string& out, bool& pending_cr) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // The flag outlives the call: when one piece ends in CR and the next begins with LF, the CR
    // has already given the line feed and the LF is dropped.
    if (pending_cr) {
      pending_cr = false;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      out += '\n';
      pending_cr = true;
    } else if (c == '&') {
      // One less than the bytes taken, because the loop adds one itself: "&amp;" takes 5, so i
      // moves by 4 here.
      i += take_reference(raw.substr(i), out) - 1;
    } else {
      out += c;
    }
  }
}

// An attribute value: references resolved, each white-space character (CR LF once) a space.
std::string decode_attribute(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Steps onto the LF of a CR LF, so that the pair gives one space. A line feed written as
    // "&#10;" goes through take_reference instead and stays a line feed.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    if (c == '\r' || c == '\n' || c == '\t') {
      out += ' ';
    } else if (c == '&') {
      i += take_reference(raw.substr(i), out) - 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Where an incomplete character at the end of `s` starts (s.size() when there is none).
std::size_t complete_prefix(std::string_view s) {
  // Walks back over continuation bytes to the last lead byte and compares the length it calls for
  // with the bytes present. For a chunk ending in E2 82, the lead E2 needs 3 bytes but only 2 are
  // there, so the result is size - 2; with E2 82 AC it is the full size.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

const std::string* XmlAttrs::find(std::string_view local) const {
  for (const auto& [name, value] : items_)
    if (local_of(name) == local) return &value;
  return nullptr;
}

const std::string* XmlAttrs::find_qualified(std::string_view qname) const {
  for (const auto& [name, value] : items_)
    if (name == qname) return &value;
  return nullptr;
}

std::unexpected<std::string> XmlStream::error(std::string_view what, std::uint64_t at) const {
  return fail(fmt::format("{} at offset {}", what, at));
}

Status XmlStream::check_utf8(std::string_view bytes, bool last) {
  std::string joined;
  // The held bytes are put in front for validation only; feed() has already added them to buf_
  // with their own chunk. On the last call the input is empty, so a leftover tail is checked as it
  // stands and fails as an incomplete character.
  if (!utf8_tail_.empty()) {
    joined = utf8_tail_;
    joined.append(bytes);
    bytes = joined;
  }
  const std::size_t whole = last ? bytes.size() : complete_prefix(bytes);
  if (!utf8::valid(bytes.substr(0, whole))) return fail(std::string(kXmlNotUtf8));
  utf8_tail_.assign(bytes.substr(whole));
  return {};
}

void XmlStream::emit_text(std::string_view raw) {
  // Character data outside the root element is dropped without an event.
  if (raw.empty() || open_.empty()) return;
  std::string out;
  decode_text(raw, out, pending_cr_);
  // Nothing is left when the piece was only the LF of a CR LF split between chunks.
  if (!out.empty()) h_.text(out);
}

Status XmlStream::feed(std::string_view bytes) {
  VR_CHECK(check_utf8(bytes, false));
  buf_.append(bytes);
  return scan(false);
}

Status XmlStream::finish() {
  VR_CHECK(check_utf8({}, true));
  VR_CHECK(scan(true));
  // A handler that stopped leaves markup unread and elements open, so the checks for a complete
  // document below must not run.
  if (h_.stop) return {};
  const std::uint64_t end = base_ + buf_.size();
  if (mode_ == Mode::comment) return error("Error parsing comment", end);
  if (mode_ == Mode::cdata) return error("Error parsing CDATA section", end);
  if (mode_ == Mode::pi) return error("Error parsing document declaration/processing instruction", end);
  if (!buf_.empty() && buf_.find('<') != std::string::npos) return error("Error parsing start element tag", end);
  if (!open_.empty()) return error("Start-end tags mismatch", end);
  if (!seen_root_) return fail("No document element found");
  return {};
}

Status XmlStream::scan(bool last) {
  std::size_t pos = 0;
  // Drops the consumed bytes and moves base_ along, so offsets in errors keep counting from the
  // start of the part. It erases from buf_, which invalidates `rest`, so it is called only when
  // returning.
  auto keep = [&] {
    buf_.erase(0, pos);
    base_ += pos;
    return Status{};
  };
  while (pos < buf_.size() && !h_.stop) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (mode_ != Mode::text) {
      const std::string_view close = mode_ == Mode::comment ? "-->" : mode_ == Mode::cdata ? "]]>" : "?>";
      auto at = rest.find(close);
      // Without the closing mark, the last two bytes stay in the buffer, since they may be its
      // beginning: "]]" now and ">" in the next chunk.
      std::size_t take = at == std::string_view::npos ? (rest.size() > 2 ? rest.size() - 2 : 0) : at;
      // CDATA is handed on as it arrives, so a long section is not held whole; a comment or
      // instruction is skipped and reported once, when it closes.
      if (mode_ == Mode::cdata && take > 0 && !open_.empty()) {
        std::string out;
        bool no_refs_cr = pending_cr_;
        for (char c : rest.substr(0, take)) {  // CDATA keeps '&' as written
          if (no_refs_cr && c == '\n') {
            no_refs_cr = false;
            continue;
          }
          no_refs_cr = c == '\r';
          out += c == '\r' ? '\n' : c;
        }
        pending_cr_ = no_refs_cr;
        if (!out.empty()) h_.text(out);
      }
      if (at == std::string_view::npos) {
        pos += take;
        return keep();
      }
      pos += at + close.size();
      if (mode_ != Mode::cdata && !open_.empty()) h_.other();
      mode_ = Mode::text;
      continue;
    }
    auto lt = rest.find('<');
    if (lt == std::string_view::npos) {
      // Hold back what may be the start of a reference or of a CR LF.
      std::size_t amp = rest.rfind('&');
      std::size_t cut = rest.size();
      // With "a &am" at the chunk's end, "a " goes out and "&am" waits for more bytes. On the last
      // scan nothing is held, and an unfinished reference comes out as written.
      if (!last && amp != std::string_view::npos && rest.find(';', amp) == std::string_view::npos &&
          rest.size() - amp <= 12)
        cut = amp;
      emit_text(rest.substr(0, cut));
      pos += cut;
      return keep();
    }
    emit_text(rest.substr(0, lt));
    pos += lt;
    rest.remove_prefix(lt);
    // Markup ends the run, so a CR before a tag and an LF after it count as two line breaks.
    pending_cr_ = false;
    // "<![CDATA[" and "<!DOCTYPE" are both 9 bytes long; with fewer, a cut one would fall through
    // to the error for unknown "<!" markup. A lone "<" waits for the byte that tells its kind.
    if (rest.size() < 9 && !last && (rest.starts_with("<!") || rest.size() < 2)) return keep();
    if (rest.starts_with("<!--")) {
      mode_ = Mode::comment;
      pos += 4;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      mode_ = Mode::cdata;
      pos += 9;
      if (!open_.empty()) h_.text({});  // an empty section is character data too
      continue;
    }
    if (rest.starts_with("<!DOCTYPE")) return fail("document type declarations are not allowed");
    if (rest.starts_with("<!")) return error("Error parsing document type declaration", base_ + pos);
    if (rest.starts_with("<?")) {
      mode_ = Mode::pi;
      pos += 2;
      continue;
    }
    // A tag: up to the '>' that is not inside a quoted value.
    // A tag cut by the chunk's end is not scanned again from its start.
    const bool resumed = pos == 0 && tag_seen_ > 0;
    // keep() left the cut tag at the start of buf_, so position 0 with tag_seen_ set means that
    // same tag. Its open quote is restored too; otherwise a '>' later in the value would end the
    // tag.
    char quote = resumed ? tag_quote_ : '\0';
    std::size_t end = std::string_view::npos;
    for (std::size_t i = resumed ? tag_seen_ : 1; i < rest.size(); ++i) {
      char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        end = i;
        break;
      } else if (c == '<') {
        return error(rest[1] == '/' ? "Error parsing end element tag" : "Error parsing start element tag",
                     base_ + pos + i);
      }
    }
    if (end == std::string_view::npos) {
      // Met only while the tag's '>' has not arrived, which bounds how far buf_ can grow across
      // chunks.
      if (rest.size() > kMaxMarkup) return error("Markup larger than 8 MiB", base_ + pos);
      if (last) return error("Error parsing start element tag", base_ + pos + rest.size());
      tag_seen_ = rest.size();
      tag_quote_ = quote;
      return keep();
    }
    tag_seen_ = 0;
    // The tag's offset in the part; the calls below add the length of "<" or "</" so that `at`
    // names the first byte of the body they get. For a start tag at offset 100 that is 101.
    const std::uint64_t at = base_ + pos;
    std::string_view body = rest.substr(1, end - 1);
    if (body.starts_with('/'))
      VR_CHECK(end_tag(body.substr(1), at + 2));
    else
      VR_CHECK(start_tag(body, at + 1));
    pos += end + 1;
  }
  return keep();
}

Status XmlStream::start_tag(std::string_view body, std::size_t at) {
  std::size_t i = 0;
  while (i < body.size() && is_name_char(body[i])) ++i;
  std::string_view name = body.substr(0, i);
  if (name.empty()) return error("Error parsing start element tag", at);
  attrs_.clear();
  bool self_closing = false;
  for (;;) {
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size()) break;
    // A '/' closes the element only as the last byte of the body. Anywhere else between attributes
    // it gives an empty attribute name and fails below.
    if (body[i] == '/' && i + 1 == body.size()) {
      self_closing = true;
      break;
    }
    std::size_t n0 = i;
    while (i < body.size() && is_name_char(body[i])) ++i;
    std::string_view an = body.substr(n0, i - n0);
    while (i < body.size() && is_space(body[i])) ++i;
    if (an.empty() || i == body.size() || body[i] != '=') return error("Error parsing element attribute", at + i);
    ++i;
    while (i < body.size() && is_space(body[i])) ++i;
    if (i == body.size() || (body[i] != '"' && body[i] != '\''))
      return error("Error parsing element attribute", at + i);
    char q = body[i++];
    auto close = body.find(q, i);
    if (close == std::string_view::npos) return error("Error parsing element attribute", at + i);
    // Repeated names are all kept, and the lookups return the first.
    attrs_.add(std::string(an), decode_attribute(body.substr(i, close - i)));
    i = close + 1;
    if (i < body.size() && !is_space(body[i]) && body[i] != '/')
      return error("Error parsing start element tag", at + i);
  }
  if (open_.size() >= kMaxDepth) return error("Elements nested too deep", at);
  seen_root_ = true;
  // attrs_ is cleared and filled again by the next start tag, so a handler must copy the values it
  // wants to keep.
  h_.start(local_of(name), attrs_);
  if (self_closing) {
    h_.end(local_of(name));
  } else {
    // The hash covers the name with its prefix, so <a:t> is not closed by </b:t>, although
    // handlers see "t" for both. A self-closing element gets its end event at once and is not
    // pushed.
    open_.push_back(fnv1a_64(name));
  }
  return {};
}

Status XmlStream::end_tag(std::string_view body, std::size_t at) {
  std::size_t i = 0;
  while (i < body.size() && is_name_char(body[i])) ++i;
  std::string_view name = body.substr(0, i);
  while (i < body.size() && is_space(body[i])) ++i;
  if (i != body.size()) return error("Error parsing end element tag", at + i);
  // The empty test comes first: it catches an end tag with nothing open, and back() needs an
  // element.
  if (open_.empty() || open_.back() != fnv1a_64(name)) return error("Start-end tags mismatch", at);
  open_.pop_back();
  h_.end(local_of(name));
  return {};
}

Status stream_xml_entry(const Package& pkg, std::string_view name, XmlHandler& handler) {
  XmlStream xml(handler);
  Status read = pkg.stream(name, [&](std::string_view chunk) -> Status {
    VR_CHECK(xml.feed(chunk));
    if (handler.stop) return fail(std::string(kStopped));
    return {};
  });
  // Comes before the check of `read`, which holds the sink's stop text in this case and would turn
  // a wanted stop into a failure.
  if (handler.stop) return {};
  VR_CHECK(read);
  return xml.finish();
}

}  // namespace varnel::assets
