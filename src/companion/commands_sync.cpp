// The manual synchronisation, asset synchronisation and deliverable commands.
#include "companion/commands.hpp"
#include "companion/sync.hpp"
#include "companion/upload.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;

using TextParams = ipc::common::Two<"taskId", Str, "content", Str>;
using FileParams = ipc::common::Two<"taskId", Str, "filePath", Str>;

// Carries an error over to the other result type, which needs the explicit `unexpected`. A success
// becomes one JSON string and is not parsed: the text {"a":1} reaches the caller as a string, not
// as an object.
Result<ojson> text_reply(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ojson(std::move(*r));
}

}  // namespace

// These handlers only unpack parameters and pass them on; an empty task id or content is not
// refused here, so any such rule belongs in the functions called.
void register_sync_commands(ipc::Dispatcher& d) {
  d.async("tm_sync_now", [](Call& c) { return text_reply(sync_now(command_db(c), endpoints_of(c))); });
  d.async("tm_sync_asset", [](Call& c) {
    auto a = c.params<AssetUpload>();
    return text_reply(upload_tm_asset(command_db(c), endpoints_of(c), a));
  });
  d.async("tm_submit_text", [](Call& c) {
    auto [task_id, content] = c.params<TextParams>();
    return text_reply(submit_text(command_db(c), endpoints_of(c), task_id, content));
  });
  d.async("tm_submit_file", [](Call& c) {
    auto [task_id, file_path] = c.params<FileParams>();
    return text_reply(submit_file(command_db(c), endpoints_of(c), task_id, file_path));
  });
}

}  // namespace varnel::companion
