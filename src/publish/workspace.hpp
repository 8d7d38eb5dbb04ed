// A co-build brief's workspace: its folder layout, the merchant's material and the
// website scaffold fetched and unpacked into it, the commerce hooks for a website,
// README.md and BRIEF.json. Every file the preparation writes lies below the workspace:
// no link there is followed and no archive entry leaves its destination. Calls are
// independent; a failed preparation keeps what it wrote.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::companion {
struct TmClientCtx;
}

namespace varnel::publish {

// What one archive may unpack to: a pack past either cap is refused before anything is
// written. A managed value replaces the defaults.
struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  std::size_t max_entries = 20'000;
};

std::string cobuild_slug(std::string_view text);
Status extract_zip_bytes(std::string_view bytes, const std::filesystem::path& dest, const ExtractLimits& limits = {});
// The same into the open folder `dest`.
Status extract_zip_into(std::string_view bytes, int dest, const ExtractLimits& limits = {});

struct CobuildPrepareOptions {
  std::optional<bool> download_pack, download_scaffold, download_individual;
};
VARNEL_RECORD(CobuildPrepareOptions, field("download_pack", &T::download_pack),
              field("download_scaffold", &T::download_scaffold), field("download_individual", &T::download_individual))

struct CobuildWorkspace {
  std::string workspace_path, materials_dir, deliver_dir, template_dir;
  std::vector<std::string> steps;
};
VARNEL_RECORD(CobuildWorkspace, field("workspace_path", &T::workspace_path), field("materials_dir", &T::materials_dir),
              field("deliver_dir", &T::deliver_dir), field("template_dir", &T::template_dir), field("steps", &T::steps))

struct PrepareArgs {
  std::string brief_id, project_id;
  std::string brand_name = "brand", brief_title = "brief", goal, deliverable_key = "core_identity:logo";
  bool download_pack = true, download_scaffold = true, download_individual = true;
  std::optional<std::string> parent_dir;
};

// The brief of a market reply: its `brief` member when it has one, else the whole reply.
json brief_of_reply(const json& reply);
std::string workspace_folder_name(const PrepareArgs& args);
// The documents folder of user-dirs.dirs, else HOME, else "."; then Varnel/cobuild.
std::filesystem::path cobuild_default_root();
Status write_cobuild_readme(const std::filesystem::path& path, std::string_view brand, std::string_view title,
                            std::string_view goal, std::string_view key);
std::string brief_json_text(const PrepareArgs& args);
// The number of files written into the open folder `materials`.
std::size_t save_merchant_downloads(companion::TmClientCtx& ctx, const json& brief, int materials);
// The extension of an image address: after the last dot of its last segment, else "jpg".
std::string image_extension(std::string_view url);

Result<CobuildWorkspace> prepare_cobuild_workspace(companion::TmClientCtx& ctx, const PrepareArgs& args,
                                                   const ExtractLimits& limits);

}  // namespace varnel::publish
