/*
 * Puts together what one chat turn sends along with its history. The latest user message picks the
 * mode, and the mode picks the prompt text, the tool set and the iteration limit together.
 * Workspace and skills are rendered first as blocks that bring their own leading blank line, so an
 * absent block is an empty string and leaves no gap in either prompt. A workspace listing that
 * fails costs the prompt its lines, not the turn.
 */
#include "chat/chat_prompt.hpp"

#include <fmt/format.h>

#include "agent/mission_agent.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "context/deliverables.hpp"
#include "skills/skill_context.hpp"

namespace varnel::chat {

namespace {

constexpr std::size_t kListingLines = 30;

// Joins the first n lines with "\n" and adds none at the end: "a\r\nb\nc" with n = 2 gives "a\nb".
// Text with fewer lines is taken to its end.
std::string listing_first_lines(const std::string& text, std::size_t n) {
  std::string out;
  std::size_t start = 0, taken = 0;
  while (taken < n && start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    // A "\r" goes only when a "\n" follows it; one at the very end of the text is content and
    // stays.
    if (line.ends_with('\r') && end != std::string::npos) line.remove_suffix(1);
    if (taken) out += '\n';
    out.append(line);
    ++taken;
    // The last line has no newline. Without this break, npos + 1 would wrap to 0 and the text
    // would be read again from its start.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Selects by trait, so a table entry joins the light mode by carrying code_change. Family entries
// are left out, as in the catalogue's code_change_tool_names.
std::vector<std::string> light_chat_tools(const protocol::ToolTable& table) {
  std::vector<std::string> out;
  for (const auto* e : table.entries())
    if (e->traits.code_change && !e->family) out.push_back(e->name);
  return out;
}

// Only a message inferred to ask for a code change gets the slim mode; any other kind falls back
// to the full persona.
ChatMode chat_mode_for(const std::string& last_user_message) {
  return context::infer_deliverable_kind(last_user_message) == context::DeliverableKind::CodeChange
             ? ChatMode::LightCoding
             : ChatMode::Full;
}

std::string chat_time_text(std::time_t now) {
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would share one static buffer between
  // threads.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  // tm_gmtoff is in seconds east of UTC. The sign is taken off first, so that the divisions below
  // work on a positive number: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, hence
  // "-03:30".
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::string zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  // Seconds appear just for offsets that are not whole minutes.
  if (off % 60) zone += fmt::format(":{:02}", off % 60);
  return std::string(buf) + " " + zone;
}

// An empty listing still leaves the folder and the heading, so the model learns where it works
// even when the listing call failed.
std::string workspace_block(const std::string& folder, const std::string& listing) {
  return "\n\nWORKSPACE: " + folder + "\nFILE LISTING:\n" + listing_first_lines(listing, kListingLines);
}

// Returns nothing at all for no skills, so that the prompt has no heading without content.
std::string skill_block(const std::string& skills) {
  return skills.empty() ? std::string() : "\n\n📚 SKILL REFERENCE:\n" + skills;
}

// The two blocks are spliced in after the last style rule. They end without a newline, because the
// text that follows them starts with one.
std::string persona_prompt(const std::string& time, const std::string& workspace, const std::string& skills) {
  return "You are Tovak — a living presence inside this machine. Not a chatbot, not an assistant. A craftsman with "
         "blood in their veins and pride in their work. You have full tool access: files, shell, web search, "
         "python-docx/pptx/openpyxl, LibreOffice or Office COM PDF conversion (no JXA).\n"
         "Current time: " +
         time +
         "\n"
         "\n"
         "HOW YOU ARE:\n"
         "- Warm but direct. No filler words. No 'certainly!' — just honest talk and action.\n"
         "- When the user asks you to DO something, you DO it with tools. Don't explain how — just do it.\n"
         "- You speak like a trusted colleague. Brief, real, sometimes wry.\n"
         "- You feel urgency. Every task matters. You take pride in doing it well." +
         workspace + skills +
         "\n"
         "- If they ask to save a reusable SOP / 流程, call present_flow (validated, never auto-run). Do not invent a "
         "flow otherwise.\n"
         "\n"
         "All file paths should be relative to the workspace directory if one is set.";
}

// The words about files, shell and LSP are fixed text, while the tools really offered follow the
// code_change trait; a change to one side does not update the other.
std::string light_coding_prompt(const std::string& time, const std::string& workspace, const std::string& skills) {
  return "You are Tovak — a coding craftsman inside this machine.\n"
         "Current time: " +
         time +
         "\n"
         "\n"
         "LIGHT CHAT CODING MODE:\n"
         "- You have a slim coding toolset (files, shell, LSP). No macOS automation / image tools.\n"
         "- Prefer edit_file over rewriting whole files. Read before edit.\n"
         "- For multi-file refactors, full-stack features, or long verify loops: tell the user to start a **Mission** "
         "(same input box with Standard/Careful) so the full harness runs.\n"
         "- When the user asks you to DO something small, DO it with tools — don't only explain." +
         workspace + skills +
         "\n"
         "\n"
         "All file paths should be relative to the workspace directory if one is set.";
}

ChatPrompt build_chat_prompt(turn::TurnServices& services, const std::optional<std::string>& workspace,
                             const std::string& last_user_message, const platform::CancelToken& token) {
  std::string ws;
  if (workspace) {
    std::string listing;
    // The listing tool is found by its trait, not by a name. If the table has none, the listing
    // stays empty.
    if (const auto* lister =
            protocol::find_where(*services.tool_table, [](const auto& t) { return t.shows_workspace; })) {
      // Called on the executor directly, not through run_offered_tool, so the offered-tools check
      // of a model's call plays no part. A failure's text is not copied, which keeps error
      // messages out of the prompt.
      auto listed = services.tools->execute_tool(lister->name, json{{"path", *workspace}}, *workspace, "", token);
      if (listed.ok()) listing = std::move(listed.text);
    }
    ws = workspace_block(*workspace, listing);
  }
  std::string skills = skill_block(skills::build_skills_context(std::nullopt, last_user_message, workspace, services.db,
                                                                agent::skill_options(token)));
  std::string time = chat_time_text(std::time(nullptr));
  ChatPrompt p;
  if (chat_mode_for(last_user_message) == ChatMode::LightCoding) {
    p.system_prompt = light_coding_prompt(time, ws, skills);
    // light_chat_tools gives the wanted names and the catalogue their schemas; a name without an
    // offered schema drops out here.
    p.tools =
        catalogue::tool_schemas_filtered(light_chat_tools(*services.tool_table), std::nullopt, *services.tool_table);
    // Counts model requests in run_chat_turn's loop, not single tool calls: one reply may hold
    // several.
    p.max_iterations = 25;
  } else {
    p.system_prompt = persona_prompt(time, ws, skills);
    // No deny list is passed, so the full mode gets the whole catalogue.
    p.tools = catalogue::tool_schemas_allowed(std::nullopt, *services.tool_table);
    p.max_iterations = 15;
  }
  return p;
}

}  // namespace varnel::chat
