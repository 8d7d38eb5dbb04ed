// The manual synchronisation, asset synchronisation and deliverable commands.
#include "companion/commands.hpp"
#include "companion/sync.hpp"
#include "companion/upload.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db_state.hpp"

namespace varnel::companion {

namespace {

using ipc::Call;
using Str = std::string;


Result<ojson> text_reply(Result<std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ojson(std::move(*r));
}

}  // namespace

void register_sync_commands(ipc::Dispatcher& d) {
  d.async("tm_sync_now", [](Call& c) { return text_reply(sync_now(command_db(c), endpoints_of(c))); });
  d.async("tm_sync_asset", [](Call& c) {
    AssetUpload a;
    a.assetId = c.opt<Str>("assetId");
    a.brandId = c.opt<Str>("brandId");
    a.projectId = c.opt<Str>("projectId");
    a.category = c.arg<Str>("category");
    a.assetType = c.arg<Str>("assetType");
    a.title = c.arg<Str>("title");
    a.description = c.opt<Str>("description");
    a.previewUrl = c.opt<Str>("previewUrl");
    a.liveUrl = c.opt<Str>("liveUrl");
    a.sourceRef = c.opt<Str>("sourceRef");
    a.deliverableKey = c.opt<Str>("deliverableKey");
    a.platformAssetType = c.opt<Str>("platformAssetType");
    a.renderType = c.opt<Str>("renderType");
    a.filePath = c.opt<Str>("filePath");
    a.status = c.opt<Str>("status");
    return text_reply(upload_tm_asset(command_db(c), endpoints_of(c), a));
  });
  d.async("tm_submit_text", [](Call& c) {
    auto task_id = c.arg<Str>("taskId");
    auto content = c.arg<Str>("content");
    return text_reply(submit_text(command_db(c), endpoints_of(c), task_id, content));
  });
  d.async("tm_submit_file", [](Call& c) {
    auto task_id = c.arg<Str>("taskId");
    auto file_path = c.arg<Str>("filePath");
    return text_reply(submit_file(command_db(c), endpoints_of(c), task_id, file_path));
  });
}

}  // namespace varnel::companion
