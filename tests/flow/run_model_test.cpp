/*
 * Runs a four-step flow from its file to the finished row, with a fake model server behind it, and
 * checks what the model is sent, what lands on disk and what is stored. Two steps need the model:
 * one to fill an {{llm:...}} slot, one to extract from a tool's output. The secret travels through
 * files and variables the whole way, clear for the tools but masked in prompts and in the run's
 * row.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fake_model.hpp"
#include "platform/runtime.hpp"
#include "store/vrflow_tables.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kSecret = "tok-s3cr3t-9";

// A step writes the secret into a file, the next reads it into vars; the slot and the
// extraction then see it only masked.
const std::string kFlow = R"({"id":"model-steps","name":"Model steps","version":1,
  "env":[{"key":"API_TOKEN","label":"Token","secret":true,"ask":"token?"}],
  "steps":[
    {"id":"w","tool":"write_file","args":{"path":"{{inputs.workspace}}/note.txt","content":"key {{env.API_TOKEN}}"},
     "output":{"key":"wrote"}},
    {"id":"r","tool":"read_file","args":{"path":"{{inputs.workspace}}/note.txt"},"output":{"key":"note"}},
    {"id":"x","tool":"write_file","args":{"path":"{{inputs.workspace}}/city.txt",
                                         "content":"{{llm:Name the city}} {{env.API_TOKEN}}"},
     "output":{"key":"wrote_city"}},
    {"id":"e","tool":"read_file","args":{"path":"{{inputs.workspace}}/city.txt"},
     "output":{"key":"facts","extract":"llm"}}]})";

TEST_F(FlowTest, ModelFilledSlotAndExtractionOverTheDispatcher) {
  FakeLlmServer model;
  point_model_at(*this, model);
  // Replies are used in the order scripted: the slot's comes first, padded so that trimming shows,
  // and the extraction's second, 5 characters over the 80000 that a stored value keeps.
  model.script(kChat, json_reply(chat_reply("  Paris \n")));
  const std::string long_reply(80005, 'z');
  model.script(kChat, json_reply(chat_reply(long_reply)));

  // Called before the flow is written, since an ofstream creates no missing folder.
  ASSERT_TRUE(call("sop_home"));
  const auto path = flows_dir() / "model-steps.vrflow.json";
  std::ofstream(path) << kFlow;
  ASSERT_TRUE(call("flow_env_set",
                   json{{"flowId", "model-steps"}, {"key", "API_TOKEN"}, {"value", kSecret}, {"secret", true}}));
  auto started = call("flow_run", json{{"flowPath", path.string()}, {"inputs", json::object()}});
  ASSERT_TRUE(started) << started.error();
  const std::string run = (*started)["id"];
  // flow_run hands back an id while the steps go on in the background; without this wait the row
  // could still say running.
  platform::background_tasks().wait_all();
  auto row = store::load_flow_run(*db, run);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->status, "completed") << text("SELECT error FROM flow_runs WHERE id='" + run + "'");

  auto reqs = model.requests_to(kChat);
  // The write and read steps w and r ask nothing of the model, so exactly two requests arrive.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(system_of(reqs[0]),
            "You fill a single SOP flow argument. Reply with the value only \u2014 no markdown, "
            "no quotes unless they belong in the value.");
  const std::string slot = user_of(reqs[0]);
  EXPECT_TRUE(slot.starts_with("Flow context:\n")) << slot;
  EXPECT_TRUE(slot.ends_with("\n\nFill this argument:\nName the city\n\nReply with the value only.")) << slot;
  // By now note holds the secret read back from disk, so masking has to work on values and not
  // just on the template that named the key.
  EXPECT_NE(slot.find("\u2022\u2022\u2022\u2022"), std::string::npos) << slot;
  EXPECT_NE(slot.find("API_TOKEN"), std::string::npos) << slot;  // the key is named, its value is not
  EXPECT_EQ(slot.find(kSecret), std::string::npos) << slot;

  EXPECT_EQ(system_of(reqs[1]), "Extract structured data for an SOP step. JSON only.");
  const std::string extraction = user_of(reqs[1]);
  EXPECT_TRUE(
      extraction.starts_with("Extract from this tool output.\nSchema: JSON object with keys summary (string) "
                             "and facts (array of strings).\n\n---\n"))
      << extraction;
  EXPECT_TRUE(extraction.ends_with("\n---\nReply with JSON only.")) << extraction;
  EXPECT_NE(extraction.find("Paris \u2022\u2022\u2022\u2022"), std::string::npos) << extraction;
  EXPECT_EQ(extraction.find(kSecret), std::string::npos) << extraction;

  // The slot's reply is trimmed into the argument; later steps read clear values.
  std::ifstream city(home.data_dir() / "sop" / "workspaces" / "model_steps" / "city.txt");
  // "  Paris \n" becomes "Paris", followed by the template's own space and the clear secret.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(city), {}), std::string("Paris ") + kSecret);
  auto vars = json::parse(text("SELECT vars_json FROM flow_runs WHERE id='" + run + "'"));
  EXPECT_EQ(vars["facts"], std::string(80000, 'z') + "\u2026");
  // The stored vars keep the secret masked.
  EXPECT_EQ(vars["note"].get<std::string>().find(kSecret), std::string::npos) << vars["note"];
  EXPECT_NE(vars["note"].get<std::string>().find("\u2022\u2022\u2022\u2022"), std::string::npos) << vars["note"];
}

}  // namespace
}  // namespace varnel::testing
