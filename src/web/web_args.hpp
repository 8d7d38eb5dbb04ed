// The arguments of the web tools (their definitions are schemas/ beside this file): one
// record per tool, read with protocol::read_arg_record by the tool's run function and by
// every other stage that reads the call (the dispatch's learning references and its guard
// of a failed query).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/fields.hpp"
#include "protocol/arg_record.hpp"
#include "tools/args.hpp"

namespace varnel::web {

struct WebSearchArgs {
  std::optional<std::string> query, engine;
  bool deep = false;
};
VARNEL_RECORD(WebSearchArgs, field("query", &T::query), field("engine", &T::engine), field("deep", &T::deep))

struct ImageSearchArgs {
  std::optional<std::string> query;
  std::optional<std::uint64_t> count;
};
VARNEL_RECORD(ImageSearchArgs, field("query", &T::query), field("count", &T::count))

// read_url and browse_url: the page, and how much of its text comes back.
struct PageArgs {
  std::optional<std::string> url;
  std::optional<std::uint64_t> max_chars;
};
VARNEL_RECORD(PageArgs, field("url", &T::url), field("max_chars", &T::max_chars))

struct DownloadFileArgs {
  std::optional<std::string> url;
  std::optional<tools::ToolPath> save_path;
};
VARNEL_RECORD(DownloadFileArgs, field("url", &T::url), field("save_path", &T::save_path))

struct FetchApiArgs {
  std::optional<std::string> url, method, body;
};
VARNEL_RECORD(FetchApiArgs, field("url", &T::url), field("method", &T::method), field("body", &T::body))

struct NetworkRoutingArgs {
  std::optional<std::string> host;
};
VARNEL_RECORD(NetworkRoutingArgs, field("host", &T::host))

struct InspectDbTableArgs {
  std::optional<std::string> table_name;
  std::optional<std::uint64_t> limit;
};
VARNEL_RECORD(InspectDbTableArgs, field("table_name", &T::table_name), field("limit", &T::limit))

}  // namespace varnel::web
