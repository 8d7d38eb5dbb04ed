// The language-server wire: "Content-Length" framed JSON-RPC bodies, the reader that
// takes one framed message at a time off a byte source, document URIs and the reading
// of published diagnostics. A FramedReader belongs to the one thread that reads its
// server's output; everything else here is a pure function.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/rpc_peer.hpp"

namespace varnel::lsp {

struct LspDiagnostic {
  std::string file;      // decoded path of the document
  std::string severity;  // "error", "warning", "information", "hint"
  std::string message;
  std::optional<std::string> code;
  std::uint32_t start_line = 1, start_column = 1, end_line = 1, end_column = 1;  // 1-based
};

using platform::error_body;
using platform::notification_body;
using platform::request_body;
using platform::result_body;
// "Content-Length: {}\r\n\r\n" and the body.
std::string frame(std::string_view body);

// The value of a "Content-Length: " line: decimal, an optional leading '+'; anything
// else (empty, other characters, a sign, too large) is 0.
std::uint64_t parse_content_length(std::string_view rest);

// Reads framed messages from a byte source. `fill` appends what is available and
// returns false at the end of the stream or on a failure (its text in `error`).
class FramedReader {
 public:
  using Fill = std::function<bool(std::string& buf, std::string& error)>;
  explicit FramedReader(Fill fill) : fill_(std::move(fill)) {}
  // One message, or "No Content-Length header", the source's failure or the parser's.
  Result<json> read_message();

 private:
  bool more();  // false at the end of the stream
  std::optional<std::string> line();

  Fill fill_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::string error_;
};

// The framing a language server's peer reads and writes: FramedReader's messages, a
// body that is not JSON as one unreadable message.
platform::RpcFraming content_length_framing();

// "file://" and the path, percent-encoded; a path of plain characters keeps its bytes.
std::string file_uri(std::string_view path);
// The path of a "file://" uri, percent-decoded; other uris are returned decoded as given.
std::string uri_path(std::string_view uri);

// The diagnostics of a publishDiagnostics notification's params, in the server's order;
// severities 3 and above are dropped.
std::vector<LspDiagnostic> read_diagnostics(const json& params);

}  // namespace varnel::lsp
