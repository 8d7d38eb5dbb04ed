// A photo from the phone posted on Mossel, directly or inside a page the model composes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "relay/relay_app.hpp"

namespace varnel::companion {
struct TmClientCtx;
}

namespace varnel::relay {

inline constexpr std::size_t kSharePhotoMaxBytes = 8'388'608;

// The photo's file name: the last component's letters, digits, "-", "." and "_", with
// ".jpg" added unless it already ends in a picture extension; "photo.jpg" when empty.
std::string image_upload_file_name(std::string_view name);
// The first non-empty media URL of an upload reply.
std::optional<std::string> post_media_url(const json& reply);
// Plain base64 or a data URL; padding may be left out. Nothing when it is not base64.
std::optional<std::string> decode_share_image(std::string_view text);
// The reply frame: a MosselShareFrame or its error frame.
json mossel_share(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame);

}  // namespace varnel::relay
