/*
 * Builds the model prompts for quiz generation and grading, and reads the replies back into JSON
 * of a fixed shape. Prompts leave as a system and user pair whose texts the caller takes out with
 * json_str_content. Replies pass through strip_json_fence first, since a model may wrap its JSON
 * in a code fence or in prose. The key names written in the prompt texts are the ones the parsers
 * look up, so the two must change together.
 */
#include "learning/prompts.hpp"

#include "core/utf8.hpp"
#include "protocol/chat_message.hpp"
#include "core/json_depth.hpp"

namespace varnel::learning {

using protocol::ChatMessage;

namespace {

// The order is a contract: callers read the system text at index 0 and the user text at index 1.
json chat_pair(std::string system, std::string user) {
  return json::array({ChatMessage::system(std::move(system)).to_json(), ChatMessage::user(std::move(user)).to_json()});
}

std::string_view trim_start_of(std::string_view s) { return utf8::trim_start(s); }

}  // namespace

json quiz_generation_prompt(const std::string& goal, const std::string& decisions, const std::string& path) {
  // A blank path adds nothing, so the prompt has no empty section where the execution path would
  // stand.
  std::string_view trimmed = utf8::trim(path);
  const std::string path_part = trimmed.empty() ? "" : "\n" + std::string(trimmed) + "\n";
  std::string user =
      "Analyze the task goal, the decisions made during execution, and the retrospective execution path, then "
      "generate a quiz to test the user's understanding of the choices and what actually happened.\n\nTASK GOAL: \"" +
      goal + "\"\n\nDECISIONS MADE:\n" + decisions + path_part +
      "\n\nGenerate a JSON object with this exact structure:\n{\n  \"quiz_questions\": [\n    {\n      \"question\": "
      "\"A "
      "question about why a specific decision was chosen, or what would happen if a different option was "
      "picked.\",\n      \"ideal_answer\": \"The ideal answer (2-3 sentences)\",\n      \"hint\": \"A short hint to "
      "guide the user\"\n    }\n  ]\n}\n\nRules:\n- Generate 2-5 high-quality quiz questions.\n- Focus questions on "
      "the tradeoffs and rationales of the choices made, AND on the lessons from any failed directions and the "
      "reusable rules learned.\n- When a retrospective path is provided, include at least one question about plan vs "
      "actual (what was planned vs what the agent actually did).\n- Do NOT output steps_review, knowledge_cards, or "
      "concepts in the JSON. Just quiz_questions.\n- Output ONLY the JSON object, nothing else";
  return chat_pair(
      "You are a learning assistant that generates custom quiz questions based on decisions made during a completed "
      "task. Output ONLY valid JSON, no markdown.",
      std::move(user));
}

json quiz_evaluation_prompt(const std::string& question, const std::string& ideal_answer,
                            const std::string& user_answer) {
  return chat_pair("You evaluate quiz answers. Be encouraging but accurate. Output ONLY valid JSON.",
                   "Question: \"" + question + "\"\nIdeal answer: \"" + ideal_answer + "\"\nUser's answer: \"" +
                       user_answer +
                       "\"\n\nEvaluate the user's answer. Output JSON:\n{\n  \"correct\": true/false,\n  \"feedback\": "
                       "\"2-3 sentences: acknowledge what's right, gently correct what's wrong, add insight\"\n}");
}

// Writes one line per executed node, such as: - [done] Add parser ← planned: "Parser" (choice: by
// hand) — tests pass. Without executed nodes the result is empty, heading included.
std::string retrospective_path_block(const std::vector<store::TaskNodeRecord>& planned,
                                     const std::vector<store::RetrospectiveNode>& executed) {
  if (executed.empty()) return "";
  std::string out = "\nRETROSPECTIVE EXECUTION PATH (what actually happened):\n";
  std::size_t unplanned = 0;
  for (const auto& n : executed) {
    // Counted before the skip below. A node must be an execution, have no planned counterpart and
    // carry the id prefix; an unmapped node with another id is listed but not counted.
    if (n.node_type == "execution" && !n.maps_to_planned_id && n.id.starts_with("r_unplanned_")) ++unplanned;
    // The root and the categories only group other nodes, so they get no line.
    if (n.id == "r_root" || n.node_type == "category") continue;
    out += "- [" + n.status + "] " + n.label;
    if (n.maps_to_planned_id) {
      auto it = std::ranges::find(planned, *n.maps_to_planned_id, &store::TaskNodeRecord::id);
      // A planned id that is no longer among the rows adds nothing, and the node keeps its plain
      // line.
      if (it != planned.end()) {
        out += " ← planned: \"" + it->label + "\"";
        if (it->chosen_option) out += " (choice: " + *it->chosen_option + ")";
      }
    } else if (n.node_type == "choice" && n.chosen_option) {
      out += " → chose: " + *n.chosen_option;
    }
    if (n.result) {
      // Only the start of a result goes in, which keeps long outputs from swelling the prompt.
      std::string_view start = utf8::take(*n.result, 100);
      if (!start.empty()) out += " — " + std::string(start);
    }
    out += "\n";
  }
  if (unplanned > 0)
    out += "\nNote: " + std::to_string(unplanned) + " execution step(s) were NOT in the original plan.\n";
  return out;
}

// Cuts a reply down to its outermost JSON value. In 'Sure: {"a": [1]} ok' the brace comes before
// the bracket, so the text from the first "{" to the last "}" is kept; in '[{"a": 1}]' the bracket
// comes first and the array is kept whole. The result is a view into the reply, which must outlive
// it.
std::string_view strip_json_fence(std::string_view reply) {
  std::string_view s = utf8::trim(reply);
  if (s.starts_with("```json") || s.starts_with("```JSON"))
    s = trim_start_of(s.substr(7));
  else if (s.starts_with("```"))
    s = trim_start_of(s.substr(3));
  // The size was changed by the opening cut, so the closing fence is tested on what remains.
  if (s.size() >= 3 && s.ends_with("```")) s = utf8::trim_end(s.substr(0, s.size() - 3));
  const auto brace = s.find('{'), bracket = s.find('[');
  if (bracket != std::string_view::npos && (brace == std::string_view::npos || bracket < brace)) {
    auto close = s.rfind(']');
    // Without a closing partner, as in a reply that was cut off, the text is returned as it is and
    // the parser reports the error.
    return close != std::string_view::npos && close > bracket ? s.substr(bracket, close - bracket + 1) : s;
  }
  if (brace != std::string_view::npos) {
    auto close = s.rfind('}');
    return close != std::string_view::npos && close > brace ? s.substr(brace, close - brace + 1) : s;
  }
  return s;
}

// Accepts either the requested object or a bare array of questions and returns both as an object
// with "quiz_questions". The single questions are not checked for their fields.
Result<ojson> parse_learning_materials(const std::string& reply) {
  ojson v;
  try {
    v = parse_ojson(strip_json_fence(reply));
  } catch (const json::exception&) {
    // The cut may have spoiled a reply, so the whole text gets a second try; if that fails too,
    // its error is the one reported.
    try {
      v = parse_ojson(utf8::trim(reply));
    } catch (const json::exception& e) {
      return fail(std::string("Failed to parse learning materials: ") + e.what());
    }
  }
  // Points into v rather than owning a copy, so v must stay unchanged until the return below
  // copies the list.
  const ojson* list = nullptr;
  if (v.is_array())
    list = &v;
  else if (v.is_object() && v.contains("quiz_questions") && v["quiz_questions"].is_array())
    list = &v["quiz_questions"];
  if (!list || list->empty()) return fail("Quiz generation returned no questions");
  return ojson{{"quiz_questions", *list}};
}

// Only a reply that doesn't parse is an error. A missing or wrongly typed member keeps its
// default: {"correct": "yes"} gives correct false and an empty feedback.
Result<json> parse_quiz_evaluation(const std::string& reply) {
  json v;
  try {
    v = parse_json(strip_json_fence(reply));
  } catch (const json::exception& e) {
    return fail(std::string("Failed to parse quiz evaluation: ") + e.what());
  }
  bool correct = false;
  std::string feedback;
  if (v.is_object()) {
    if (auto it = v.find("correct"); it != v.end() && it->is_boolean()) correct = it->get<bool>();
    if (auto it = v.find("feedback"); it != v.end() && it->is_string()) feedback = it->get<std::string>();
  }
  return json{{"correct", correct}, {"feedback", feedback}};
}

// Stored text may be a bare array, the form generate_learning writes, or an object around one.
// Malformed text counts as having no questions, which makes generate_learning produce a new quiz
// instead of failing.
bool has_quiz_questions(std::string_view stored) {
  std::string_view s = utf8::trim(stored);
  if (s.empty() || s == "[]" || s == "{}" || s == "null") return false;
  json v = parse_json(s, false);
  if (v.is_discarded()) return false;
  if (v.is_array()) return !v.empty();
  if (v.is_object()) {
    auto it = v.find("quiz_questions");
    return it != v.end() && it->is_array() && !it->empty();
  }
  return false;
}

// The view points into the message's own string, so the JSON must outlive it; the callers copy it
// into a std::string at once. A null pointer is allowed and gives no value.
std::optional<std::string_view> json_str_content(const json* message) {
  if (!message || !message->is_object()) return std::nullopt;
  auto it = message->find("content");
  if (it == message->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace varnel::learning
