// The control tools for SOP flows and learning references: save a new SOP draft (only
// when the user asked for one), patch an existing SOP in place, push references to the
// learning trail. Each answers its call once; rejections do not stop the queue.
#include "context/intent.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/path_policy.hpp"
#include "store/db_state.hpp"
#include "store/learning_journal.hpp"
#include "tools/control_args.hpp"

namespace varnel::dispatch {
namespace {

using protocol::read_arg_record;

constexpr std::string_view kHandoff = "[SOP_HANDOFF]";

bool carries_handoff(const ToolExecContext& ctx) {
  return ctx.goal.find(kHandoff) != std::string::npos || ctx.followup_text.find(kHandoff) != std::string::npos;
}

bool sop_requested(const ToolExecContext& ctx, const protocol::ToolTable& tools) {
  if (carries_handoff(ctx)) return false;
  return context::wants_new_sop_flow(ctx.goal, tools) || context::wants_new_sop_flow(ctx.followup_text, tools);
}

// The SOP files the mission's hand-offs name (the goal's, then a later follow-up's).
std::vector<std::string> handed_off_sops(const ToolExecContext& ctx) {
  std::vector<std::string> out;
  for (const std::string* text : {&ctx.goal, &ctx.followup_text})
    if (text->find(kHandoff) != std::string::npos)
      if (auto p = context::sop_definition_path(*text)) out.push_back(std::move(*p));
  return out;
}

// A saved SOP is rewritten only by the repair mission it was handed to, and only that
// file: any other mission could plant a step the user's next run would carry out.
std::optional<std::string> sop_update_refusal(const ToolExecContext& ctx, const json& args) {
  auto named = handed_off_sops(ctx);
  if (!carries_handoff(ctx) || named.empty())
    return "REJECTED: update_sop_flow is for SOP handoff only. Only call it when the goal carries [SOP_HANDOFF], on "
           "the "
           "SOP definition file it names. To save a new reusable SOP the user asked for, call present_flow. Do not "
           "rewrite other SOPs.";
  const std::string path(utf8::trim(text_of(read_arg_record<tools::UpdateSopFlowArgs>(args).path)));
  if (!path.empty()) {
    const auto real = platform::real_path(path);
    for (const auto& n : named)
      if (platform::real_path(n) == real) return std::nullopt;
  }
  return "REJECTED: update_sop_flow may only patch the SOP definition file this handoff names: " + named.front() +
         ". Call it with that path. Do not rewrite other SOPs.";
}

std::string present_flow(Round& r, const DeferredCall& c) {
  if (!sop_requested(r.ctx, *r.table)) {
    r.system("🚫 Blocked unsolicited SOP draft.");
    return "REJECTED: present_flow is opt-in. Only call it when the user asked to save a reusable SOP / vrflow / 流程. "
           "During SOP handoff, call update_sop_flow to patch the *existing* flow instead. Do not invent a new SOP.";
  }
  auto saved = r.services.present_flow(c.args, r.ctx.workspace);
  if (!saved)
    return "REJECTED: flow failed validation.\n" + saved.error() +
           "\nFix the VrFlow and call present_flow again. Do not execute the steps.";
  r.host.emit(platform::events::FlowDraft{r.ctx.task_id, *saved, std::nullopt});
  r.system("📋 SOP draft saved. Review it in the SOP panel — do not run it from tools.\n" + *saved);
  return "SOP draft saved at " + *saved +
         ". Tell the user to open the SOP panel, review inputs, and click Run. Do NOT execute these steps yourself.";
}

std::string update_sop_flow(Round& r, const DeferredCall& c) {
  if (auto refused = sop_update_refusal(r.ctx, c.args)) {
    r.system("🚫 Blocked SOP update outside its handoff.");
    return *refused;
  }
  auto path = r.services.update_sop_flow(c.args);
  if (!path)
    return "REJECTED: could not update SOP.\n" + path.error() +
           "\nKeep the same id and path; fix the VrFlow and call update_sop_flow again.";
  r.services.log_sop_patched(r.ctx.task_id, *path);
  r.host.emit(platform::events::FlowDraft{r.ctx.task_id, *path, true});
  r.system("🔧 Existing SOP updated in place.\n" + *path);
  return "Updated existing SOP at " + *path +
         ". Tell the user to review the canvas and click Run / Resume. Do not "
         "create a new SOP.";
}

std::string emit_references(Round& r, const DeferredCall& c) {
  std::size_t pushed = 0;
  const json* refs = read_arg_record<tools::EmitReferencesArgs>(c.args).references;
  if (refs && refs->is_array())
    for (const auto& e : *refs) {
      const auto card = read_arg_record<tools::ReferenceCardArgs>(e);
      std::string title(text_of(card.title));
      if (title.empty()) continue;
      std::string category(text_of(card.category));
      if (category.empty()) category = "extended_reading";
      std::string card_type(text_of(card.card_type));
      if (card_type.empty()) card_type = category;
      std::string summary(text_of(card.summary)), url(text_of(card.url));
      if (auto g = r.agent.db.lock())
        (void)store::add_journal_card(g->conn(), r.ctx.task_id, category, card_type, title, summary, url);
      r.host.emit(platform::events::LearningReference{r.ctx.task_id, category, card_type, title, summary, url});
      ++pushed;
    }
  auto n = std::to_string(pushed);
  log::line("[VR-Learning] 📖 Pushed " + n + " references to Learning Trail");
  return "Pushed " + n + " references to user's Learning Trail. Continue with your task.";
}

// A flow tool's answer is Ok, its refusals too: they tell the model what to do instead.
template <std::string (*Tool)(Round&, const DeferredCall&)>
Step flow_answer(Round& r, const DeferredCall& c) {
  r.answer(c.id, c.name, ToolOutcome::success(Tool(r, c)));
  return Step::Next;
}

}  // namespace

std::vector<RunnerBinding> flow_runners() {
  return {
      {"present_flow", OwnRunner{flow_answer<present_flow>}},
      {"update_sop_flow", OwnRunner{flow_answer<update_sop_flow>}},
      {"emit_references", OwnRunner{flow_answer<emit_references>}},
  };
}

}  // namespace varnel::dispatch
