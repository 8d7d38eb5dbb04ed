// The single-pass chunk reader against the reference reader: the same tokens, in the
// same order, and the same reply document, on chosen payloads and on random and
// mutated streams cut at random points.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>

#include "llm/chunk_scan.hpp"
#include "llm/stream_reader.hpp"
#include "reference_reader.hpp"

namespace varnel::testing {
namespace {

// Feeds the same event stream to the fast reply parser and to a reference parser and demands equal
// tokens and equal reply documents. Chosen payloads also go straight to the chunk scanner, which
// must either read a payload or decline it, and declining must not change what the stream parser
// yields. A seeded generator then builds streams of plausible, odd and damaged lines and picks
// where to cut them. Each stream and its cuts pass through one comparison helper, so a difference
// shows up whichever way the fast parser took.
struct Outcome {
  std::vector<std::string> tokens;
  json doc;
};

// Feeds the stream in the pieces the cuts mark off. The cuts must ascend and stay within the
// stream, because each length is an unsigned difference: cuts {4, 9} on 12 bytes give pieces of 4,
// 5 and 3 bytes.
template <class Parser>
Outcome read_with(const std::string& stream, const std::vector<std::size_t>& cuts) {
  Outcome o;
  // The view is copied at once, so the recorded token does not depend on the parser's buffer
  // staying unchanged.
  Parser p([&](std::string_view t) { o.tokens.emplace_back(t); });
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    p.feed(std::string_view(stream).substr(at, c - at));
    at = c;
  }
  p.feed(std::string_view(stream).substr(at));
  // The fast parser finishes with a typed reply, which has to be turned into a document first; the
  // reference parser returns the document itself. The branch is chosen at compile time because the
  // other one would not fit the type.
  if constexpr (std::is_same_v<Parser, llm::SseReplyParser>)
    o.doc = llm::reply_document(p.finish());
  else
    o.doc = p.finish();
  return o;
}

// The ASSERTs here leave just this helper. A caller that loops has to ask for a fatal failure
// itself if it wants to stop.
void expect_same(const std::string& stream, const std::vector<std::size_t>& cuts = {}) {
  // A body opening with "{" is a plain reply, a form the reference does not read.
  if (auto at = stream.find_first_not_of(" \t\r\n"); at != std::string::npos && stream[at] == '{') return;
  Outcome fast = read_with<llm::SseReplyParser>(stream, cuts);
  Outcome ref = read_with<ReferenceReplyParser>(stream, cuts);
  ASSERT_EQ(fast.tokens, ref.tokens) << stream;
  ASSERT_EQ(fast.doc, ref.doc) << stream << "\nfast: " << fast.doc.dump() << "\nref:  " << ref.doc.dump();
}

TEST(ChunkScan, ReadsPlainChunksAndDeclinesWhatOnlyTheParserReadsExactly) {
  struct Case {
    const char* payload;
    bool fast;
  };
  const Case cases[] = {
      {R"({"id":"c1","choices":[{"index":0,"delta":{"content":"hi \"there\"\n\u00e9"},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]}}]})",
       true},
      {R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":-0,"total_tokens":-3,"cost":null}})", true},
      {R"( { "choices" : [ { "delta" : { "content" : "" } } , 7 ] , "x" : [true,false,null,{"a\"b":[]}] } )", true},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},  // repeated member: the last one counts
      {R"({"cho\u0069ces":[]})", false},                                   // escaped key
      {R"({"usage":{"prompt_tokens":1e2}})", false},                       // exponent
      {R"({"usage":{"prompt_tokens":1.0}})", false},                       // fraction
      {R"({"usage":{"prompt_tokens":12345678901234567890}})", false},      // long number
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false},    // surrogate pair
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},          // lone surrogate
      {"\xEF\xBB\xBF{\"choices\":[]}", false},                             // byte-order mark
      {R"({"choices":[{"delta":{"content":"a"}}]} x)", false},             // trailing text
      {R"({"a":"tab	inside"})", false},                                // raw control character
      {R"([1,2])", false},                                                 // not an object
  };
  for (const auto& c : cases) {
    llm::ChunkFields f;
    std::string scratch;
    // False is not an error: it says the payload needs the full parser, for instance because a
    // repeated member or an exponent must be read exactly.
    EXPECT_EQ(llm::scan_chunk(c.payload, f, scratch), c.fast) << c.payload;
    // The same payload as a stream line must give the reference's result whether the scanner took
    // it or declined.
    expect_same(std::string("data: ") + c.payload + "\n");
  }
  // Two hundred nested arrays go past the depth the scanner follows, so it declines even though
  // the brackets balance.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  llm::ChunkFields f;
  std::string scratch;
  EXPECT_FALSE(llm::scan_chunk("{\"x\":" + deep + "}", f, scratch));
  expect_same("data: {\"x\":" + deep + ",\"choices\":[{\"delta\":{\"content\":\"deep\"}}]}\n");
}

TEST(ChunkScan, UsageSumSaturatesAtTheLimit) {
  std::vector<std::string> tokens;
  llm::SseReplyParser p([&](std::string_view t) { tokens.emplace_back(t); });
  // The prompt count is the largest signed 64-bit value and no completion count is sent. The
  // single piece "a" counts as 1, so adding the two would overflow; the total must stay at the
  // maximum.
  p.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":9223372036854775807}}\n");
  json doc = llm::reply_document(p.finish());
  EXPECT_EQ(doc["usage"]["prompt_tokens"], INT64_MAX);
  EXPECT_EQ(doc["usage"]["completion_tokens"], 1);
  EXPECT_EQ(doc["usage"]["total_tokens"], INT64_MAX);
}

// Random streams of chunk-shaped lines, some mutated byte by byte.
class StreamMaker {
 public:
  // The seed fixes the generator, so a run can be repeated. The distributions and the shuffle are
  // left to the standard library, so another library may produce other streams from the same seed.
  explicit StreamMaker(std::uint64_t seed) : rng_(seed) {}

  std::string stream() {
    std::string s;
    int lines = pick(1, 24);
    for (int i = 0; i < lines; ++i) {
      std::string line = this->line();
      // The line is damaged before its ending is added, so the ending itself stays. An inserted
      // line feed can still split the line in two.
      if (chance(25)) mutate(line);
      s += line;
      s += chance(10) ? "\r\n" : "\n";
    }
    if (chance(50)) s += "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}";  // no line feed
    return s;
  }

  // Returns ascending offsets strictly inside the stream. For size 10 and steps 4, 5 and 3 the
  // positions are 4, 9 and 12, and the last is left out. About half the steps are at most 8 bytes,
  // which cuts through escapes and characters.
  std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    std::size_t at = 0;
    while (size && at < size) {
      at += static_cast<std::size_t>(pick(1, chance(50) ? 8 : 200));
      if (at < size) out.push_back(at);
    }
    return out;
  }

 private:
  // All draws share this state, so one more draw anywhere changes everything generated after it.
  std::mt19937_64 rng_;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  // The result refers into the array passed in. With a braced list that array dies at the end of
  // the full expression, so the callers turn the element into a string at once.
  template <class T, std::size_t N>
  const T& one_of(const T (&xs)[N]) {
    return xs[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  // Builds a string literal out of JSON source pieces. The surrogate halves may stand alone, which
  // is malformed, or happen to fall next to each other and form a pair.
  std::string text() {
    static const char* parts[] = {
        "a",       "token ",  "词元", "\\n", "\\\"", "\\\\", "\\/", "\\t", "\\u00e9", "\\u0000", "\\ud83d\\ude00",
        "\\ud800", "\\uDC00", "😀",    "\\b", "{",    "}",    ":",   ","};
    std::string s = "\"";
    for (int n = pick(0, 6); n > 0; --n) s += one_of(parts);
    return s + "\"";
  }
  // Covers the forms on which number readers differ: negative zero, fractions, exponents, values
  // on both sides of the signed 64-bit limit, the unsigned maximum, and "01", which JSON does not
  // allow.
  std::string number() {
    static const char* nums[] = {"0",
                                 "1",
                                 "7",
                                 "42",
                                 "-0",
                                 "-1",
                                 "1.0",
                                 "2.5",
                                 "1e2",
                                 "1E+2",
                                 "256",
                                 "257",
                                 "9223372036854775807",
                                 "9223372036854775808",
                                 "18446744073709551615",
                                 "123456789012345678",
                                 "1234567890123456789",
                                 "01"};
    return one_of(nums);
  }
  std::string value(int depth = 0) {
    // Past depth 3 the choice is limited to the first four cases, which do not recurse, so nesting
    // always ends.
    switch (pick(0, depth > 3 ? 3 : 6)) {
      case 0:
        return text();
      case 1:
        return number();
      case 2:
        return one_of({"true", "false", "null"});
      case 3:
        return "[]";
      case 4:
        return "[" + value(depth + 1) + "," + value(depth + 1) + "]";
      case 5:
        return "{\"k\":" + value(depth + 1) + "}";
      default:
        return "{}";
    }
  }
  std::string member(const std::string& key, const std::string& v) { return "\"" + key + "\":" + v; }
  // Taken by value because members are added and shuffled. Any order is legal JSON, so the parsers
  // may not rely on "index" coming before "function" or "choices" before "usage".
  std::string object(std::vector<std::string> members) {
    if (chance(15)) members.push_back(member("extra", value()));
    if (chance(5) && !members.empty()) members.push_back(members.front());  // a repeated member
    std::shuffle(members.begin(), members.end(), rng_);
    std::string s = "{";
    for (std::size_t i = 0; i < members.size(); ++i) s += (i ? (chance(10) ? " , " : ",") : "") + members[i];
    return s + "}";
  }
  // Mostly the sensible value, otherwise any value at all, so that members of the wrong type turn
  // up in otherwise normal chunks.
  std::string maybe(const std::string& good) { return chance(85) ? good : value(); }

  std::string tool_call() {
    std::vector<std::string> m;
    if (chance(80)) m.push_back(member("index", chance(85) ? std::to_string(pick(0, 3)) : maybe(number())));
    if (chance(40)) m.push_back(member("id", maybe(one_of({"\"\"", "\"call_1\"", "\"call_2\""}))));
    if (chance(30)) m.push_back(member("type", maybe("\"function\"")));
    if (chance(90)) {
      // The name pieces repeat, extend or overlap one another ("read", "read_file", "_file", "e"),
      // which exercises the rule for joining or replacing a name when calls share an index.
      std::vector<std::string> f;
      if (chance(50))
        f.push_back(member("name", maybe(one_of({"\"read\"", "\"read_file\"", "\"_file\"", "\"e\"", "\" \""}))));
      if (chance(70)) f.push_back(member("arguments", maybe(text())));
      m.push_back(member("function", chance(90) ? object(f) : value()));
    }
    return chance(95) ? object(m) : value();
  }

  std::string chunk() {
    std::vector<std::string> delta;
    if (chance(70)) delta.push_back(member("content", chance(90) ? text() : value()));
    if (chance(30)) {
      std::string list = "[";
      for (int n = pick(0, 3), i = 0; i < n; ++i) list += (i ? "," : "") + tool_call();
      delta.push_back(member("tool_calls", chance(90) ? list + "]" : value()));
    }
    std::vector<std::string> choice = {member("index", "0")};
    if (chance(90)) choice.push_back(member("delta", chance(95) ? object(delta) : value()));
    if (chance(30))
      choice.push_back(member("finish_reason", maybe(one_of({"null", "\"\"", "\"stop\"", "\"tool_calls\""}))));
    std::vector<std::string> top = {member("id", "\"chatcmpl-1\""), member("object", "\"chat.completion.chunk\"")};
    if (chance(95))
      top.push_back(member("choices", chance(90) ? "[" + object(choice) + (chance(10) ? ",{}" : "") + "]" : value()));
    if (chance(15)) {
      std::vector<std::string> u;
      for (const char* k : {"prompt_tokens", "completion_tokens", "total_tokens"})
        if (chance(70)) u.push_back(member(k, maybe(number())));
      top.push_back(member("usage", chance(90) ? object(u) : value()));
    }
    return object(top);
  }

  std::string line() {
    // Seven of the twenty outcomes are special lines; the other thirteen, 65 percent, are ordinary
    // chunks.
    switch (pick(0, 19)) {
      case 0:
        return ": keep-alive";
      case 1:
        return "data: [DONE]";
      case 2:
        return "data:" + chunk();
      case 3:
        return "";
      case 4:
        return "data: \xEF\xBB\xBF" + chunk();
      case 5:
        return "  data: " + chunk() + " \t";
      case 6:
        // Many opening brackets and a single closing one: deep and also incomplete, so both
        // readers must treat the line alike.
        return "data: " + std::string(static_cast<std::size_t>(pick(60, 80)), '[') + "]";
      default:
        return "data: " + chunk();
    }
  }

  // Makes one to three edits, each overwriting, inserting or erasing a byte. Working on bytes can
  // break a UTF-8 character or an escape in the middle. Erasing may empty the line, hence the
  // check before each position is drawn.
  void mutate(std::string& s) {
    static const char bytes[] = {'"', '\\', '{', '}',  '[',    ']',    ',',    ':',    '0',    '-',    'e', '.',
                                 ' ', 'u',  'n', '\r', '\x01', '\xC3', '\xA9', '\xFF', '\x80', '\xE4', '\n'};
    for (int n = pick(1, 3); n > 0 && !s.empty(); --n) {
      auto at = static_cast<std::size_t>(pick(0, static_cast<int>(s.size()) - 1));
      switch (pick(0, 2)) {
        case 0:
          s[at] = one_of(bytes);
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), one_of(bytes));
          break;
        default:
          s.erase(at, 1);
      }
    }
  }
};

TEST(ChunkScan, RandomAndMutatedStreamsReadAsTheReferenceReadsThem) {
  StreamMaker make(0x5eed'c0de);
  for (int i = 0; i < 3000; ++i) {
    std::string s = make.stream();
    auto cuts = make.cuts(s.size());
    expect_same(s, cuts);
    // Ends at the first difference; the stream that caused it is already in the failure text.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace varnel::testing
