// Uploads to the companion service: an asset ("/sync/asset", multipart with its file or
// a JSON object without one) and a task's deliverable ("/sync/deliverable", text or
// file). Each call builds its own client; nothing is stored locally.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "companion/config.hpp"
#include "core/fields.hpp"

namespace varnel::companion {

// The arguments of `tm_sync_asset`, in their decoding order.
struct AssetUpload {
  std::optional<std::string> assetId, brandId, projectId;
  std::string category, assetType, title;
  std::optional<std::string> description, previewUrl, liveUrl, sourceRef, deliverableKey, platformAssetType, renderType,
      filePath, status;
};
VARNEL_RECORD(AssetUpload, field("assetId", &T::assetId), field("brandId", &T::brandId),
              field("projectId", &T::projectId), field("category", &T::category), field("assetType", &T::assetType),
              field("title", &T::title), field("description", &T::description), field("previewUrl", &T::previewUrl),
              field("liveUrl", &T::liveUrl), field("sourceRef", &T::sourceRef),
              field("deliverableKey", &T::deliverableKey), field("platformAssetType", &T::platformAssetType),
              field("renderType", &T::renderType), field("filePath", &T::filePath), field("status", &T::status))

Result<std::string> upload_tm_asset(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                    const AssetUpload& a);
std::string_view deliverable_mime_type(std::string_view file_name);
Result<std::string> submit_text(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                const std::string& task_id, const std::string& content);
Result<std::string> submit_file(const store::DbState& db, const platform::ServiceEndpoints& endpoints,
                                const std::string& task_id, const std::string& file_path);

}  // namespace varnel::companion
