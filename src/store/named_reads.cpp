/*
 * Reads single rows through prepared statements and maps them to tuples or records. Each query
 * function picks a binder and a row mapping, and read_row does the rest: bind, step, map, reset.
 * The statement comes from the caller except in get_checkpoint_snapshot_hash, so its select list
 * must match the columns and types of the function it is passed to. The text helpers at the end
 * escape a LIKE value and cut a query out of a search result.
 */
#include "store/named_reads.hpp"

#include "store/record_row.hpp"

namespace varnel::store {

namespace {

// Bind, step once, map the row; the statement is left reset on every outcome.
template <class Bind, class Map>
auto read_row(Statement& s, Bind bind, Map map) -> decltype(map(std::declval<const Row&>())) {
  // Declared before the bind so that the early returns below also reset. The caller keeps the
  // statement for later runs, and SQLite refuses to bind values to a statement that was stepped
  // and not reset.
  struct Reset {
    Statement& s;
    ~Reset() { s.reset(); }
  } reset{s};
  VR_CHECK(bind(s));
  VR_TRY(has, s.step());
  // A missing row is an error, so a caller that accepts absence has to handle kNoRows itself.
  if (!has) return fail(std::string(kNoRows));
  // The result is built before Reset runs, while the row is still current, so a mapping must
  // return values that own their data. Further rows are never stepped to.
  return map(s.row());
}

// The binder keeps the view, not a copy, so the text must outlive the read_row call; by_params
// holds its Params by reference under the same rule.
auto by_text(std::string_view t) {
  return [t](Statement& s) { return s.bind_text(t); };
}
auto by_i64(std::int64_t v) {
  return [v](Statement& s) { return s.bind_i64(v); };
}
auto by_params(const Params& p) {
  return [&p](Statement& s) { return s.bind(p); };
}
auto no_params() {
  return [](Statement& s) { return s.bind_none(); };
}

// The row of an undo: the columns after the path and the tool read as their fallbacks
// when unreadable.
struct UndoFields {
  std::string path;
  std::string before;
  std::string tool;
  std::string action;
  std::string after_hash;
  std::int64_t existed = 1;
  std::string group_id;
};
// path and tool have no fallback, so when either cannot be read the whole undo row fails.
VARNEL_RECORD(UndoFields, field("path", &T::path), field("before", &T::before).with<Lenient>(), field("tool", &T::tool),
              field("action", &T::action).with<Lenient>(), field("after_hash", &T::after_hash).with<Lenient>(),
              field("existed", &T::existed).with<OrDefault<std::int64_t{1}>>(),
              field("group_id", &T::group_id).with<Lenient>())

}  // namespace

Result<AgentRecord> query_agent_by_name(Statement& s, std::string_view name) {
  return read_row(s, by_text(name), row_as<AgentRecord>);
}

Result<Text2> query_agent_name_role(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<Text2>);
}

Result<Text5> query_api_key_for_test(Statement& s, std::int64_t id) { return read_row(s, by_i64(id), row_as<Text5>); }

Result<Text4> query_api_key_by_capability(Statement& s, std::string_view capability) {
  return read_row(s, by_text(capability), row_as<Text4>);
}

Result<Text3> query_api_key_label_model_url(Statement& s, std::int64_t id) {
  return read_row(s, by_i64(id), row_as<Text3>);
}

Result<KeyTuple> query_compaction_key(Statement& s) { return read_row(s, no_params(), row_as<KeyTuple>); }
Result<KeyTuple> query_api_key_by_id(Statement& s, std::int64_t id) {
  return read_row(s, by_i64(id), row_as<KeyTuple>);
}
Result<Text3> query_llm_config_row(Statement& s) { return read_row(s, no_params(), row_as<Text3>); }

Result<Text3> query_task_conversation_goal_workspace(Statement& s, std::string_view task_id) {
  return read_row(s, by_text(task_id), row_as<Text3>);
}

Result<Text3> query_task_goal_workspace_status(Statement& s, std::string_view task_id) {
  return read_row(s, by_text(task_id), row_as<Text3>);
}

Result<Text2> query_row_two_texts_by_str(Statement& s, std::string_view text) {
  return read_row(s, by_text(text), row_as<Text2>);
}

Result<Text2> query_row_two_texts_by_string(Statement& s, const std::string& text) {
  return read_row(s, by_text(text), row_as<Text2>);
}

// The optional last element lets a NULL result through, where a plain string element expects text.
Result<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> query_task_step_for_approval(
    Statement& s, std::int64_t step_id) {
  return read_row(s, by_i64(step_id),
                  row_as<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>);
}

Result<std::tuple<std::optional<std::string>, std::string>> query_node_workspace_and_label(Statement& s,
                                                                                           const Params& params) {
  return read_row(s, by_params(params), row_as<std::tuple<std::optional<std::string>, std::string>>);
}

Result<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> query_latest_completed_choice(
    Statement& s, std::string_view task_id) {
  return read_row(s, by_text(task_id),
                  row_as<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>);
}

Result<std::tuple<std::string, std::int64_t>> query_row_id_sequence_by_params(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<std::tuple<std::string, std::int64_t>>);
}

Result<DecisionPointRecord> query_decision_point_row(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<DecisionPointRecord>);
}

Result<TaskReview> query_task_review_row(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<TaskReview>);
}

Result<Text3> query_row_three_texts_by_params(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<Text3>);
}

Result<UndoRow> query_operation_for_undo(Statement& s, std::int64_t operation_id) {
  // Goes through UndoFields because the fallbacks are tied to its fields. The values must then be
  // listed in UndoRow's order, where a swap of two strings would still compile.
  return read_row(s, by_i64(operation_id), [](const Row& r) -> Result<UndoRow> {
    VR_TRY(u, read_row<UndoFields>(r));
    return UndoRow{std::move(u.path),       std::move(u.before), std::move(u.tool),    std::move(u.action),
                   std::move(u.after_hash), u.existed,           std::move(u.group_id)};
  });
}

Result<std::string> get_checkpoint_snapshot_hash(Connection& conn, std::int64_t user_message_id) {
  // A checkpoint whose hash is NULL reads as "", while a message without a checkpoint fails with
  // kNoRows.
  VR_TRY(stmt,
         conn.prepare("SELECT COALESCE(snapshot_hash,'') FROM conversation_checkpoints WHERE user_message_id = ?1"));
  Params p{user_message_id};
  return read_row(stmt, by_params(p), row_as<std::string>);
}

Result<Text5> query_custom_tool_by_name(Statement& s, std::string_view name) {
  return read_row(s, by_text(name), row_as<Text5>);
}

Result<std::tuple<std::int32_t, std::string>> query_skill_scripts_by_name(Statement& s, std::string_view name) {
  return read_row(s, by_text(name), row_as<std::tuple<std::int32_t, std::string>>);
}

Result<std::tuple<std::int64_t, std::string>> query_next_user_message_after(Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<std::tuple<std::int64_t, std::string>>);
}

Result<std::tuple<std::string, std::string, std::optional<std::string>>> query_row_triple_opt_by_params(
    Statement& s, const Params& params) {
  return read_row(s, by_params(params), row_as<std::tuple<std::string, std::string, std::optional<std::string>>>);
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too because kApprovedGrantByScope names it as the ESCAPE character.
    // The scope a_b\c becomes a\_b\\c.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<Text2> query_approved_grant_by_scope(Statement& s, std::string_view scope) {
  // Kept in a local because by_text holds only a view of it until the read is done.
  std::string escaped = like_escape(scope);
  return read_row(s, by_text(escaped), row_as<Text2>);
}

std::optional<std::size_t> results_for_header(std::string_view text) {
  auto pos = text.find("results for '");
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

std::optional<std::size_t> find_closing_quote(std::string_view text) {
  auto pos = text.find('\'');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

// For "3 results for 'cats' found" the header is at 2, the rest starts at 15 and its first quote
// is at 4, which gives "cats".
std::optional<std::string> search_query_of(std::string_view tool_result) {
  auto head = results_for_header(tool_result);
  if (!head) return std::nullopt;
  // 13 is the length of "results for '", opening quote included, and has to change with that text.
  // A header at the very end leaves an empty rest, which is valid for substr.
  auto rest = tool_result.substr(*head + 13);
  auto end = find_closing_quote(rest);
  if (!end) return std::nullopt;
  return std::string(rest.substr(0, *end));
}

}  // namespace varnel::store
