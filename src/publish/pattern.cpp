// Wraps a compiled PCRE2 expression. The search collects all matches first, and both replace forms
// then rebuild the text from that list in one pass. Matches hold views into the subject, so the
// subject must outlive them unchanged.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "publish/pattern.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace varnel::publish {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  std::uint32_t groups = 0;
};

Pattern::Pattern(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE at = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &at, nullptr);
  if (!impl_->code) throw std::logic_error("pattern does not compile: " + std::string(pattern));
  (void)pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is missing
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
}

Pattern::~Pattern() { pcre2_code_free(impl_->code); }

std::vector<Match> Pattern::all(std::string_view subject) const {
  std::vector<Match> out;
  // The match data is made anew for each call, so calls on a shared Pattern do not write to common
  // state.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    int rc = pcre2_match(impl_->code, s, subject.size(), offset, 0, md.get(), nullptr);
    if (rc < 0) break;  // no match (or a limit reached): nothing further counts
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    Match m;
    m.begin = ov[0];
    m.end = ov[1];
    for (std::uint32_t g = 1; g <= impl_->groups; ++g) {
      // `rc` is one more than the highest group that was set, so groups from `rc` up took no part;
      // a lower one can still be unset. Both become nullopt, which keeps `groups` at its full
      // length for callers that index it.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      else
        m.groups.emplace_back(std::nullopt);
    }
    // An empty match moves one character on, so the loop always ends.
    if (m.end == m.begin) {
      // Continuation bytes are skipped so the next search starts on a character: an empty match at
      // 0 before the two-byte "é" goes on at 2. At the end of the subject this gives size + 1,
      // which stops the loop.
      std::size_t next = m.end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      offset = next;
    } else {
      offset = m.end;
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

std::string replace_matches(std::string_view subject, const std::vector<Match>& matches,
                            const std::function<std::string(const Match&)>& fn) {
  std::string out;
  out.reserve(subject.size() + subject.size() / 4);  // replacements usually lengthen the text
  std::size_t copied = 0;
  for (const Match& m : matches) {
    out.append(subject.substr(copied, m.begin - copied));
    out += fn(m);
    copied = m.end;
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace

std::string Pattern::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  return replace_matches(subject, all(subject), fn);
}

void Pattern::replace_in(std::string& text, const std::function<std::string(const Match&)>& fn) const {
  auto matches = all(text);
  // The views in `matches` point into `text`. That holds because the result is built as a separate
  // string and assigned only once it is complete.
  if (!matches.empty()) text = replace_matches(text, matches, fn);
}

}  // namespace varnel::publish
