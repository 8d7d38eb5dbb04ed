#include "assets/documents.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "assets/documents_xml.hpp"
#include "assets/orderings.hpp"
#include "core/utf8.hpp"
#include "platform/regular_file.hpp"

namespace varnel::assets {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

std::vector<std::string> collect_pptx_slide_paths(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.starts_with("ppt/slides/slide") && n.ends_with(".xml")) out.push_back(n);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return slide_path_is_less(a, b); });
  return out;
}

void RunText::start(std::string_view local, const XmlAttrs&) {
  close_run();
  if (local == "t")
    state_ = State::first;
  else if (word_ && local == "p")
    stop = !out_.append('\n');
}

void RunText::text(std::string_view piece) {
  if (state_ == State::none) return;
  state_ = State::collecting;
  stop = !out_.append(piece);
}

void RunText::close_run() {
  // A run has text when its first child is character data; a slide's run ends in a space.
  if (state_ == State::collecting && !word_) stop = !out_.append(' ');
  state_ = State::none;
}

namespace {

Result<std::string> runs_of(std::string_view xml, bool word) {
  CappedText out;
  RunText runs(out, word);
  XmlStream stream(runs);
  VR_CHECK(stream.feed(xml));
  VR_CHECK(stream.finish());
  return std::move(out).take();
}

}  // namespace

Result<std::string> slide_xml_text(std::string_view xml) { return runs_of(xml, false); }
Result<std::string> word_xml_text(std::string_view xml) { return runs_of(xml, true); }

namespace {

// Bytes as MB with one decimal, ties to even: the tenths are an exact fraction of 2^20
// here, so the tie test is exact in integers.
std::string tenths_of_mb(std::uint64_t size) {
  const std::uint64_t tenths_num = size * 10;
  std::uint64_t q = tenths_num / 1048576, r = tenths_num % 1048576;
  if (r * 2 > 1048576 || (r * 2 == 1048576 && (q & 1))) ++q;
  return fmt::format("{}.{}", q / 10, q % 10);
}

}  // namespace

std::string text_cap_note(std::uint64_t size) {
  return fmt::format(
      "\n\n[\u26A0\uFE0F File is {} MB \u2014 only the first 20 MB is shown to protect memory. Open it in "
      "a dedicated viewer to see the rest.]",
      tenths_of_mb(size));
}

std::string text_cut_note(std::uint64_t shown) {
  return fmt::format(
      "\n\n[\u26A0\uFE0F The text is longer \u2014 only the first {} MB is shown to protect memory. Open "
      "it in a dedicated viewer to see the rest.]",
      tenths_of_mb(shown));
}

bool CappedText::append(std::string_view s) {
  if (full_) return false;
  // Past a few MiB the whole cap is reserved at once: pages are only resident once
  // written, and no doubling copies what is there.
  if (text_.size() + s.size() > text_.capacity() && text_.capacity() >= (4u << 20)) text_.reserve(cap_ + 512);
  if (s.size() <= cap_ - text_.size()) {
    text_.append(s);
    return true;
  }
  text_.append(s.substr(0, utf8::floor_boundary(s, cap_ - text_.size())));
  full_ = cut_ = true;
  return false;
}

std::string CappedText::take() && {
  if (!cut_) return std::move(text_);
  const std::uint64_t shown = text_.size();
  return std::move(text_) + text_cut_note(shown);
}

Result<std::string> parse_text(const std::string& path) {
  VR_TRY(file, platform::open_regular_file(path));
  if (file.size > kTextFileCap) {
    std::string buf(kTextFileCap, '\0');
    VR_TRY(n, platform::read_fully(file.fd.get(), buf.data(), buf.size()));
    buf.resize(n);
    return utf8::lossy(buf) + text_cap_note(file.size);
  }
  VR_TRY(text, platform::read_whole(file));
  if (!utf8::valid(text)) return fail(std::string(kNotUtf8));
  return text;
}

}  // namespace varnel::assets
