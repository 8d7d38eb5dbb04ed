// The text of slide decks, word-processing documents and text files for the file viewer:
// each call reads one file, owns what it reads and keeps nothing; package parts stream,
// and a text past 20 MiB is cut with a note. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/documents_xml_stream.hpp"
#include "core/result.hpp"

namespace varnel::assets {

inline constexpr std::uint64_t kTextFileCap = 20 * 1024 * 1024;

Result<std::string> parse_pptx(const std::string& path);
Result<std::string> parse_word(const std::string& path);
Result<std::string> parse_text(const std::string& path);

// The slide parts of a deck's entry names, in slide order (stable for equal numbers).
std::vector<std::string> collect_pptx_slide_paths(const std::vector<std::string>& names);
// The text of one slide part ("t" runs, each followed by a space) and of a document part
// (a line feed at each paragraph, runs joined as they are); both fail with the XML
// reader's text.
Result<std::string> slide_xml_text(std::string_view xml);
Result<std::string> word_xml_text(std::string_view xml);
// The note after the first 20 MiB of a larger text file.
std::string text_cap_note(std::uint64_t size);
// The note after a document's text that was cut to protect memory, `shown` bytes long.
std::string text_cut_note(std::uint64_t shown);

// A reader's text, held to the text file cap: what would pass it is cut at a character
// boundary and the note follows once the text is taken.
class CappedText {
 public:
  explicit CappedText(std::size_t cap = kTextFileCap) : cap_(cap) {}
  // False once the text is full (and cut).
  bool append(std::string_view s);
  bool append(char c) { return append(std::string_view(&c, 1)); }
  bool is_cut() const { return cut_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Back to `size` bytes (a sheet that turned out unreadable).
  void truncate(std::size_t size) { text_.resize(std::min(size, text_.size())); }
  // Marks the text as cut although it is below the cap (a reader left content out).
  void cut() { full_ = cut_ = true; }
  // The text, with the note when it was cut.
  std::string take() &&;

 private:
  std::string text_;
  std::size_t cap_;
  bool full_ = false;
  bool cut_ = false;
};

// The "t" runs of a slide (each followed by a space) or of a document part (a line feed at
// each paragraph's start), written as the part streams by.
class RunText : public XmlHandler {
 public:
  RunText(CappedText& out, bool word) : out_(out), word_(word) {}
  void start(std::string_view local, const XmlAttrs&) override;
  void end(std::string_view) override { close_run(); }
  void text(std::string_view piece) override;
  void other() override { close_run(); }

 private:
  enum class State { none, first, collecting };
  void close_run();
  CappedText& out_;
  bool word_;
  State state_ = State::none;
};

}  // namespace varnel::assets
