// The nested parameter schemas of the built-ins, object by object: every nested object
// keeps its own members, member types and required list instead of being merged into
// the top level.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/tool_catalogue.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::catalogue {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, JSON type

// Describes one object of a tool's parameters. The pointer follows the schema's own keywords, with
// properties leading to a member and items to the element of an array, so /properties/edits/items
// is the object that each edit must be. The order of members doesn't matter in the check, but the
// order of required does.
struct ObjectShape {
  const char* tool;
  const char* pointer;  // inside `parameters`; "" is `parameters` itself
  Members members;
  std::optional<std::vector<std::string>> required;  // nullopt: no `required` member
};

// Returns the function part of a built-in's schema. An unknown name gives a null json, on which a
// caller's const ["parameters"] throws, so a renamed tool fails the test.
const json& builtin(const std::string& name) {
  // Built once and kept for the whole run. The references handed out point into it, so a local
  // copy would leave the callers with dangling ones.
  static const json all = tools::builtin_tool_schemas();
  for (const auto& e : all)
    if (e["function"]["name"] == name) return e["function"];
  static const json none;
  return none;
}

// The vector converts to the optional in ObjectShape, so each row states either list(...) or
// std::nullopt for its required member.
std::vector<std::string> list(std::initializer_list<const char*> v) { return {v.begin(), v.end()}; }

// Lists the objects from the outside in. The same member names return at different depths, such as
// description on a node and again on an option, so a schema flattened into one level could not
// satisfy the rows. The four rows of add_deconstruction_node repeat the members of a
// present_deconstruction node and the objects inside it, one level up. Members typed object
// without a row of their own, such as args of a flow step, have no members to list.
const std::vector<ObjectShape>& shapes() {
  static const std::vector<ObjectShape> v = {
      {"multi_edit_file", "", {{"path", "string"}, {"edits", "array"}}, list({"path", "edits"})},
      {"multi_edit_file",
       "/properties/edits/items",
       {{"old_text", "string"}, {"new_text", "string"}},
       list({"old_text", "new_text"})},

      {"present_deconstruction",
       "",
       {{"mode", "string"}, {"anchor_id", "string"}, {"nodes", "array"}},
       list({"nodes", "mode"})},
      {"present_deconstruction",
       "/properties/nodes/items",
       {{"id", "string"},
        {"parent_id", "string"},
        {"label", "string"},
        {"description", "string"},
        {"node_type", "string"},
        {"choices", "object"},
        {"files", "array"},
        {"verify_command", "string"}},
       list({"id", "parent_id", "label", "node_type"})},
      {"present_deconstruction",
       "/properties/nodes/items/properties/choices",
       {{"question", "string"}, {"context", "string"}, {"recommendation", "string"}, {"options", "array"}},
       list({"question", "options"})},
      {"present_deconstruction",
       "/properties/nodes/items/properties/choices/properties/options/items",
       {{"name", "string"}, {"description", "string"}, {"pros", "string"}, {"cons", "string"}, {"vibe", "string"}},
       list({"name", "description"})},
      {"present_deconstruction",
       "/properties/nodes/items/properties/files/items",
       {{"path", "string"}, {"action", "string"}},
       list({"path", "action"})},

      {"present_flow", "", {{"flow", "object"}}, list({"flow"})},
      {"present_flow",
       "/properties/flow",
       {{"id", "string"},
        {"name", "string"},
        {"description", "string"},
        {"version", "integer"},
        {"inputs", "array"},
        {"steps", "array"}},
       list({"id", "name", "steps"})},
      {"present_flow",
       "/properties/flow/properties/inputs/items",
       {{"key", "string"}, {"label", "string"}, {"required", "boolean"}, {"default", "string"}},
       list({"key"})},
      {"present_flow",
       "/properties/flow/properties/steps/items",
       {{"id", "string"},
        {"label", "string"},
        {"tool", "string"},
        {"args", "object"},
        {"output", "object"},
        {"gate", "boolean"},
        {"on_error", "string"}},
       list({"tool"})},
      {"present_flow",
       "/properties/flow/properties/steps/items/properties/output",
       {{"key", "string"}, {"extract", "string"}},
       std::nullopt},

      {"add_deconstruction_node",
       "",
       {{"id", "string"},
        {"parent_id", "string"},
        {"label", "string"},
        {"description", "string"},
        {"node_type", "string"},
        {"choices", "object"},
        {"files", "array"},
        {"verify_command", "string"}},
       list({"id", "parent_id", "label", "node_type"})},
      {"add_deconstruction_node",
       "/properties/choices",
       {{"question", "string"}, {"context", "string"}, {"recommendation", "string"}, {"options", "array"}},
       list({"question", "options"})},
      {"add_deconstruction_node",
       "/properties/choices/properties/options/items",
       {{"name", "string"}, {"description", "string"}, {"pros", "string"}, {"cons", "string"}, {"vibe", "string"}},
       list({"name", "description"})},
      {"add_deconstruction_node",
       "/properties/files/items",
       {{"path", "string"}, {"action", "string"}},
       list({"path", "action"})},

      {"emit_references", "", {{"references", "array"}}, list({"references"})},
      {"emit_references",
       "/properties/references/items",
       {{"category", "string"}, {"card_type", "string"}, {"title", "string"}, {"summary", "string"}, {"url", "string"}},
       list({"category", "title", "summary"})},

      {"link_task_nodes",
       "",
       {{"child_id", "string"}, {"new_parent_id", "string"}, {"hub_label", "string"}, {"hub_children", "array"}},
       std::nullopt},
  };
  return v;
}

TEST(NestedSchemas, EveryObjectKeepsItsOwnMembersTypesAndRequired) {
  for (const auto& s : shapes()) {
    SCOPED_TRACE(std::string(s.tool) + " at '" + s.pointer + "'");
    const json& params = builtin(s.tool)["parameters"];
    ASSERT_TRUE(params.is_object());
    const json::json_pointer ptr(s.pointer);
    // The const lookup on the next line needs a path that resolves, so an object that is missing
    // ends the test here with a plain failure.
    ASSERT_TRUE(params.contains(ptr));
    const json& obj = params[ptr];
    // The default makes a missing type fail the comparison instead of throwing.
    EXPECT_EQ(obj.value("type", ""), "object");
    ASSERT_TRUE(obj.contains("properties") && obj["properties"].is_object());
    // Equal size plus a lookup of each expected name means that the two sets of names are the
    // same. A member that strayed in from another object breaks the count: choices must have four
    // members, whatever the five of its options are.
    EXPECT_EQ(obj["properties"].size(), s.members.size());
    for (const auto& [name, type] : s.members) {
      ASSERT_TRUE(obj["properties"].contains(name)) << name;
      EXPECT_EQ(obj["properties"][name].value("type", ""), type) << name;
    }
    if (s.required) {
      ASSERT_TRUE(obj.contains("required"));
      // Compares arrays, so the sequence counts: present_deconstruction must say nodes before
      // mode, as its row does.
      EXPECT_EQ(obj["required"], json(*s.required));
    } else {
      // An empty required list would fail as well, since the member itself must be absent.
      EXPECT_FALSE(obj.contains("required"));
    }
  }
}

// Where members of different objects share a name, each keeps its own description and
// enum; a bare object or array element stays bare.
TEST(NestedSchemas, SharedMemberNamesKeepTheirOwnWording) {
  // In these pointers the first description is a member that happens to have that name, and the
  // last one is the schema keyword that holds its text.
  const json& deco = builtin("present_deconstruction")["parameters"];
  EXPECT_EQ(deco["/properties/nodes/items/properties/description/description"_json_pointer],
            "Detailed description of the task, step, or decision");
  EXPECT_EQ(deco["/properties/nodes/items/properties/choices/properties/options/items/properties/description/"
                 "description"_json_pointer],
            "What this option means in practice");
  EXPECT_EQ(deco["/properties/nodes/items/properties/choices/description"_json_pointer], "Options for a choice node");
  // Only the tool that presents a whole tree accepts category as a node type; the enum of the tool
  // that adds a single node, checked below, stops at execution and choice.
  EXPECT_EQ(deco["/properties/nodes/items/properties/node_type/enum"_json_pointer],
            json::parse(R"(["category","execution","choice"])"));

  const json& node = builtin("add_deconstruction_node")["parameters"];
  EXPECT_EQ(node["/properties/description/description"_json_pointer], "What this step or decision is about");
  EXPECT_EQ(node["/properties/node_type/enum"_json_pointer], json::parse(R"(["execution","choice"])"));
  // The choices object has a description in present_deconstruction but none here. Text carried
  // over from the other tool's schema would show up as a member that shouldn't exist.
  EXPECT_FALSE(node["/properties/choices"_json_pointer].contains("description"));
  EXPECT_FALSE(
      node["/properties/choices/properties/options/items/properties/name"_json_pointer].contains("description"));

  const json& flow = builtin("present_flow")["parameters"];
  EXPECT_EQ(flow["/properties/flow/properties/steps/items/properties/on_error/enum"_json_pointer],
            json::parse(R"(["ask","abort","continue"])"));
  EXPECT_EQ(flow["/properties/flow/properties/steps/items/properties/output/properties/extract/enum"_json_pointer],
            json::parse(R"(["raw","llm"])"));
  // Comparing the whole value shows that args is bare: an added description or properties member
  // would make it unequal.
  EXPECT_EQ(flow["/properties/flow/properties/steps/items/properties/args"_json_pointer], json({{"type", "object"}}));
  // Here the flow has just a type and a description, while present_flow spells out the same member
  // object by object.
  EXPECT_EQ(
      builtin("update_sop_flow")["parameters"]["/properties/flow"_json_pointer],
      json({{"type", "object"}, {"description", "Full VrFlow document with the same id as the file being patched"}}));

  const json& refs = builtin("emit_references")["parameters"]["/properties/references/items/properties"_json_pointer];
  // Just the number of categories is fixed, whereas the card types are compared by value and
  // order.
  EXPECT_EQ(refs["category"]["enum"].size(), 6u);
  EXPECT_EQ(refs["card_type"]["enum"], json::parse(R"(["methodology","tech_concept","decision","extended_reading"])"));
}

// Description lines that quote a phrase are part of the text the model reads.
TEST(NestedSchemas, QuotedDescriptionLinesArePresent) {
  // Each expected line includes the line breaks on both sides, so the search matches only a whole
  // line with its CRLF endings and its inner quotes intact. A description cut off at the first
  // quote would not contain it.
  struct Case {
    const char* tool;
    const char* line;
  } cases[] = {
      {"lsp_definition", "\r\n- For \"who calls this?\" use lsp_references instead\r\n"},
      {"lsp_references",
       "\r\n- Prefer this over search_files when answering \"who calls X\", \"where is X used\", or before "
       "rename/delete\r\n"},
      {"emit_references",
       "\r\n- Technical concept the user should understand (e.g., \"What is WebSocket?\", \"How does React state "
       "work?\")\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_NE(builtin(c.tool)["description"].get<std::string>().find(c.line), std::string::npos) << c.tool;
}

}  // namespace
}  // namespace varnel::catalogue
