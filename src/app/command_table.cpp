/*
 * Holds the constant list of commands and compares it with what the dispatcher has registered.
 * Lookups go through a name index built from the list on first use; the index and the span handed
 * out both point into the same array. The check walks registrations against the index, then the
 * list against the dispatcher, and gathers the differences before reporting. It has to run after
 * the commands are registered, since an unmarked row without a registration counts as a fault.
 * Kinds are compared after dispatch_kind has reduced them to async or sync.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace varnel::app {
namespace {

// One letter each, so every row of the table reads on one line.
// NOLINTBEGIN(readability-identifier-naming)
constexpr CommandKind S = CommandKind::Sync;
// For the dispatcher this is a synchronous command like S: dispatch_kind maps both to the same
// kind, so the start-up check accepts either letter for a command registered as sync.
constexpr CommandKind D = CommandKind::Decoded;
constexpr CommandKind A = CommandKind::Async;
// Goes in a row's fourth place, which the CommandEntry constructor otherwise fills with false. It
// reverses what the start-up check expects: a marked command must not be registered, an unmarked
// one must be. Registering a marked command therefore means removing the mark in the same change.
constexpr bool L = true;  // answered by a later folder
// NOLINTEND(readability-identifier-naming)

// Every command the front end and its helpers may invoke, grouped by owning subsystem.
constexpr CommandEntry kCommands[] = {
    // 2: Application shell, start-up and IPC dispatch
    {"show_pipkin_pet", A, 2},
    // 3: LLM client
    {"add_api_key", S, 3},
    {"get_api_keys", S, 3},
    {"get_llm_config", S, 3},
    {"is_chat_model_ready", S, 3},
    {"set_task_preferred_key", S, 3},
    {"update_api_key_field", S, 3},
    {"delete_api_key", D, 3},
    {"save_llm_config", D, 3},
    {"update_key_token_usage", D, 3},
    {"detect_and_add_ollama", A, 3},
    {"test_api_key", A, 3},
    // 4: Missions and task tree
    {"add_agent", S, 4},
    {"add_task_step", S, 4},
    {"append_to_memory", S, 4},
    {"create_task", S, 4},
    {"delete_agent", S, 4},
    {"delete_task", S, 4},
    {"get_agents", S, 4},
    {"get_delegation_subtasks", S, 4},
    {"get_feature_flags", S, 4},
    {"get_governance_paths", S, 4},
    {"get_mcp_status", S, 4},
    {"get_permission_config", S, 4},
    {"get_project_config", S, 4},
    {"get_task_steps", S, 4},
    {"get_task_token_usage", S, 4},
    {"get_tasks", S, 4},
    {"respond_permission", S, 4},
    {"set_task_mode", S, 4},
    {"update_agent", S, 4},
    {"update_project_config", S, 4},
    {"update_task_step", S, 4},
    {"set_task_interaction_mode", D, 4},
    {"update_task_status", D, 4},
    {"add_task_node", A, 4},
    {"approve_mission_step", A, 4},
    {"cancel_mission", A, 4},
    {"delete_task_node", A, 4},
    {"design_specialist", A, 4},
    {"draft_content_with_agent", A, 4},
    {"get_decision_points", A, 4},
    {"get_task_nodes", A, 4},
    {"move_task_node", A, 4},
    {"prioritize_node", A, 4},
    {"resolve_decision", A, 4},
    {"resolve_node_choice", A, 4},
    {"resume_mission", A, 4},
    {"send_mission_message", A, 4},
    {"skip_node", A, 4},
    {"start_mission", A, 4},
    {"update_node_preference", A, 4},
    // 7: Built-in tool implementations
    {"check_external_deps", S, 7},
    {"create_plugin", A, 7},
    {"execute_jxa", A, 7},
    {"run_shell", A, 7},
    // 9: Sandbox, permissions and delegation
    {"get_operation_log", A, 9},
    {"undo_operation", A, 9},
    // 10: Context management
    {"list_conversation_checkpoints", S, 10},
    {"list_snapshots", S, 10},
    {"revert_snapshot", S, 10},
    {"restore_conversation_checkpoint", D, 10},
    // 11: Web search, fetch and environment tools
    {"inspect_db_table", S, 11},
    {"list_workspace_db_tables", S, 11},
    {"get_db_status", A, 11},
    {"tool_web_search", A, 11},
    // 13: Chat and quick ask
    {"create_conversation", S, 13},
    {"delete_conversation", S, 13},
    {"get_contact_messages", S, 13},
    {"get_contacts", S, 13},
    {"get_conversations", S, 13},
    {"get_messages", S, 13},
    {"get_org_messages", S, 13},
    {"get_user_memories", S, 13},
    {"save_message", S, 13},
    {"send_org_message", S, 13},
    {"update_user_memory", S, 13},
    {"handle_chat", A, 13},
    {"quick_ask", A, 13},
    // 14: SOP flow documents
    {"flow_cancel", S, 14},
    {"flow_delete", S, 14},
    {"flow_env_list", S, 14},
    {"flow_env_set", S, 14},
    {"flow_event_list", S, 14},
    {"flow_from_task", S, 14},
    {"flow_handoff_goal", S, 14},
    {"flow_list", S, 14},
    {"flow_load", S, 14},
    {"flow_quality", S, 14},
    {"flow_repair_session", S, 14},
    {"flow_run", S, 14},
    {"flow_save", S, 14},
    {"flow_skip", S, 14},
    {"flow_status", S, 14},
    {"flow_validate", S, 14},
    {"sop_home", S, 14},
    // 15: SOP flow engine
    {"flow_compose", A, 15},
    {"flow_resume", A, 15},
    // 16: Skills and custom tools
    {"add_custom_skill", S, 16},
    {"add_custom_tool", S, 16},
    {"add_skill", S, 16},
    {"bind_agent_skill", S, 16},
    {"delete_custom_tool", S, 16},
    {"delete_script_tool", S, 16},
    {"delete_skill", S, 16},
    {"get_agent_skills", S, 16},
    {"get_custom_tools", S, 16},
    {"get_skill_manifest", S, 16},
    {"get_skills", S, 16},
    {"get_tool_catalog", S, 16},
    {"get_tool_schemas", S, 16},
    {"install_tool", S, 16},
    {"remove_custom_skill", S, 16},
    {"unbind_agent_skill", S, 16},
    {"update_skill", S, 16},
    {"add_script_tool", A, 16},
    {"agent_install_skill", A, 16},
    {"import_skill_from_github", A, 16},
    {"install_store_tool", A, 16},
    {"list_github_repo_skills", A, 16},
    {"load_plugins", A, 16},
    // 17: Learning, retrospectives and journal
    {"add_knowledge_cards", S, 17},
    {"delete_journal_entry", S, 17},
    {"export_journal_markdown", S, 17},
    {"get_card_stats", S, 17},
    {"get_concept_map", S, 17},
    {"get_due_cards", S, 17},
    {"get_journal_entries", S, 17},
    {"get_knowledge_cards", S, 17},
    {"review_card", S, 17},
    {"save_page_to_journal", S, 17},
    {"save_task_review", S, 17},
    {"save_to_journal", S, 17},
    {"unsave_from_journal", S, 17},
    {"update_journal_note", S, 17},
    {"update_review_progress", S, 17},
    {"upsert_concepts", S, 17},
    {"enrich_retrospective_narrative", A, 17},
    {"evaluate_quiz", A, 17},
    {"generate_learning", A, 17},
    {"get_learning_trail", A, 17},
    {"get_retrospective_nodes", A, 17},
    {"get_task_review", A, 17},
    {"regenerate_retrospective_tree", A, 17},
    // 18: Terminals and run profiles
    {"register_run_profile", S, 18},
    {"run_profile_list", S, 18},
    {"run_profile_save", S, 18},
    {"run_profile_start", S, 18},
    {"run_profile_status", S, 18},
    {"run_profile_stop", S, 18},
    {"pty_kill", A, 18},
    {"pty_resize", A, 18},
    {"pty_spawn", A, 18},
    {"pty_write", A, 18},
    // 19: Embedded browser
    {"report_inspect", S, 19},
    {"browser_close", A, 19},
    {"browser_go_back", A, 19},
    {"browser_go_forward", A, 19},
    {"browser_hide", A, 19},
    {"browser_hide_all", A, 19},
    {"browser_inspect", A, 19},
    {"browser_navigate", A, 19},
    {"browser_resize", A, 19},
    // 20: Assets, workspace files and documents
    {"forget_asset", S, 20},
    {"get_home_dir", S, 20},
    {"import_asset", S, 20},
    {"index_mission_assets", S, 20},
    {"list_assets", S, 20},
    {"mark_asset_shared", S, 20},
    {"unzip_archive", S, 20},
    {"zip_directory", S, 20},
    {"convert_doc_to_html", A, 20},
    {"convert_slides_to_pdf", A, 20},
    {"copy_file", A, 20},
    {"create_directory", A, 20},
    {"create_file", A, 20},
    {"delete_entry", A, 20},
    {"export_slides_as_images", A, 20},
    {"parse_excel", A, 20},
    {"parse_pdf", A, 20},
    {"parse_pptx", A, 20},
    {"parse_text", A, 20},
    {"parse_word", A, 20},
    {"quicklook_preview", A, 20},
    {"read_dir", A, 20},
    {"read_file_base64", A, 20},
    {"read_file_raw_base64", A, 20},
    {"rename_entry", A, 20},
    // 23: Companion service commands
    {"add_inbox_message", S, 23},
    {"get_inbox_items", S, 23},
    {"get_inbox_messages", S, 23},
    {"get_tm_grants", S, 23},
    {"save_inbox_result", S, 23},
    {"set_inbox_room_joined", S, 23},
    {"tm_checkout_web_url", S, 23},
    {"tm_get_config", S, 23},
    {"tm_get_session", S, 23},
    {"tm_set_enabled", S, 23},
    {"update_inbox_goal", S, 23},
    {"update_inbox_status", S, 23},
    {"flow_import_from_mossel", A, 23},
    {"get_vr_token", A, 23},
    {"get_vr_user", A, 23},
    {"ingest_mossel_take", A, 23},
    {"poll_tm_grant_status", A, 23},
    {"read_tm_data", A, 23},
    {"request_tm_data_grant", A, 23},
    {"save_vr_token", A, 23},
    {"save_vr_user", A, 23},
    {"tm_bind_device", A, 23},
    {"tm_checkout_create", A, 23},
    {"tm_checkout_order_detail", A, 23},
    {"tm_checkout_orders", A, 23},
    {"tm_checkout_paypal_capture", A, 23},
    {"tm_checkout_paypal_create", A, 23},
    {"tm_download_merchant_pack", A, 23},
    {"tm_download_website_scaffold", A, 23},
    {"tm_market_brand_detail", A, 23},
    {"tm_market_brands", A, 23},
    {"tm_market_brief_detail", A, 23},
    {"tm_market_briefs", A, 23},
    {"tm_market_briefs_catalog", A, 23},
    {"tm_market_claim_brief", A, 23},
    {"tm_market_products", A, 23},
    {"tm_mossel_comment", A, 23},
    {"tm_mossel_comments", A, 23},
    {"tm_mossel_create_post", A, 23},
    {"tm_mossel_download", A, 23},
    {"tm_mossel_feed", A, 23},
    {"tm_mossel_follow", A, 23},
    {"tm_mossel_get_author", A, 23},
    {"tm_mossel_get_post", A, 23},
    {"tm_mossel_like_post", A, 23},
    {"tm_mossel_share", A, 23},
    {"tm_mossel_take", A, 23},
    {"tm_mossel_unfollow", A, 23},
    {"tm_mossel_upload", A, 23},
    {"tm_register_device", A, 23},
    {"tm_room_add", A, 23},
    {"tm_room_candidates", A, 23},
    {"tm_room_get", A, 23},
    {"tm_room_join", A, 23},
    {"tm_room_leave", A, 23},
    {"tm_room_message", A, 23},
    {"tm_room_remove", A, 23},
    {"tm_save_merchant_download", A, 23},
    {"tm_sign_deal", A, 23},
    {"tm_start_ws", A, 23},
    {"tm_submit_file", A, 23},
    {"tm_submit_text", A, 23},
    {"tm_sync_asset", A, 23},
    {"tm_sync_deals", A, 23},
    {"tm_sync_me", A, 23},
    {"tm_sync_now", A, 23},
    {"tm_sync_task_inbox", A, 23},
    {"tm_tm_session", A, 23},
    // 24: Relay and phone link
    {"begin_phone_bind", A, 24},
    {"generate_pairing_token", A, 24},
    {"get_pairing_status", A, 24},
    {"save_relay_settings", A, 24},
    {"unbind_phone", A, 24},
    // 25: Co-build and page publishing
    {"prepare_mossel_static_page", S, 25},
    {"purchased_dir", S, 25},
    {"tm_cobuild_default_root", S, 25},
    {"tm_cobuild_scan_deliverables", S, 25},
    {"tm_cobuild_validate_website", D, 25},
    {"tm_cobuild_bind_commerce", A, 25},
    {"tm_cobuild_prepare_workspace", A, 25},
    {"tm_mossel_compose_html", A, 25},
    {"tm_mossel_write_temp_html", A, 25},
};

}  // namespace

// The span views the static array itself, so it stays valid for the whole run and keeps the rows
// in source order.
std::span<const CommandEntry> command_table() { return kCommands; }

// Returns a pointer into kCommands, which the caller may keep and must not free, or null for an
// unknown name. The check below relies on null to tell an undeclared command from a declared one.
const CommandEntry* find_command(std::string_view name) {
  // Built at the first call and only read afterwards. The language runs the initialisation of a
  // local static once even when several threads arrive together, and later lookups need no lock
  // because nothing changes the map.
  static const auto index = [] {
    // The keys are views of the names in the table, not copies. That works because the names are
    // string literals, which live as long as the map.
    std::unordered_map<std::string_view, const CommandEntry*> m;
    // The loop variable must stay a reference, since the address of a copy would be dead after the
    // step. emplace keeps the first row of a name, so if a command were listed twice, lookups
    // would see only the earlier row's kind and owner.
    for (const auto& e : kCommands) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Decoded folds into Sync because the two differ in who decodes the arguments, not in the thread
// that runs them. For example delete_api_key, marked D, must be registered as sync, and run_shell,
// marked A, as async.
ipc::Kind dispatch_kind(CommandKind k) { return k == CommandKind::Async ? ipc::Kind::Async : ipc::Kind::Sync; }

// Works in two passes because each side can hold names the other lacks: the first finds
// registrations that are undeclared, marked for later or of the wrong kind, the second finds rows
// nobody registered. The branches of the first pass exclude each other, so it adds at most one
// line per registered name.
Status check_registrations(const ipc::Dispatcher& d) {
  const auto kind_text = [](ipc::Kind k) { return k == ipc::Kind::Async ? "async" : "sync"; };
  // Faults are gathered instead of returning at the first one, so a failed start-up shows the
  // whole list to put right.
  std::vector<std::string> faults;
  for (const auto& name : d.names()) {
    const CommandEntry* e = find_command(name);
    if (!e) {
      // This branch has to come first, as the ones after it read through e.
      faults.push_back(fmt::format("{} is registered but not in the command table", name));
    } else if (e->later) {
      faults.push_back(fmt::format("{} is registered but marked for later in the command table", name));
    } else if (auto k = d.kind(name); k != dispatch_kind(e->kind)) {
      // k is read without a test, which relies on the name coming from names(): the dispatcher
      // must know the kind of each command it lists. With run_shell registered as sync, the line
      // reads "run_shell is registered as sync; the command table declares it async".
      faults.push_back(fmt::format("{} is registered as {}; the command table declares it {}", name, kind_text(*k),
                                   kind_text(dispatch_kind(e->kind))));
    }
  }
  // The reverse pass. It walks the array, not the index, and skips rows marked for later, whose
  // absence is expected.
  for (const auto& e : kCommands)
    if (!e.later && !d.has(e.name))
      faults.push_back(fmt::format("{} is in the command table but not registered", e.name));
  if (faults.empty()) return {};
  // Puts the findings of both passes in one order that does not depend on how names() lists them.
  // Whole lines are compared, and the space after a name sorts below an underscore, so
  // browser_hide comes before browser_hide_all.
  std::sort(faults.begin(), faults.end());  // each line starts with its command's name
  // The first fault gets its indent from the format string and the others from the separator, so
  // changing one means changing both.
  return fail(fmt::format("The registered commands differ from the command table:\n  {}", fmt::join(faults, "\n  ")));
}

}  // namespace varnel::app
