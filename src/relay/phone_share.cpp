/*
 * Turns a photo frame from the phone into a Mossel post. share_photo decodes and measures the
 * picture, writes it to a new temporary folder, uploads it, and posts the returned URL either
 * directly or inside a composed HTML page. The order matters: the page needs the uploaded URL, and
 * the post is made last, so a failure in an earlier step leaves no post, though the picture may
 * already be uploaded. The first failure ends the run, and mossel_share wraps its text in an error
 * frame.
 */
#include "relay/phone_share.hpp"

#include <filesystem>

#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "platform/temp_dir.hpp"
#include "publish/compose.hpp"
#include "publish/files.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/phone_replies.hpp"
#include "store/db_state.hpp"

namespace varnel::relay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShare = "mossel_share";

bool ends_with_picture_ext(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view e : {".jpg", ".jpeg", ".png", ".webp"})
    if (lower.ends_with(e)) return true;
  return false;
}

// Missing, non-string and empty values all give nothing, which lets post_media_url move on to its
// next candidate.
std::optional<std::string> share_nonempty_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Composes the page around the uploaded picture and writes it; the page file's path.
Result<std::string> compose_share_page(const RelayApp& app, const std::string& caption, const std::string& media_url) {
  // Checked first because the client is built from the dereferenced database.
  if (!app.db) return fail("DB Lock failed");
  auto client = llm::new_llm_client(*app.db, app.llm_settings);
  VR_TRY(html, publish::compose_page_html(client, caption, "", {media_url}));
  return publish::write_temp_html(html);
}

// Fails with the phone's text; succeeds once the post is made.
Status share_photo(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame) {
  const auto f = read_frame<SharePhotoFrame>(frame);
  const std::string caption(utf8::trim(f.caption));
  if (!f.image_base64) return fail("先放一张图");
  auto bytes = decode_share_image(*f.image_base64);
  if (!bytes) return fail("这张图发不出去");
  // The limit applies to the decoded bytes, not the longer base64 text: 8388608 bytes pass, one
  // more is refused.
  if (bytes->empty() || bytes->size() > kSharePhotoMaxBytes) return fail("这张图太大了");
  // The phone's name is reduced before it is joined to the folder. The result has no separator and
  // ends in a picture extension, so it cannot be ".." or point outside the folder.
  const std::string file_name = image_upload_file_name(f.filename.value_or("photo.jpg"));
  // A fresh private folder per share: no other user can swap the file before upload.
  auto dir = platform::make_private_temp_dir("varnel-mossel");
  if (!dir) return fail("这张图发不出去");
  const fs::path file = *dir / file_name;
  if (!publish::write_bytes(file, *bytes)) return fail("这张图发不出去");
  VR_TRY(upload, companion::upload_mossel_media(ctx, publish::path_text(file)));
  auto url = post_media_url(upload);
  if (!url) return fail("图片没传上去");
  // Price and mode change together: 5 gives "paid" with 5, while a missing, zero or negative price
  // gives "free" with no price at all.
  std::optional<double> price;
  std::string take_mode = "free";
  if (f.price && *f.price > 0) {
    price = f.price;
    take_mode = "paid";
  }
  // A blank caption is passed on as absent rather than as an empty string.
  std::optional<std::string> post_caption;
  if (!caption.empty()) post_caption = caption;
  Result<json> posted;
  // A direct post lists the picture's URL and no file; a composed one hands over only the page
  // file, since the picture's URL went into composing it.
  if (!f.use_ai) {
    posted = companion::create_mossel_post(ctx, price, {*url}, {}, post_caption, take_mode);
  } else {
    VR_TRY(page, compose_share_page(app, caption, *url));
    posted = companion::create_mossel_post(ctx, price, {}, {page}, post_caption, take_mode);
  }
  if (!posted) return fail(posted.error());
  return {};
}

}  // namespace

// Characters are tested byte by byte, so every byte of a non-ASCII character is dropped.
// "C:\pics\my cat.PNG" becomes "mycat.PNG", "图.heic" becomes ".heic.jpg", and a name ending in a
// slash becomes "photo.jpg".
std::string image_upload_file_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string kept;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (ok) kept += c;
  }
  if (kept.empty()) return "photo.jpg";
  if (ends_with_picture_ext(kept)) return kept;
  return kept + ".jpg";
}

std::optional<std::string> post_media_url(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // Candidates are tried in a fixed order: the top-level keys, then "url" inside "file" or
  // "attachment", then the first entry of "media_urls". Later entries of that array are not tried.
  for (std::string_view key : {"url", "preview_url", "media_url"})
    if (auto v = share_nonempty_string(reply, key)) return v;
  for (std::string_view outer : {"file", "attachment"})
    if (auto it = reply.find(outer); it != reply.end() && it->is_object())
      if (auto v = share_nonempty_string(*it, "url")) return v;
  if (auto it = reply.find("media_urls"); it != reply.end() && it->is_array() && !it->empty()) {
    const auto& first = (*it)[0];
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) return first.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> decode_share_image(std::string_view text) {
  // The base64 alphabet has no comma, so cutting after the last one serves both forms:
  // "data:image/png;base64,QUJD" leaves "QUJD", and plain text stays whole.
  auto comma = text.rfind(',');
  if (comma != std::string_view::npos) text = text.substr(comma + 1);
  text = utf8::trim(text);
  if (auto padded = base64_decode(text)) return std::move(*padded);
  // Padding is added only where it could help. Text that already has "=" failed for another
  // reason, and a remainder of 1 leaves a lone character of 6 bits, too few for a byte. "QUI" has
  // remainder 3, becomes "QUI=" and decodes to "AB".
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string with_pad(text);
  while (with_pad.size() % 4 != 0) with_pad += '=';
  if (auto bare = base64_decode(with_pad)) return std::move(*bare);
  return std::nullopt;
}

json mossel_share(const RelayApp& app, companion::TmClientCtx& ctx, const json& frame) {
  auto done = share_photo(app, ctx, frame);
  // The failure passes through phone_error_text here, so a long text from the upload or the model
  // becomes the share's fixed sentence.
  if (!done) return mossel_error_frame(kShare, done.error());
  return frame_json(MosselShareFrame{});
}

}  // namespace varnel::relay
