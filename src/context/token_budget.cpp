/*
 * Turns texts and messages into token and character counts, and turns those counts into yes-or-no
 * answers on compaction. Text goes through 64 bytes at a time while it is pure ASCII and byte by
 * byte otherwise; both paths feed one running count, so they must agree on what a word, a space
 * and any other character is. Per-message results are stored beside the conversation, so a later
 * pass adds them up without measuring again. Model limits come from ordered substring tables.
 */
#include "context/token_budget.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <initializer_list>

#include "core/json_text.hpp"
#include "core/utf8.hpp"
#include "protocol/conversation.hpp"

namespace varnel::context {
namespace {

struct Row {
  std::initializer_list<std::string_view> needles;
  std::uint64_t value;
};

// The first matching row wins, so a specific needle must stand above a general one: "gpt-4o-mini"
// also contains "gpt-4". Only the model name is lowered, so needles must be written in lower case.
std::uint64_t lookup(std::string_view model, std::initializer_list<Row> rows, std::uint64_t otherwise) {
  const std::string m = utf8::to_lower(model);
  for (const auto& r : rows)
    for (auto n : r.needles)
      if (m.find(n) != std::string::npos) return r.value;
  return otherwise;
}

constexpr bool is_word(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// 4 a message and 10 a call, then the content's texts (one text, or each part's) and the
// calls' argument texts, of whatever form the message came in.
std::uint64_t message_tokens(const protocol::ChatMessage& m) {
  std::uint64_t n = 4;
  if (const std::string* t = m.content_text())
    n += estimate_tokens(*t);
  else
    for (const auto& p : m.part_views())
      if (p.text) n += estimate_tokens(*p.text);
  // A call without arguments still costs its 10. Example: the text "hello" (2) and one call with
  // "{}" (2) give 4 + 2 + 10 + 2 = 18.
  for (const auto& c : m.listed_calls()) n += 10 + (c.arguments ? estimate_tokens(*c.arguments) : 0);
  return n;
}

}  // namespace

namespace {

constexpr auto kWordBit = [] {
  std::array<std::uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b) t[static_cast<std::size_t>(b)] = is_word(static_cast<char32_t>(b)) ? 1 : 0;
  return t;
}();
// Control characters outside 9 to 13 count here too, which matches the complement of word and
// space that count_block takes.
constexpr auto kOtherBit = [] {
  std::array<std::uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b)
    t[static_cast<std::size_t>(b)] = !is_word(static_cast<char32_t>(b)) && b != ' ' && !(b >= 9 && b <= 13) ? 1 : 0;
  return t;
}();

// The count state across bytes: a word run of length n counts ceil(n / 4), one at every
// fourth character of the run counted from its start.
struct Count {
  std::uint64_t total = 0;
  std::uint64_t run = 0;

  // Takes bytes below 0x80 only, as the tables have 128 entries. In "hello" the total grows at run
  // 0 and run 4, giving 2; multiplying by w resets the run at a non-word byte without a branch.
  void ascii(unsigned char b) {
    const std::uint64_t w = kWordBit[b];
    total += w & static_cast<std::uint64_t>((run & 3) == 0);
    total += kOtherBit[b];
    run = (run + 1) * w;
  }
  // `len` more word characters of the current run.
  void extend(std::uint64_t len) {
    // Adds the difference of two rounded-up quarters, so a run split over blocks costs the same as
    // a whole one: run 3 plus 2 more gives 8 / 4 - 6 / 4 = 1.
    total += (run + len + 3) / 4 - (run + 3) / 4;
    run += len;
  }
};

struct Masks {
  std::uint64_t word = 0, space = 0, high = 0;
};

// Word, white-space and non-ASCII bytes of 64 bytes, one bit per byte.
Masks classify64(const unsigned char* p) {
  Masks m;
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto in = [&](char lo, char hi) {
      // The comparisons are signed, so bytes from 0x80 up are negative and fall outside each
      // range; the same top bit gives the high mask directly.
      return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i word = _mm_or_si128(_mm_or_si128(in('a', 'z'), in('A', 'Z')),
                                      _mm_or_si128(in('0', '9'), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
    const __m128i space = _mm_or_si128(in(9, 13), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    const auto shift = static_cast<unsigned>(16 * k);
    m.word |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(word))) << shift;
    m.space |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(space))) << shift;
    m.high |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << shift;
  }
#else
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned char b = p[i];
    if (b >= 0x80) {
      m.high |= 1ULL << i;
      continue;
    }
    m.word |= static_cast<std::uint64_t>(kWordBit[b]) << i;
    m.space |= static_cast<std::uint64_t>(b == ' ' || (b >= 9 && b <= 13)) << i;
  }
#endif
  return m;
}

// A pure-ASCII block of 64 bytes: other characters by population count, word runs by
// scanning their starts and ends.
void count_block(Count& c, const Masks& m) {
  // Relies on m.high being 0, since a non-ASCII byte is in neither mask and would be counted here
  // as one character.
  c.total += static_cast<std::uint64_t>(std::popcount(~(m.word | m.space)));
  std::uint64_t bits = m.word;
  // A run left open by the bytes before goes on only if bit 0 is a word byte; otherwise len is 0,
  // nothing is added and the run closes.
  if (c.run > 0) {
    const auto len = static_cast<std::uint64_t>(std::countr_one(bits));
    c.extend(len);
    // Returning here keeps the run open and also avoids a shift by 64, which is undefined.
    if (len == 64) return;
    c.run = 0;
    bits &= ~0ULL << len;
  }
  while (bits) {
    const auto start = static_cast<unsigned>(std::countr_zero(bits));
    const auto len = static_cast<unsigned>(std::countr_one(bits >> start));
    c.extend(len);
    if (start + len >= 64) return;  // the run goes on in the next block
    c.run = 0;
    bits &= ~0ULL << (start + len);
  }
}

}  // namespace

// Empty text is 0 and any other at least 1, even if all white space. "Hi, you" gives 3: two words
// and the comma.
std::uint64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  Count c;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (n - pos >= 64) {
      const Masks m = classify64(p + pos);
      if (m.high == 0) {
        count_block(c, m);
        pos += 64;
        continue;
      }
    }
    // Up to the next block boundary byte by byte, decoding what is not ASCII.
    const std::size_t stop = std::min(n, pos + 64);
    // decode moves pos past a whole character and may carry it beyond stop, so the next block
    // starts wherever pos ends up; classify64 therefore loads unaligned.
    while (pos < stop) {
      if (p[pos] < 0x80) {
        c.ascii(p[pos++]);
        continue;
      }
      // A non-ASCII character ends the word run: "café" is 1 for "caf" and 1 for "é". Characters
      // in the range below count even when they are spaces, such as U+3000.
      c.run = 0;
      const char32_t ch = utf8::decode(text, pos);
      if ((ch >= 0x2E81 && ch <= 0xFFFE) || !utf8::is_whitespace(ch)) c.total += 1;
    }
  }
  return std::max<std::uint64_t>(c.total, 1);
}

std::uint64_t model_output_reserve(std::string_view model) {
  return lookup(model, {{{"gpt-4o", "o3", "o4"}, 65536}, {{"claude", "gemini-2"}, 32768}, {{"deepseek"}, 32768}},
                16384);
}

std::uint64_t model_token_window(std::string_view model) {
  return lookup(model,
                {{{"gpt-4o", "o3", "o4"}, 128000},
                 {{"claude-4", "claude-3.5"}, 200000},
                 {{"gemini-2", "gemini-1.5-pro"}, 1000000},
                 {{"deepseek"}, 64000}},
                32000);
}

std::uint32_t model_context_window(std::string_view model) {
  // The narrowing cast loses nothing: the largest value is 4000000.
  return static_cast<std::uint32_t>(lookup(model,
                                           {{{"gpt-4o", "gpt-4-turbo", "o3", "o4"}, 512000},
                                            {{"gpt-4"}, 32768},
                                            {{"gpt-3.5"}, 65536},
                                            {{"claude-4", "claude-3.5"}, 800000},
                                            {{"claude-3-opus"}, 800000},
                                            {{"claude"}, 400000},
                                            {{"gemini-2", "gemini-1.5-pro"}, 4000000},
                                            {{"gemini"}, 512000},
                                            {{"deepseek"}, 256000},
                                            {{"qwen"}, 128000},
                                            {{"llama"}, 32768},
                                            {{"mistral"}, 32768}},
                                           128000));
}

bool tokens_need_compaction(std::string_view model, std::uint64_t tokens) {
  const std::uint64_t window = model_token_window(model);
  const std::uint64_t reserve = model_output_reserve(model);
  // Cannot wrap: the smallest window is 32000 and the largest quarter reserve 16384. For "gpt-4o"
  // it is (128000 - 16384) * 80 / 100 = 89292, rounded down.
  const std::uint64_t threshold = (window - reserve / 4) * 80 / 100;
  return tokens > threshold;
}

namespace {

// Serialises into a count only: the measure runs every iteration over the whole list.
struct CountingOutput final : nlohmann::detail::output_adapter_protocol<char> {
  std::uint64_t n = 0;
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
};

// One message's compact size. What the quick count leaves (floats, broken text) the
// library counts, or refuses.
std::uint64_t message_chars(const json& m) {
  if (auto size = json_text::compact_size(m)) return *size;
  auto out = std::make_shared<CountingOutput>();
  // Non-ASCII text is counted as its UTF-8 bytes, not as longer escapes. Invalid UTF-8 makes dump
  // throw, and the exception passes on to the caller.
  nlohmann::detail::serializer<json>(out, ' ').dump(m, false, false, 0);  // json keeps its keys sorted
  return out->n;
}

// The same of a typed message, measured without a copy (its texts can be megabytes).
std::uint64_t message_chars(const protocol::ChatMessage& m) {
  if (auto size = protocol::wire_size(m)) return *size;
  return message_chars(m.to_json());
}

}  // namespace

std::uint64_t estimate_message_tokens(std::span<const protocol::ChatMessage> messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += message_tokens(m);
  return n;
}

MessageTotals message_totals(protocol::Conversation& messages) {
  protocol::KeptMessages& kept = messages.kept();
  // The kept list must match the conversation's length before facts are asked for by index.
  kept.resize(messages.size());
  MessageTotals n;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const protocol::ChatMessage& m = messages[i];
    protocol::KeptMessages::Facts* facts = kept.of(i, m);
    // With no place to keep facts, the message is measured afresh on each call.
    if (!facts) {
      n.chars += message_chars(m);
      n.tokens += message_tokens(m);
      continue;
    }
    // Each count is filled separately, so one already present is reused while the other is
    // computed.
    if (!facts->chars) facts->chars = message_chars(m);
    if (!facts->tokens) facts->tokens = message_tokens(m);
    n.chars += *facts->chars;
    n.tokens += *facts->tokens;
  }
  return n;
}

bool char_budget_exceeded(std::string_view model, std::uint64_t chars) {
  const std::uint64_t window = model_context_window(model);
  const std::uint64_t reserve = model_output_reserve(model);
  // Guards the unsigned subtraction; with no room left, any count above 0 exceeds the budget.
  const std::uint64_t room = window > reserve ? window - reserve : 0;
  return chars > room * 80 / 100;
}

std::uint32_t context_usage_percent(std::uint64_t chars, std::uint32_t window) {
  if (window == 0) return chars == 0 ? 0 : 100;
  double p = static_cast<double>(chars) / static_cast<double>(window) * 100.0;
  // Clamping comes before the cast, so the double always fits the integer. The fraction is
  // dropped: 999 of 1000 shows 99.
  p = std::clamp(p, 0.0, 100.0);
  return static_cast<std::uint32_t>(p);
}

}  // namespace varnel::context
