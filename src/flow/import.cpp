/*
 * Parses, normalises and validates the shared text before it looks at the flows folder, so a bad
 * document leaves no file behind. The tool set is fetched once and serves both the check and the
 * write.
 */
#include "flow/import.hpp"

#include <filesystem>

#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/sop_home.hpp"

namespace varnel::flow {

std::string imported_conflict_id(std::string_view flow_id, std::string_view post_id) {
  std::string out = sanitize_ident(flow_id) + "_";
  std::size_t pos = 0;
  // Counts decoded characters, not bytes: flow id demo with post id "ab-é9" gives demo_ab__9. The
  // same pair gives the same id on each import.
  for (int n = 0; n < 20 && pos < post_id.size(); ++n) {
    char32_t c = utf8::decode(post_id, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<std::string> save_imported_mossel_flow(std::string_view text, std::string_view post_id,
                                              const KnownTools& tools) {
  VR_TRY(f, parse_flow_json(text));
  normalize_flow(f);
  const auto known = tools();
  auto problems = validate_flow(f, known);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& m : problems) joined += (joined.empty() ? "" : "\n") + m;
    return fail(joined);
  }
  VR_TRY(dir, sop_flows_dir());
  auto target = dir / (sanitize_ident(f.id) + ".vrflow.json");
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    auto local = load_flow(path_text(target));
    // Compares the JSON forms, so layout differences in the file do not count. A local file that
    // fails to load counts as different and sends the import to the conflict id.
    if (local && flow_to_json(*local) == flow_to_json(f)) return path_text(target);
    f.id = imported_conflict_id(f.id, post_id);
  }
  VR_TRY(written, write_flow_file(f, known));
  return path_text(written);
}

}  // namespace varnel::flow
