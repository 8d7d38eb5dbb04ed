// The deliverable scan of a co-build workspace: its files ranked as candidates for the
// brief's deliverable key, and for a website the site packed into
// website-submission.zip and offered first. Reads the file system only (the website
// bundle also runs the hook pass and writes its archive); keeps no state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::publish {

struct DeliverableCandidate {
  std::string path;
  std::string file_name;
  std::string reason;
  std::string suggested_field;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> value;
  std::uint32_t score = 0;  // orders the list only; never sent
};
VARNEL_RECORD(DeliverableCandidate, field("path", &T::path), field("file_name", &T::file_name),
              field("reason", &T::reason), field("suggested_field", &T::suggested_field),
              field("size_bytes", &T::size_bytes), field("value", &T::value).omit_when_absent())

struct ScanArgs {
  std::string workspace_path;
  std::optional<std::string> deliverable_key, brief_title, category, asset_type, deliverable_category;
};

bool is_website_deliverable(std::string_view key);
bool is_skipped_scan_folder(std::string_view name);
bool is_excluded_bundle_file(std::string_view name);
std::string effective_deliverable_key(const ScanArgs& args);
std::uint32_t deliverable_score(const std::filesystem::path& path, const std::filesystem::path& workspace,
                                std::string_view key, bool in_deliver);
void scan_deliverable_dir(const std::filesystem::path& folder, const std::filesystem::path& workspace,
                          std::string_view key, std::uint8_t depth, bool in_deliver,
                          std::vector<DeliverableCandidate>& out);
// Best first by score, then size; one per path; at most 20.
std::vector<DeliverableCandidate> rank_candidates(std::vector<DeliverableCandidate> all);
void build_website_bundle(const std::filesystem::path& workspace, std::string_view api_base,
                          std::vector<DeliverableCandidate>& out);
Result<std::vector<DeliverableCandidate>> scan_deliverables(const ScanArgs& args, std::string_view api_base);

}  // namespace varnel::publish
