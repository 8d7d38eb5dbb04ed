#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/fnv.hpp"
#include "platform/paths.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> text_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool leading_run(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (outer[i] != inner[i]) return false;
  return true;
}

// The real path of the longest existing prefix, with the rest appended lexically.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::string denied(std::string_view path, std::string_view ws) {
  return fmt::format("🛡️ Write denied: path '{}' is outside workspace '{}'. Use a relative path.", path, ws);
}

}  // namespace

bool is_inside_workspace(std::string_view path, std::string_view workspace) {
  if (!leading_run(text_components(fs::path(workspace)), text_components(fs::path(path)))) return false;
  return leading_run(text_components(real_path(fs::path(workspace))), text_components(real_path(fs::path(path))));
}

Result<std::string> resolve_tool_path(std::string_view path, const std::optional<std::string>& workspace,
                                      bool restrict_to_workspace) {
  fs::path p{std::string(path)};
  if (p.is_absolute()) {
    if (restrict_to_workspace && workspace && !is_inside_workspace(path, *workspace)) return fail(denied(path, *workspace));
    return std::string(path);
  }
  if (!workspace) return std::string(path);
  std::string joined = (fs::path(*workspace) / p).string();
  if (restrict_to_workspace && !is_inside_workspace(joined, *workspace)) return fail(denied(path, *workspace));
  return joined;
}

std::string tool_folder_arg(const std::optional<std::string>& given, const std::optional<std::string>& workspace) {
  if (!given) return workspace ? *workspace : std::string(".");
  if (!workspace || fs::path(*given).is_absolute()) return *given;
  return (fs::path(*workspace) / *given).string();
}

std::string spill_large_tool_output(std::string output) {
  if (output.size() <= kSpillThreshold) return output;
  fs::path dir = platform::data_dir() / "tool_outputs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / (fnv1a_hex(output) + ".txt");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
  }
  std::size_t end = kSpillThreshold;
  while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) ++end;
  std::string_view head(output.data(), end);
  if (auto lf = head.rfind('\n'); lf != std::string_view::npos) head = head.substr(0, lf);
  return fmt::format(
      "{}\n\n[Full output ({} chars) saved to: {}\nUse read_file with start_line/end_line to view specific sections.]",
      head, output.size(), file.string());
}

}  // namespace varnel::tools
