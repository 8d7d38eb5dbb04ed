/*
 * Pins down how a flow step's arguments become ready for its tool: which environment keys it
 * needs, what the user is told when some are missing, how templates are filled from inputs,
 * variables, environment and model replies, and how site operators leave a search query. The
 * functions are called directly on small hand-built steps and contexts, with a recorder playing
 * the model, so no run, server or database takes part. Expected texts are compared whole, which
 * makes wording and blanks part of what is checked.
 */
#include <gtest/gtest.h>

#include "flow/step_args.hpp"
#include "flow/step_outcome.hpp"
#include "flow_fixture.hpp"

using namespace varnel;
using namespace varnel::flow;
using varnel::testing::traits_of;

namespace {

FlowStep step_with(json args, std::vector<std::string> needs = {}, std::string ask = "") {
  FlowStep s;
  s.id = "s1";
  s.tool = "read_file";
  s.args = std::move(args);
  s.needs = std::move(needs);
  s.ask = std::move(ask);
  s.output.key = "s1_out";
  return s;
}

const std::string kSuffix(kEnvWaitSuffix);

// Plays the model: each prompt is stored and the replies are handed out front first, with an empty
// reply once they run out. A reply starting with "!" becomes a failure carrying the rest, so
// "!model down" fails with "model down". The callback keeps a pointer to the recorder, which must
// therefore outlive it.
struct Recorder {
  std::vector<std::string> users;
  std::vector<std::string> replies;
  LlmAsk ask() {
    return [this](const std::string& user, const std::string& system) -> Result<std::string> {
      EXPECT_EQ(system, std::string(kFillSystemText));
      users.push_back(user);
      std::string r = replies.empty() ? "" : replies.front();
      if (!replies.empty()) replies.erase(replies.begin());
      if (r.starts_with("!")) return fail(r.substr(1));
      return r;
    };
  }
};

}  // namespace

TEST(FlowStepArgs, EnvNeedsAndMissing) {
  // Declared needs come first in their own order, then the keys found in the arguments. TOKEN
  // stands in both places, and twice in one string, yet is listed once.
  auto s = step_with(json{{"a", "{{env.TOKEN}} {{ env.TOKEN }}"}, {"b", json::array({"{{env.B}}"})}}, {"A", "TOKEN"});
  EXPECT_EQ(step_env_needs(s), (std::vector<std::string>{"A", "TOKEN", "B"}));
  // A value of blanks counts as missing, just like B, which has no entry.
  TextMap env{{"A", "  "}, {"TOKEN", "x"}};
  EXPECT_EQ(missing_env_keys(step_env_needs(s), env), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(missing_env_detail({"A", "B"}), R"({"missing":["A","B"]})");
  // Member names are not searched.
  EXPECT_TRUE(step_env_needs(step_with(json{{"{{env.X}}", 1}})).empty());
}

TEST(FlowStepArgs, WaitTexts) {
  VrFlow f;
  f.env = {{"DECL", "Decl", false, "Type the decl"}, {"BLANK", "", false, "  "}};
  // The step's own text wins unless it is blank. Then the flow's declarations are consulted, where
  // BLANK's empty text is passed over for DECL's. With the undeclared OTHER in front, the message
  // names that key instead, although DECL has a text.
  struct Case {
    std::string step_ask;
    std::vector<std::string> missing;
    std::string want;
  } cases[] = {
      {"Log in first", {"DECL"}, "Log in first" + kSuffix},
      {" ", {"BLANK", "DECL"}, "Type the decl" + kSuffix},
      {"", {"OTHER", "DECL"}, "Enter OTHER, then continue this step." + kSuffix},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env_wait_text(f, step_with({}, {}, c.step_ask), c.missing), c.want) << c.step_ask;
  EXPECT_EQ(env_template_ask(step_with({}, {}, " ")), std::string(kEnvNeededMessage));
}

TEST(FlowStepArgs, SecretValues) {
  VrFlow f;
  // ACCOUNT is returned because its declaration has the flag set, API_KEY without any declaration.
  // The three characters of PASS and the plain CITY are left out.
  f.env = {{"ACCOUNT", "", true, ""}};
  TextMap env{{"API_KEY", "abcd"}, {"PASS", "abc"}, {"ACCOUNT", "me@x"}, {"CITY", "Paris"}};
  auto got = secret_env_values(f, env);
  EXPECT_EQ(got, (std::vector<std::string>{"me@x", "abcd"}));
}

TEST(FlowStepArgs, FillTemplates) {
  FlowRunContext ctx;
  // The company key exists in both maps with different values, which shows that the prefix picks
  // the map. The raw input holds template text itself: it comes out as it is, since inserted
  // values are not scanned again.
  ctx.inputs = {{"company", "Acme"}, {"raw", "{{vars.x}}"}};
  ctx.vars = {{"listing", "L"}, {"company", "V"}};
  struct Case {
    std::string in, out;
  } ok[] = {
      {"{{inputs.company}} report", "Acme report"},
      {"{{ vars.listing }}", "L"},
      {"{{inputs.raw}}", "{{vars.x}}"},
      {"{{other.x}} {{inputs.a-b}} {{inputs.a.b}} {{INPUTS.company}} {{LLM:x}}",
       "{{other.x}} {{inputs.a-b}} {{inputs.a.b}} {{INPUTS.company}} {{LLM:x}}"},
      {"{{{inputs.company}}}", "{Acme}"},
  };
  // No model is passed, as none of these texts has a valid model slot. Unknown prefixes, names
  // with a dash or a second dot, and capital prefixes stay as literal text, and of three braces
  // the outer one survives.
  for (const auto& c : ok) EXPECT_EQ(fill_flow_argument(json(c.in), ctx, nullptr).value(), json(c.out)) << c.in;
  // A well-formed template without a value is an error and not literal text. The listing key
  // exists among the variables, but the inputs do not fall back to them.
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"{{inputs.listing}}", "unresolved template {{inputs.listing}}"},
      {"{{env.QCC_API_KEY}}", "unresolved template {{env.QCC_API_KEY}}"},
  };
  for (const auto& c : bad) EXPECT_EQ(fill_flow_argument(json(c.in), ctx, nullptr).error(), c.err) << c.in;
}

TEST(FlowStepArgs, LlmSlots) {
  FlowRunContext ctx;
  ctx.inputs = {{"q", "cats"}};
  // The variable repeats the secret, as a step's output might, so the prompt has to mask it there
  // as well.
  ctx.vars = {{"echo", "token=sekrit99"}};
  ctx.env = {{"API_KEY", "sekrit99"}};
  Recorder r;
  r.replies = {"  first\n", "second"};
  // Slots are filled in document order, nested ones included, so the first reply goes to the
  // string and the second to the member k. The number passes through, and a slot with an empty
  // instruction still asks.
  json args = json::array({"{{inputs.q}} then {{ llm: name it }}", 3, json{{"k", "{{llm:}}"}}});
  auto got = fill_flow_argument(args, ctx, r.ask(), {"sekrit99"});
  ASSERT_TRUE(got) << got.error();
  // The blanks and the line break around the first reply have been trimmed.
  EXPECT_EQ(*got, json::array({"cats then first", 3, json{{"k", "second"}}}));
  ASSERT_EQ(r.users.size(), 2u);
  // The environment contributes its key names only, and the secret inside the variable becomes
  // four bullets. Both prompts carry this same context.
  const std::string ctx_text =
      "{\n  \"env_keys\": [\n    \"API_KEY\"\n  ],\n  \"inputs\": {\n    \"q\": \"cats\"\n  },\n  \"vars\": {\n"
      "    \"echo\": \"token=\u2022\u2022\u2022\u2022\"\n  }\n}";
  EXPECT_EQ(r.users[0],
            "Flow context:\n" + ctx_text + "\n\nFill this argument:\nname it\n\nReply with the value only.");
  EXPECT_EQ(r.users[1], "Flow context:\n" + ctx_text + "\n\nFill this argument:\n\n\nReply with the value only.");
  EXPECT_EQ(r.users[0].find("sekrit99"), std::string::npos);

  Recorder failing;
  // The first slot succeeds and the second fails: the whole fill then returns the model's error,
  // with no partly filled arguments.
  failing.replies = {"ok", "!model down"};
  auto err = fill_flow_argument(json::array({"{{llm:a}}", "{{llm:b}}"}), ctx, failing.ask());
  EXPECT_EQ(err.error(), "model down");
}

// A value that lands in a shell tool's command line stays one literal piece of text for
// the shell wherever its template stands; other members and other tools get it as it is.
TEST(FlowStepArgs, ShellCommandValuesAreQuotedWhereTheyLand) {
  FlowRunContext ctx;
  ctx.vars = {{"page", "harmless; touch M #"}, {"sub", "$(touch M)`touch N`"}, {"q", "it's \"x\""}};
  ctx.env = {{"TOKEN", "a b'c"}};
  // The quoting depends on where the template stands. In the open, the value is wrapped in single
  // quotes. Inside single quotes, each quote of the value becomes '\'' to close, escape and
  // reopen. Inside double quotes, the dollar sign and the backtick get a backslash. Within $( )
  // the state starts afresh, so single quotes are right there even though the outer text is
  // double-quoted.
  struct Case {
    std::string name, command, want;
  } cases[] = {
      {"bare", "echo {{vars.page}}", "echo 'harmless; touch M #'"},
      {"spaced template", "echo {{ vars.page }} done", "echo 'harmless; touch M #' done"},
      {"single quotes", "echo '{{vars.q}}'", "echo 'it'\\''s \"x\"'"},
      {"double quotes", "echo \"{{vars.sub}}\"", "echo \"\\$(touch M)\\`touch N\\`\""},
      {"substitution inside double quotes", "echo \"$(printf %s {{vars.page}})\"",
       "echo \"$(printf %s 'harmless; touch M #')\""},
      {"env value", "curl -H {{env.TOKEN}}", "curl -H 'a b'\\''c'"},
      {"two in a row", "{{vars.page}}{{vars.q}}", "'harmless; touch M #''it'\\''s \"x\"'"},
      {"escaped template stays", "echo \\{{vars.page}}", "echo \\{{vars.page}}"},
  };
  for (const auto& c : cases) {
    // The last argument names the member that is a shell line, so note, filled from the same
    // variable, must come back unquoted.
    auto got = fill_flow_argument(json{{"command", c.command}, {"note", "{{vars.page}}"}}, ctx, nullptr, {}, "command");
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ((*got)["command"], c.want) << c.name;
    EXPECT_EQ((*got)["note"], "harmless; touch M #") << c.name;
  }
  // Not a shell line: the value goes in as it is.
  EXPECT_EQ(fill_flow_argument(json{{"command", "echo {{vars.page}}"}}, ctx, nullptr).value(),
            json({{"command", "echo harmless; touch M #"}}));
  // A model's reply is quoted like any value; a missing value still ends the fill.
  Recorder r;
  r.replies = {"x; rm -rf ~"};
  EXPECT_EQ(fill_flow_argument(json{{"command", "echo {{llm:pick}}"}}, ctx, r.ask(), {}, "command").value(),
            json({{"command", "echo 'x; rm -rf ~'"}}));
  EXPECT_EQ(fill_flow_argument(json{{"command", "echo {{vars.none}}"}}, ctx, nullptr, {}, "command").error(),
            "unresolved template {{vars.none}}");
}

TEST(FlowStepArgs, StripSiteOperators) {
  auto q = [](const std::string& tool, const std::string& query) {
    return strip_site_operators(traits_of(tool), json{{"query", query}, {"n", 2}});
  };
  // Both operators go whatever their case, and the blanks left behind shrink to one, while the
  // other member n is kept.
  EXPECT_EQ(q("web_search", "alpha site:beta  gamma SITE:delta"), (json{{"query", "alpha gamma"}, {"n", 2}}));
  EXPECT_EQ(q("web_search", "website:beta x")["query"], "website:beta x");
  EXPECT_EQ(q("read_url", "a site:b")["query"], "a site:b");
  // The operator ends at any blank, the vertical tab too; it may stand after punctuation
  // and name a host of any script.
  EXPECT_EQ(q("web_search", "site:a\vb c")["query"], "b c");
  EXPECT_EQ(q("web_search", "x:site:y z")["query"], "x: z");
  EXPECT_EQ(q("web_search", "café Site:été.fr ok")["query"], "café ok");
  // A query that is not a string is left alone and raises no error.
  EXPECT_EQ(strip_site_operators(traits_of("web_search"), json{{"query", 1}}), json({{"query", 1}}));
}

// Letters and blanks of every script count as such: a letter before "site:" keeps it in
// its word, and any blank ends an operator and parts the words.
TEST(FlowStepArgs, SiteOperatorsInCjkQueries) {
  // Full-width digits count as part of a word, so they shield "site:" as letters do, while marks
  // such as 。 and 「 do not. The closing 」 disappears with its operator, which runs on to the next
  // blank. A full-width spelling of the word itself is no operator.
  struct Case {
    const char* query;
    const char* kept;
  } cases[] = {
      {"企业名单site:qcc.com 上海", "企业名单site:qcc.com 上海"},
      {"site:x\u3000上海", "上海"},
      {"上海　site:qcc.com　企业名单", "上海 企业名单"},
      {"企业　　SITE:qcc.com  名单　site:tianyancha.com", "企业 名单"},
      {"网站site:beta 上海", "网站site:beta 上海"},
      {"２０２４site:x 上海", "２０２４site:x 上海"},
      {"上海。site:qcc.com 企业", "上海。 企业"},
      {"「site:qcc.com」 名单", "「 名单"},
      {"\u00a0site:x\u00a0上海\u3000", "上海"},
      {"ｓｉｔｅ:x 上海", "ｓｉｔｅ:x 上海"},
  };
  for (const auto& c : cases) {
    // The queries are pasted into JSON text unescaped, so a new case must not contain a double
    // quote or a backslash.
    const json args = json::parse(std::string(R"({"query": ")") + c.query + R"(", "n": 2})");
    EXPECT_EQ(strip_site_operators(traits_of("web_search"), args), (json{{"query", c.kept}, {"n", 2}})) << c.query;
  }
}
