// Run profiles: the ways to start a workspace's processes, kept in its `.varnel/run.json`,
// and the presets built from well-known project files when that file is missing. The
// file is replaced through a temporary file and a rename, so a reader never sees half of
// it. No lock: each write replaces the whole file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::assets {
class AssetState;
struct AssetRecord;
}  // namespace varnel::assets

namespace varnel::terminal {

struct RunProfile {
  std::string id, label, kind;
  std::string cmd;
  std::string cwd = ".";
  std::optional<std::string> open;
};
VARNEL_RECORD(RunProfile, field("id", &T::id), field("label", &T::label), field("kind", &T::kind),
              field("cmd", &T::cmd), field("cwd", &T::cwd), field("open", &T::open))

struct RunFile {
  std::uint32_t version = 1;
  std::vector<RunProfile> profiles;
};
VARNEL_RECORD(RunFile, field("version", &T::version), field("profiles", &T::profiles))

bool operator==(const RunProfile& a, const RunProfile& b);
bool operator==(const RunFile& a, const RunFile& b);

// Reads the file's text: unknown keys ignored, `cmd` "" and `cwd` "." when absent, a
// repeated or missing required key an error naming it with its line and column.
Result<RunFile> parse_run_file(std::string_view text);
// The same rules over an already parsed value (the IPC argument).
Result<RunFile> run_file_from_json(const json& j);
std::string run_file_text(const RunFile& file);

std::string run_file_path(const std::string& workspace);
std::vector<RunProfile> detect_presets(const std::string& workspace);
Result<RunFile> load_run_profiles(const std::string& workspace);
Status save_run_profiles(const std::string& workspace, const RunFile& file);
void register_run_file_asset(const assets::AssetState& assets, const std::string& workspace);
// `register_run_profile`: records `path` as a runnable asset; anything but a regular file
// is refused as not found.
Result<assets::AssetRecord> register_run_profile(const assets::AssetState& assets, const std::string& path);

}  // namespace varnel::terminal
