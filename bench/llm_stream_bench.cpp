// Server-sent-event reading and tool-call assembly on a large recorded stream, and the
// time from a chunk's arrival to its `agent-token` event.
#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "llm/stream_reader.hpp"
#include "platform/events.hpp"

namespace {

using varnel::json;
using varnel::ojson;

// One server-sent event: a data line closed by a blank line. dump() escapes a newline inside t, so
// the JSON stays on its single line.
std::string text_chunk(const std::string& t) {
  return "data: " +
         json({{"id", "chatcmpl-1"},
               {"object", "chat.completion.chunk"},
               {"model", "m"},
               {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", nullptr}}})}})
             .dump() +
         "\n\n";
}

// A later piece of a tool call carries only the call's index and more argument text. With no id or
// name in it, the index alone says which call it extends.
std::string tool_chunk(int index, const std::string& args) {
  json d = {{"index", index}, {"function", {{"arguments", args}}}};
  return "data: " +
         json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({d})}}}}})}}).dump() +
         "\n\n";
}

// About 8 MB: text pieces, then three tool calls whose arguments come in many pieces.
const std::string& recorded_stream() {
  // Built on the first call and shared by both piece sizes, so its cost stays out of the timed
  // loops.
  static const std::string s = [] {
    std::string out;
    // Every seventh piece is Chinese text, which dump() leaves as raw UTF-8, so a cut between
    // network pieces can fall inside a character as well as inside an event.
    for (int i = 0; i < 40000; ++i) out += text_chunk(i % 7 ? "token " : "词元 ");
    for (int c = 0; c < 3; ++c) {
      // The opening piece of a call brings its id and name with empty arguments, so it has to come
      // before the pieces made by tool_chunk.
      json first = {{"index", c},
                    {"id", "call_" + std::to_string(c)},
                    {"type", "function"},
                    {"function", {{"name", "write_file"}, {"arguments", ""}}}};
      out +=
          "data: " +
          json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({first})}}}}})}}).dump() +
          "\n\n";
      for (int i = 0; i < 5000; ++i) out += tool_chunk(c, "\\\"line " + std::to_string(i) + "\\\\n");
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

void BM_SseReaderAndToolCalls(benchmark::State& state) {
  const std::string& s = recorded_stream();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::size_t tokens = 0;
    // A new parser for each pass, because finish() closes the reply that the pieces built up.
    varnel::llm::SseReplyParser p([&](std::string_view) { ++tokens; });
    // substr shortens the last piece to what is left, so the stream's size need not be a multiple
    // of the piece.
    for (std::size_t off = 0; off < s.size(); off += piece) p.feed(std::string_view(s).substr(off, piece));
    varnel::protocol::LlmReply reply = p.finish();
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_SseReaderAndToolCalls)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

// One network piece holding one text event, through the parser to an event listener.
void BM_ChunkToAgentTokenEvent(benchmark::State& state) {
  varnel::platform::EventBus bus;
  std::size_t seen = 0;
  auto sub = bus.subscribe(
      [&](const std::string&, const ojson& p) { seen += p["token"].get_ref<const std::string&>().size(); });
  // The bus lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete a local variable. The bus is declared first and therefore outlives
  // its users.
  varnel::llm::TokenEvents events(std::shared_ptr<varnel::platform::EventBus>(&bus, [](auto*) {}), "task-1",
                                  std::string("run-1-1"));
  varnel::llm::SseReplyParser p([&](std::string_view t) { events.piece(t); });
  const std::string chunk = text_chunk("hello");
  // The chunk is a whole event with its closing blank line, so one parser can take it again and
  // again with nothing left over between iterations.
  for (auto _ : state) p.feed(chunk);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_ChunkToAgentTokenEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
