// A streaming XML scanner for the large parts of office packages: bytes go in as the
// archive inflates them, in chunks of any size, and element starts, ends and character
// data come out as they complete, so memory follows the largest tag, not the part. The
// checks are the tree reader's: well-formed, UTF-8, no document type declaration. One
// part per scanner; one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varnel::assets {

// The attributes of one start tag, values with references resolved.
class XmlAttrs {
 public:
  // The value of the attribute whose local name is `name`, whatever its prefix.
  const std::string* find(std::string_view local) const;
  // The value of the attribute named exactly `qname` ("calcext:value-type").
  const std::string* find_qualified(std::string_view qname) const;
  std::string_view value(std::string_view local) const {
    const std::string* v = find(local);
    return v ? std::string_view(*v) : std::string_view();
  }
  void clear() { items_.clear(); }
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a part's reader does with the events. Local names drop the prefix. Character data
// (text and CDATA, references resolved) may come in several pieces; `other` is a comment or
// a processing instruction. A handler stops the scan by setting `stop`.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view local, const XmlAttrs& attrs) = 0;
  virtual void end(std::string_view local) = 0;
  virtual void text(std::string_view piece) = 0;
  virtual void other() {}
  bool stop = false;
};

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& h) : h_(h) {}
  // The next bytes of the part; the reader's text once the part is broken.
  Status feed(std::string_view bytes);
  // After the last bytes: fails when the part ends inside markup or an element.
  Status finish();

 private:
  enum class Mode { text, comment, cdata, pi };
  Status scan(bool last);
  Status start_tag(std::string_view body, std::size_t at);
  Status end_tag(std::string_view body, std::size_t at);
  Status check_utf8(std::string_view bytes, bool last);
  void emit_text(std::string_view raw);
  std::unexpected<std::string> error(std::string_view what, std::uint64_t at) const;

  XmlHandler& h_;
  XmlAttrs attrs_;
  std::string buf_;                  // bytes not yet consumed
  std::uint64_t base_ = 0;           // offset of buf_[0] in the part
  std::string utf8_tail_;            // an incomplete character at the end of the last chunk
  std::vector<std::uint64_t> open_;  // hashes of the open elements' names
  Mode mode_ = Mode::text;
  bool seen_root_ = false;
  std::size_t tag_seen_ = 0;  // how much of a tag cut by the chunk's end was scanned
  char tag_quote_ = 0;        // and the quote open at that point
  bool pending_cr_ = false;   // a CR ended the last text piece (CR LF reads as LF)
};

// Streams the part `name` of the package through `handler`: the ZIP reader's text for a
// missing or damaged entry, "stream did not contain valid UTF-8", or the XML reader's text.
// A handler that stops leaves the rest of the entry unread.
class Package;
Status stream_xml_entry(const Package& pkg, std::string_view name, XmlHandler& handler);

}  // namespace varnel::assets
