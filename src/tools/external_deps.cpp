#include "tools/external_deps.hpp"

#include <array>
#include <filesystem>

#include "core/utf8.hpp"
#include "platform/process.hpp"

namespace varnel::tools {

std::optional<std::string> locate_program(const std::string& name) {
  platform::RunOptions o;
  o.time_limit = std::chrono::seconds(10);
  o.stdout_cap = 64 * 1024;
  auto r = platform::run_process(platform::Command::program({"which", "--", name}), o);
  if (!r || !r->success()) return std::nullopt;
  std::string out = utf8::lossy(r->stdout_text);
  std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = utf8::trim(first);
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

std::optional<std::string> find_soffice() {
  constexpr std::array<const char*, 5> candidates = {"soffice", "libreoffice", "/usr/bin/soffice",
                                                     "/usr/bin/libreoffice", "/snap/bin/libreoffice"};
  for (const char* c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return std::string(c);
    if (std::string_view(c).find('/') == std::string_view::npos && locate_program(c)) return std::string(c);
  }
  return std::nullopt;
}

json check_external_deps() {
  struct Row {
    const char* id;
    const char* label;
    const char* used_for;
    std::vector<std::string> probes;
    const char* install;
  };
  const std::array<Row, 4> rows = {{
      {"ffmpeg", "FFmpeg", "media_convert, video_extract_frame, video_to_gif, audio_extract, audio_clip", {"ffmpeg"},
       "sudo apt install ffmpeg"},
      {"qpdf", "qpdf", "PDF merge / split / encrypt / decrypt", {"qpdf"}, "sudo apt install qpdf"},
      {"libreoffice", "LibreOffice", "Office document conversion and automation", {}, "sudo apt install libreoffice"},
      {"whisper", "Whisper", "Audio transcription", {"whisper-cli", "whisper-cpp", "whisper"},
       "pip install -U openai-whisper"},
  }};
  json deps = json::array();
  for (const auto& row : rows) {
    std::optional<std::string> path;
    if (std::string_view(row.id) == "libreoffice") path = find_soffice();
    for (const auto& p : row.probes) {
      if ((path = locate_program(p))) break;
    }
    json o = json::object();
    o["id"] = row.id;
    o["label"] = row.label;
    o["used_for"] = row.used_for;
    o["installed"] = path.has_value();
    o["path"] = path ? json(*path) : json(nullptr);
    o["install_command"] = row.install;
    deps.push_back(std::move(o));
  }
  return json{{"deps", std::move(deps)}};
}

}  // namespace varnel::tools
