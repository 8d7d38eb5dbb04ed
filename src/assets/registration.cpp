/*
 * Writes asset library rows for files that other features hand over, and makes the folder for
 * purchased files. The calls that write or delete rows take the AssetState lock before they touch
 * its connection. Registrations and the user's import go by the canonical path and read the row
 * back under the same lock, while Mossel imports return a status alone. The folder calls use no
 * database and build on the home folder.
 */
#include "assets/registration.hpp"

#include <filesystem>

#include "assets/library.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "store/transaction.hpp"

namespace varnel::assets {

namespace fs = std::filesystem;

namespace {

// The two registrations that store a canonical path, force the upsert and read back.
Result<AssetRecord> register_canonical(const AssetState& assets, std::string_view origin, const std::string& path,
                                       bool undelete, std::string_view not_found) {
  // The guard lives until the function returns, so no other holder of the lock can change the row
  // between the upsert and the read.
  VR_TRY(g, assets.lock(kPoisonedLock));
  const std::string p = canonical_path_text(path);
  UpsertFields f;
  f.force = true;
  f.undelete = undelete;
  VR_TRY(recorded, upsert_asset(g.conn(), origin, p, f));
  if (!recorded) return fail(std::string(not_found));
  return read_asset_by_path(g.conn(), p);
}

UpsertFields post_fields(const MosselFields& post) {
  UpsertFields f;
  f.mossel_post_id = post.post_id;
  f.mossel_author = post.author;
  f.mossel_price = post.price;
  f.mossel_currency = post.currency;
  return f;
}

std::optional<fs::path> home_folder() {
  fs::path h = platform::home_dir();
  // An empty path or a bare "." counts as no home, so callers fail instead of building on the
  // working directory.
  if (h.empty() || h == ".") return std::nullopt;
  return h;
}

}  // namespace

Result<AssetRecord> register_sop_asset(const AssetState& assets, const std::string& path, bool undelete) {
  return register_canonical(assets, "sop", path, undelete, "flow file not found");
}

Result<AssetRecord> register_runnable_asset(const AssetState& assets, const std::string& path) {
  return register_canonical(assets, "runnable", path, true, "run.json not found");
}

Status import_mossel_asset(const AssetState& assets, const std::string& path, const MosselFields& post) {
  return import_mossel_assets(assets, std::span(&path, 1), post);
}

Status import_mossel_assets(const AssetState& assets, std::span<const std::string> paths, const MosselFields& post) {
  // No paths means success without taking the lock or opening a transaction.
  if (paths.empty()) return {};
  VR_TRY(g, assets.lock(kPoisonedLock));
  const auto fields = post_fields(post);
  return store::in_transaction(g.conn(), [&](store::Connection& c) -> Status {
    // The first failed upsert leaves the lambda with its error, so later paths are not tried.
    for (const auto& path : paths) VR_CHECK(upsert_asset(c, "mossel", path, fields));
    return {};
  });
}

Result<AssetRecord> import_asset(const AssetState& assets, const std::string& path,
                                 const std::optional<std::string>& origin, const MosselFields& post) {
  VR_TRY(g, assets.lock(kPoisonedLock));
  const std::string p = canonical_path_text(path);
  VR_TRY(recorded, upsert_asset(g.conn(), origin.value_or("import"), p, post_fields(post)));
  if (!recorded) return fail("File not found or skipped");
  return read_asset_by_path(g.conn(), p);
}

Status delete_asset_rows_by_path(const AssetState& assets, const std::string& path) {
  VR_TRY(g, assets.lock(kPoisonedLock));
  // Both spellings are needed: Mossel imports store the path as passed, the other registrations
  // its canonical form.
  VR_CHECK(g->execute("DELETE FROM assets WHERE path = ?1 OR path = ?2", {path, canonical_path_text(path)}));
  return {};
}

std::string purchased_folder_name(std::string_view post_id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < post_id.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(post_id, pos);
    // Forces a step when the decoder has not moved; without it the loop would not end.
    if (pos == start) ++pos;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Only ASCII is kept, so the cast loses nothing: "ab/../7" becomes "ab____7".
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

Result<std::string> ensure_purchased_dir(std::string_view post_id) {
  const std::string name = purchased_folder_name(post_id);
  // An empty name would make the path below the shared Purchased folder itself.
  if (name.empty()) return fail("post_id is required");
  auto home = home_folder();
  if (!home) return fail("no home dir");
  fs::path dir = *home / "Varnel" / "Purchased" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec));
  return utf8::lossy(dir.native());
}

Result<std::string> get_home_dir() {
  auto home = home_folder();
  if (!home) return fail("Could not find home directory");
  return utf8::lossy(home->native());
}

}  // namespace varnel::assets
