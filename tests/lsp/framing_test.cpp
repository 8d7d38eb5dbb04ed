/*
 * Checks how language-server messages are framed and decoded, and the small conversions around
 * them. A FramedReader pulls bytes through a callback that appends to its buffer and returns false
 * at the end of input, so the tests script a stream without a process. Header, body and parse
 * failures come back as error values. The remaining tests cover written bodies, the mapping
 * between paths and URIs, diagnostics and file extensions.
 */
#include <gtest/gtest.h>

#include "lsp/framing.hpp"
#include "lsp/server_set.hpp"

namespace varnel::lsp {
namespace {

// Hands over all bytes on the first call and reports the end on the next, so a message that is cut
// short ends in an error instead of a wait.
Result<json> read_one(std::string bytes) {
  bool given = false;
  FramedReader r([&](std::string& buf, std::string&) {
    if (given) return false;
    given = true;
    buf += bytes;
    return true;
  });
  return r.read_message();
}

// The header name is matched with its case, and a length that is negative, not a number or too
// large counts as no header at all. Of two lengths the last wins: the body {} has 2 bytes, so
// taking the 5 would run short.
TEST(Framing, HeaderBlocks) {
  struct Case {
    std::string bytes;
    std::string want;  // the value's JSON, or "!" and the error
  } cases[] = {
      {"Content-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Type: application/vscode-jsonrpc\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 2\r\nContent-Type: x\r\n\r\n{}", "{}"},
      {"content-length: 2\r\n\r\n{}", "!No Content-Length header"},
      {"Content-Length: abc\r\n\r\n{}", "!No Content-Length header"},
      {"Content-Length: +2\r\n\r\n{}", "{}"},
      {"Content-Length: -2\r\n\r\n{}", "!No Content-Length header"},
      {"Content-Length: 99999999999999999999999\r\n\r\n{}", "!No Content-Length header"},
      {"Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"", "!No Content-Length header"},
  };
  for (const auto& c : cases) {
    auto r = read_one(c.bytes);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.bytes;
    } else {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error();
      EXPECT_EQ(r->dump(), c.want);
    }
  }
}

TEST(Framing, ShortBodyAndBadJsonFail) {
  // Ten bytes are promised and two come. The next case has its full three bytes, so it fails in
  // the parser instead.
  EXPECT_FALSE(read_one("Content-Length: 10\r\n\r\n{}"));
  auto bad = read_one("Content-Length: 3\r\n\r\n{x}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("[json.exception.parse_error")) << bad.error();
}

TEST(Framing, ABodyNestedPastTheBoundIsAnError) {
  // The brackets balance and the length is right, so depth is the only ground for refusal.
  const std::string body = std::string(100000, '[') + std::string(100000, ']');
  auto r = read_one("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested deeper than 512 levels"), std::string::npos) << r.error();
}

TEST(Framing, InvalidUtf8IsReplaced) {
  // The length counts the raw bytes, with \xff as one; its replacement, U+FFFD, takes three and
  // appears only after the body is cut out.
  auto r = read_one("Content-Length: 9\r\n\r\n{\"a\":\"\xff\"}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["a"], "\xEF\xBF\xBD");
}

TEST(Framing, MessagesInOneStreamAndAcrossReads) {
  std::string all = frame(R"({"id":1})") + frame(R"({"id":2})");
  std::size_t at = 0;
  FramedReader r([&](std::string& buf, std::string&) {
    if (at >= all.size()) return false;
    // Each frame is 29 bytes, 21 of header and 8 of body, so the tenth read brings the last two
    // bytes of the first message and the first byte of the second. The reader must keep that byte
    // for the next call.
    buf += all.substr(at, 3);  // three bytes at a time
    at += 3;
    return true;
  });
  EXPECT_EQ((*r.read_message())["id"], 1);
  EXPECT_EQ((*r.read_message())["id"], 2);
  // An end of input between messages gives the same error as a missing header.
  EXPECT_EQ(r.read_message().error(), "No Content-Length header");
}

TEST(Framing, WrittenBodies) {
  auto n = notification_body("initialized", json::object());
  EXPECT_EQ(n, R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  EXPECT_EQ(n.size(), 52u);
  EXPECT_EQ(frame(n), "Content-Length: 52\r\n\r\n" + n);
  // Keys are written in sorted order, whatever order they were given in, so a comes before b.
  EXPECT_EQ(request_body(3, "x", json{{"b", 1}, {"a", 2}}),
            R"({"id":3,"jsonrpc":"2.0","method":"x","params":{"a":2,"b":1}})");
}

TEST(Framing, DocumentUris) {
  EXPECT_EQ(file_uri("/w/src/main.ts"), "file:///w/src/main.ts");
  EXPECT_EQ(file_uri("/w/a b/#1.py"), "file:///w/a%20b/%231.py");
  // Escaping works on UTF-8 bytes, so é becomes two escapes.
  EXPECT_EQ(file_uri("/w/é.py"), "file:///w/%C3%A9.py");
  for (std::string p : {"/w/a b/#1.py", "/w/100%.py", "/w/é?.py", "/plain/path.rs"})
    EXPECT_EQ(uri_path(file_uri(p)), p);
  EXPECT_EQ(uri_path("file:///C:/w/a.ts"), "/C:/w/a.ts");
  // An incomplete escape is kept as it stands.
  EXPECT_EQ(uri_path("file:///w/a%2"), "/w/a%2");
}

TEST(Framing, DiagnosticsOfANotification) {
  json params = json::parse(R"({"uri":"file:///w/a%20b.ts","diagnostics":[
    {"severity":1,"message":"e","code":7,"range":{"start":{"line":0,"character":0},"end":{"line":2,"character":5}}},
    {"severity":3,"message":"info dropped"},
    {"severity":4,"message":"hint dropped"},
    {"message":"no severity","code":1.5},
    {"severity":0,"message":"zero","code":"TS2304"},
    {"severity":2,"message":7,"code":-12,"range":{"start":{"line":-1,"character":"x"}}}
  ]})");
  // Six entries go in and four come out: severities 3 and 4 are dropped. A missing severity reads
  // as an error, while 0 is kept as a hint.
  auto d = read_diagnostics(params);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].file, "/w/a b.ts");
  EXPECT_EQ(d[0].severity, "error");
  EXPECT_EQ(d[0].code, "7");
  EXPECT_EQ((std::array{d[0].start_line, d[0].start_column, d[0].end_line, d[0].end_column}),
            (std::array<std::uint32_t, 4>{1, 1, 3, 6}));
  EXPECT_EQ(d[1].severity, "error");
  // A code may be a string or an integer; 1.5 is neither.
  EXPECT_EQ(d[1].code, std::nullopt);
  EXPECT_EQ(d[2].severity, "hint");
  EXPECT_EQ(d[2].code, "TS2304");
  EXPECT_EQ(d[3].severity, "warning");
  EXPECT_EQ(d[3].message, "");
  EXPECT_EQ(d[3].code, "-12");
  // A line of -1 falls back to the first line.
  EXPECT_EQ(d[3].start_line, 1u);
}

// The extension runs from the last dot of the last path part and keeps its case. A name that only
// starts with a dot has none, and a dot in a folder name does not count.
TEST(Framing, FileExtensions) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  } cases[] = {{"src/main.ts", ".ts"},  {"a/b.test.tsx", ".tsx"}, {"src/Main.TS", ".TS"},
               {".ts", std::nullopt},   {"a/..", std::nullopt},   {"archive.tar.ts", ".ts"},
               {"noext", std::nullopt}, {"C:\\w\\a.rs", ".rs"},   {"dir.d/file", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.ext) << c.path;
}

}  // namespace
}  // namespace varnel::lsp
