/*
 * Registers small commands on a dispatcher, calls them with JSON arguments and checks the reply or
 * the exact error text. Nearly every test uses an executor that runs the job on the calling
 * thread, so the answer is there when the call returns; one test uses real threads to check
 * ordering. A body reads its arguments through the Call it is given, and a failed read ends the
 * body and becomes the error reply. Local types reach the decoder either by a hand-written
 * decode_value or by a list of described fields, and both must give the same style of message.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "ipc/dispatcher.hpp"

using namespace varnel;
using namespace varnel::ipc;

namespace {
// The state registry starts empty, so a command that asks for managed state fails here. The
// executor runs each job in place, which lets tests read results without waiting.
Dispatcher make() {
  return Dispatcher(std::make_shared<StateRegistry>(), [](const std::function<void()>& f) { f(); });
}

// Runs a one-argument command reading `key` as T and echoing it back.
template <class T>
Result<ojson> echo(json args, const std::string& key = "value") {
  // A new dispatcher for each call keeps the fixed name `echo_value` free, since registering a
  // name twice throws.
  auto d = make();
  d.sync("echo_value", [key](Call& c) -> Result<ojson> {
    // Plain json needs to_ordered to become the reply type, while the other types construct an
    // ojson directly. With `if constexpr` only the matching return is instantiated for a given T.
    if constexpr (std::is_same_v<T, json>)
      return to_ordered(c.arg<json>(key));
    else
      return ojson(c.arg<T>(key));
  });
  return d.call("echo_value", std::move(args));
}

// Builds the full message around a decoder's own text. The key `value` and the command name are
// fixed, so it fits only echo calls that keep the default key.
std::string frame(std::string_view detail) {
  return fmt::format("invalid args `value` for command `echo_value`: {}", detail);
}

struct Point {
  std::int64_t x;
  std::optional<std::string> label;
};
// The Tag argument carries only the type, so overload resolution picks this decoder when an
// argument is read as Point. Errors are returned bare; the `invalid args ...` frame is added by
// the call that reads the argument. x is read before label, so a bad x is the one reported when
// both are wrong.
Result<Point> decode_value(const json& j, Tag<Point>) {
  if (!j.is_object()) return fail(type_mismatch(j, "struct Point"));
  VR_TRY(x, member<std::int64_t>(j, "x"));
  // An absent label decodes to nullopt and is no error, whereas an absent x fails with "missing
  // field `x`".
  VR_TRY(label, member<std::optional<std::string>>(j, "label"));
  return Point{x, label};
}

// A parameters record: camelCase keys over snake_case members, required and optional.
struct RenameParams {
  std::string task_id;
  std::optional<std::int64_t> limit;
  std::vector<std::string> new_names;
};
// The order of the fields here is the order in which they are read, and so decides which error is
// given when several are bad. Reordering them changes the texts expected in ParametersRecordTable.
VARNEL_RECORD(RenameParams, field("taskId", &T::task_id), field("limit", &T::limit), field("newNames", &T::new_names))
}  // namespace

TEST(Call, IntegerArgumentTable) {
  auto d = make();
  d.sync("delete_api_key", [](Call& c) -> Result<ojson> { return ojson(c.arg<std::int64_t>("id")); });
  EXPECT_EQ(*d.call("delete_api_key", {{"id", 7}}), 7);
  // 7.0 is refused although it is a whole number: the JSON value is a float and no float is
  // converted to an integer. Null counts as a wrong type, not as a missing key.
  for (json bad : {json("7"), json(7.5), json(7.0), json(nullptr), json(true)}) {
    auto r = d.call("delete_api_key", {{"id", bad}});
    ASSERT_FALSE(r) << bad.dump();
    // Only the start is compared, because the rest of the text names the offending value and
    // differs from case to case.
    EXPECT_TRUE(r.error().starts_with("invalid args `id` for command `delete_api_key`: invalid type")) << r.error();
  }
  // A key that is not there has its own text, distinct from the `invalid type` given for a null.
  EXPECT_EQ(d.call("delete_api_key", json::object()).error(),
            "invalid args `id` for command `delete_api_key`: command delete_api_key missing required key id");
}

TEST(Call, UnknownNamesAreExact) {
  auto d = make();
  d.sync("get_tasks", [](Call&) -> Result<ojson> { return ojson::array(); });
  EXPECT_TRUE(d.call("get_tasks"));
  // Near misses in case, in spaces and in length must all fail, so lookup neither trims, folds
  // case nor matches prefixes. The text repeats the name just as it was sent.
  for (auto n : {"Get_tasks", "get_tasks ", "get_task", " get_tasks", "GET_TASKS", "open_url"})
    EXPECT_EQ(d.call(n).error(), fmt::format("Command {} not found", n));
}

TEST(Call, ValueTypeTable) {
  // Numbers parsed from text, so 7.0 and 7e0 reach the reader as written.
  auto num = [](const char* text) { return json{{"value", json::parse(text)}}; };
  EXPECT_EQ(*echo<std::int64_t>(num("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*echo<std::int64_t>(num("9223372036854775807")), INT64_MAX);
  // One above INT64_MAX still fits an unsigned 64-bit integer, so the parser keeps it as an
  // integer. The failure is therefore one of range, `invalid value`, not `invalid type`.
  EXPECT_EQ(echo<std::int64_t>(num("9223372036854775808")).error(),
            frame("invalid value: integer `9223372036854775808`, expected i64"));
  EXPECT_EQ(echo<std::int64_t>(num("7.0")).error(), frame("invalid type: floating point `7.0`, expected i64"));
  // An exponent makes the parser produce a float, so 7e0 is refused like 7.0. Only the refusal is
  // checked here, not its text.
  EXPECT_FALSE(echo<std::int64_t>(num("7e0")));
  EXPECT_EQ(*echo<std::uint16_t>(num("65535")), 65535);
  EXPECT_EQ(echo<std::uint16_t>(num("65536")).error(), frame("invalid value: integer `65536`, expected u16"));
  // A negative number for an unsigned type is also reported as out of range, not wrapped round to
  // 65535.
  EXPECT_EQ(echo<std::uint16_t>(num("-1")).error(), frame("invalid value: integer `-1`, expected u16"));

  // An empty string is a valid value and is not treated as missing.
  EXPECT_EQ(*echo<std::string>({{"value", ""}}), "");
  EXPECT_EQ(echo<std::string>({{"value", nullptr}}).error(), frame("invalid type: null, expected a string"));
  EXPECT_EQ(echo<std::string>({{"value", 7}}).error(), frame("invalid type: integer `7`, expected a string"));
  EXPECT_EQ(*echo<bool>({{"value", false}}), false);
  EXPECT_EQ(echo<bool>({{"value", 1}}).error(), frame("invalid type: integer `1`, expected a boolean"));
  EXPECT_EQ(echo<bool>({{"value", "true"}}).error(), frame("invalid type: string \"true\", expected a boolean"));
  // Integers widen to double, though the opposite direction is refused above.
  EXPECT_EQ(*echo<double>({{"value", 2}}), 2.0);
  // Reading as json accepts what is there, including null, which the typed readers above refuse.
  for (json any : {json(nullptr), json::array({1}), json("x"), json::object()})
    EXPECT_EQ(*echo<json>({{"value", any}}), to_ordered(any));
  // `{"a", 1}` becomes a JSON array because its elements are not key and value pairs. The first
  // element passes and the second fails; the message describes that element alone, with no index.
  EXPECT_EQ(echo<std::vector<std::string>>({{"value", {"a", 1}}}).error(),
            frame("invalid type: integer `1`, expected a string"));
}

TEST(Call, OptionalArguments) {
  auto d = make();
  d.sync("restore_conversation_checkpoint", [](Call& c) -> Result<ojson> {
    // opt gives nullopt both for an absent key and for an explicit null, so the default applies in
    // the two cases alike.
    auto mode = c.opt<std::string>("mode");
    return ojson(mode.value_or("default"));
  });
  EXPECT_EQ(*d.call("restore_conversation_checkpoint", json::object()), "default");
  EXPECT_EQ(*d.call("restore_conversation_checkpoint", {{"mode", nullptr}}), "default");
  // A key the body never reads is ignored and does not make the call fail.
  EXPECT_EQ(*d.call("restore_conversation_checkpoint", {{"mode", "keep"}, {"extra", 1}}), "keep");
  // A present value of the wrong type is an error even for an optional argument; it does not fall
  // back to the default.
  EXPECT_EQ(d.call("restore_conversation_checkpoint", {{"mode", 3}}).error(),
            "invalid args `mode` for command `restore_conversation_checkpoint`: invalid type: integer `3`, expected a "
            "string");
}

TEST(Call, KeysAreReadAsWritten) {
  auto d = make();
  d.sync("get_task_steps", [](Call& c) -> Result<ojson> { return ojson(c.arg<std::string>("taskId")); });
  EXPECT_EQ(*d.call("get_task_steps", {{"taskId", "t1"}}), "t1");
  // Snake case is not mapped to camel case, so `task_id` leaves `taskId` missing. A caller that
  // spells a key differently gets an error naming the expected one.
  EXPECT_EQ(d.call("get_task_steps", {{"task_id", "t1"}}).error(),
            "invalid args `taskId` for command `get_task_steps`: command get_task_steps missing required key taskId");
}

TEST(Call, RecordsDecodeMemberByMember) {
  auto run = [](json v) {
    auto d = make();
    d.sync("place_point", [](Call& c) -> Result<ojson> {
      // Goes through the decode_value overload for Point at the top, so its member errors show up
      // inside the frame that names `point`, not the member.
      auto p = c.arg<Point>("point");
      return ojson{{"x", p.x}, {"label", p.label ? ojson(*p.label) : ojson(nullptr)}};
    });
    return d.call("place_point", {{"point", v}});
  };
  EXPECT_EQ(*run({{"x", 3}}), (ojson{{"x", 3}, {"label", nullptr}}));
  EXPECT_EQ(run({{"label", "a"}}).error(), "invalid args `point` for command `place_point`: missing field `x`");
  EXPECT_EQ(run({{"x", "3"}}).error(),
            "invalid args `point` for command `place_point`: invalid type: string \"3\", expected i64");
  // Even an empty array is refused by the is_object check before any member is looked up.
  EXPECT_EQ(run(json::array()).error(),
            "invalid args `point` for command `place_point`: invalid type: sequence, expected struct Point");
}

TEST(Call, FirstBadParameterStopsTheBody) {
  auto d = make();
  bool ran = false;
  d.sync("rename_item", [&](Call& c) -> Result<ojson> {
    // The value is returned directly, not as a Result to test, so a failure has to leave the body
    // from here. Later statements may rely on the earlier reads having succeeded.
    c.arg<std::string>("id");
    c.arg<std::string>("name");
    ran = true;
    return ojson(nullptr);
  });
  // id has the wrong type and name is absent as well; the first read decides the message, and
  // `ran` stays false.
  EXPECT_EQ(d.call("rename_item", {{"id", 1}}).error(),
            "invalid args `id` for command `rename_item`: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(ran);
}

TEST(Call, RawBytesPayload) {
  auto d = make();
  d.sync("set_task_mode", [](Call& c) -> Result<ojson> { return ojson(c.opt<std::string>("mode").value_or("")); });
  d.sync("get_home_dir", [](Call&) -> Result<ojson> { return ojson("/home"); });
  auto invoke_raw = [&](std::string name) {
    // Starts as a failure, so a reply that never came would show up as "unanswered" and not as a
    // pass.
    Result<ojson> out = fail("unanswered");
    // The `true` marks the payload as bytes. The empty object beside it would otherwise make opt
    // return nullopt.
    Invocation inv{std::move(name), json::object(), true, "main"};
    // The callback writes to a local by reference. That works because the executor runs in place,
    // so the reply has been given before invoke returns.
    EXPECT_TRUE(d.invoke(std::move(inv), [&](Result<ojson> r) { out = std::move(r); }));
    return out;
  };
  // An optional argument does not soften this: asking a bytes payload for any key fails, as the
  // wish for `mode` shows.
  EXPECT_EQ(invoke_raw("set_task_mode").error(),
            "invalid args `mode` for command `set_task_mode`: command set_task_mode expected a value for key mode but "
            "the IPC call used a bytes payload");
  // The payload kind matters only when an argument is read, so a command without arguments answers
  // as usual.
  EXPECT_EQ(*invoke_raw("get_home_dir"), "/home");
  EXPECT_EQ(*d.call("get_home_dir", {{"anything", {1, 2}}}), "/home");
}

TEST(Call, RepliesAndFailures) {
  auto d = make();
  // A Status carries no value, so success is sent as JSON null.
  d.sync("clear_all_items", [](Call&) { return reply(Status{}); });
  d.sync("lock_the_store", [](Call&) -> Result<ojson> { return fail("Failed to lock db"); });
  // The body itself succeeds: ojson stores the bytes 0xff 0xfe unchecked, and they only prove
  // unusable as JSON text afterwards. The call must then turn that success into an error.
  d.sync("bad_text_value", [](Call&) -> Result<ojson> { return ojson(std::string("\xff\xfe")); });
  // An int does not derive from std::exception, so a handler for that type alone would let it
  // escape from the call.
  d.sync("throws_oddly", [](Call&) -> Result<ojson> { throw 42; });
  d.sync("needs_db_state", [](Call& c) -> Result<ojson> {
    // Nothing was put in the registry, so the lookup by type fails. "db" serves as the field name
    // in the message.
    c.state<Point>("db");
    return ojson(nullptr);
  });
  EXPECT_EQ(*d.call("clear_all_items"), nullptr);
  EXPECT_EQ(d.call("lock_the_store").error(), "Failed to lock db");
  auto bad = d.call("bad_text_value");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("invalid UTF-8"), std::string::npos) << bad.error();
  EXPECT_FALSE(d.call("throws_oddly"));
  EXPECT_EQ(d.call("needs_db_state").error(),
            "state not managed for field `db` on command `needs_db_state`. You must call `.manage()` before using this "
            "command");
}

TEST(Call, AsyncCommandNeverDelaysALaterSyncOne) {
  std::vector<std::thread> threads;
  // Every job gets a thread of its own, kept in the vector so the test can join it. `threads` is
  // captured by reference and has to outlive the dispatcher's use of it.
  Dispatcher d(std::make_shared<StateRegistry>(), [&](std::function<void()> f) { threads.emplace_back(std::move(f)); });
  std::promise<void> release;
  // A shared_future can be copied, which the stored command body needs; a plain future could only
  // be moved.
  auto released = release.get_future().share();
  d.async("start_mission", [released](Call&) -> Result<ojson> {
    released.wait();
    return ojson("async");
  });
  d.sync("get_tasks", [](Call&) -> Result<ojson> { return ojson("sync"); });

  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](Result<ojson> r) {
    // Replies arrive on both the test's thread and the async command's thread, so the vector needs
    // the lock.
    std::lock_guard lk(mu);
    order.push_back(r->get<std::string>());
  };
  ASSERT_TRUE(d.invoke({"start_mission"}, record));
  ASSERT_TRUE(d.invoke({"get_tasks"}, record));  // answered before invoke returns
  {
    std::lock_guard lk(mu);
    // The async body cannot have answered yet, because its release comes later. The sync reply
    // standing alone proves that it did not queue behind the first command.
    EXPECT_EQ(order, std::vector<std::string>{"sync"});
  }
  // Must come before the joins: the async body waits for this, and joining first would block for
  // ever.
  release.set_value();
  for (auto& t : threads) t.join();
  // Read without the lock, since the joins have ended every other thread that could write.
  EXPECT_EQ(order, (std::vector<std::string>{"sync", "async"}));
}

namespace call_fields {
struct Point {
  std::string name;
  std::int32_t x = 0;
  std::optional<std::string> note;
};
// The pointer is never read; its type selects this overload. The returned record gives the name
// used in messages, the keys and the members, in reading order.
constexpr auto describe(const Point*) {
  return fields::record("Point", fields::field("name", &Point::name), fields::field("x", &Point::x),
                        fields::field("note", &Point::note));
}

// Members from a shared base, a shown-only converter, a key left out when absent and a
// stored-only field: decoding reads the plain JSON form of what is shown.
struct Base {
  std::string id;
};
struct Tagged : Base {
  double score = 0;
  std::optional<std::string> label;
  std::string stored;
};
constexpr auto describe(const Tagged*) {
  using T = Tagged;
  using fields::field;
  // Three fields carry display or storage options, and the test below checks what those mean for
  // decoding: the converter does not make null acceptable for score, an absent label is fine, and
  // a value for `stored` is not taken in. `&T::id` names a member inherited from Base.
  return fields::record("Tagged", field("id", &T::id), field("score", &T::score).with<fields::FiniteOrNull>(),
                        field("label", &T::label).omit_when_absent(), field("stored", &T::stored).row_only());
}
}  // namespace call_fields

TEST(Call, DescribedRecordDecodingReadsWhatIsShown) {
  using call_fields::Tagged;
  auto ok = decode_value(json::parse(R"({"id":"t","score":0.5,"stored":"ignored"})"), Tag<Tagged>{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, "t");
  EXPECT_EQ(ok->score, 0.5);
  EXPECT_FALSE(ok->label);
  // The JSON did hold a value for this key, but a row_only field keeps its default.
  EXPECT_EQ(ok->stored, "");
  // The converter on score may show null, but reading does not reverse that: a null is refused as
  // a wrong type for f64.
  auto bad = decode_value(json::parse(R"({"id":"t","score":null})"), Tag<Tagged>{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: null, expected f64");
}

// A described record decodes with the bridge's own texts, member by member in order.
TEST(Call, DescribedRecordDecoding) {
  using call_fields::Point;
  auto ok = decode_value(json::parse(R"({"name":"a","x":2})"), Tag<Point>{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->x, 2);
  EXPECT_FALSE(ok->note);
  struct Case {
    const char* in;
    const char* error;
  };
  for (const Case& c :
       {Case{R"([1])", "invalid type: sequence, expected struct Point"}, Case{R"({"x":2})", "missing field `name`"},
        Case{R"({"name":"a","x":"2"})", "invalid type: string \"2\", expected i32"}}) {
    auto r = decode_value(json::parse(c.in), Tag<Point>{});
    ASSERT_FALSE(r) << c.in;
    // The texts are bare because decode_value is called directly, with no command around it to add
    // the `invalid args` frame.
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

// A parameters record reads each field as arg (opt for an optional one) would under its
// key, in field order: the same texts, the first failing field's given.
TEST(Call, ParametersRecordTable) {
  auto d = make();
  d.sync("rename_all", [](Call& c) -> Result<ojson> {
    auto p = c.params<RenameParams>();
    return ojson{{"task", p.task_id}, {"limit", p.limit ? ojson(*p.limit) : ojson(nullptr)}, {"names", p.new_names}};
  });
  auto ok = d.call("rename_all", {{"taskId", "t1"}, {"newNames", {"a", "b"}}});
  ASSERT_TRUE(ok) << ok.error();
  // Comparing the dumped text also pins the key order, which ojson keeps as inserted.
  EXPECT_EQ(ok->dump(), R"({"task":"t1","limit":null,"names":["a","b"]})");
  EXPECT_EQ(d.call("rename_all", {{"taskId", "t1"}, {"limit", nullptr}, {"newNames", json::array()}})->at("limit"),
            nullptr);
  struct Row {
    json args;
    std::string error;
  };
  const std::string head = "invalid args `";
  // Each row begins with the key that should be blamed. In the third, taskId, limit and newNames
  // are all bad or absent, yet only taskId is reported; correcting taskId moves the blame to
  // limit, and then to newNames.
  for (const auto& [args, error] : std::vector<Row>{
           {json::object(), "taskId` for command `rename_all`: command rename_all missing required key taskId"},
           {{{"newNames", json::array()}},
            "taskId` for command `rename_all`: command rename_all missing required key taskId"},
           {{{"taskId", 7}, {"limit", "x"}},
            "taskId` for command `rename_all`: invalid type: integer `7`, expected a string"},
           {{{"taskId", "t1"}, {"limit", "x"}},
            "limit` for command `rename_all`: invalid type: string \"x\", expected i64"},
           {{{"taskId", "t1"}, {"limit", 3}},
            "newNames` for command `rename_all`: command rename_all missing required key newNames"},
           {{{"taskId", "t1"}, {"newNames", {"a", 1}}},
            "newNames` for command `rename_all`: invalid type: integer `1`, expected a string"},
       }) {
    auto r = d.call("rename_all", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), head + error) << args.dump();
  }
}

namespace varnel::ipc {
namespace {

struct NulCaseParams {
  std::string path;
  std::optional<std::string> dest_zip;
  std::vector<std::string> file_paths;
  std::optional<std::string> tool_name;
  std::string content;
};
// `path` and `content` have the same type and the same plain field entry, yet only one of them
// refuses a NUL. Nothing but the key and the member name tells them apart here, so take care when
// renaming.
VARNEL_RECORD(NulCaseParams, field("path", &T::path), field("destZip", &T::dest_zip),
              field("filePaths", &T::file_paths), field("toolName", &T::tool_name), field("content", &T::content))

// A path or a name with a NUL names no file: the command fails as for a missing one before
// its body runs; any other text keeps its NUL.
TEST(Call, APathOrANameWithANulIsAFileThatIsNotThere) {
  auto d = Dispatcher(std::make_shared<StateRegistry>(), [](const std::function<void()>& f) { f(); });
  int ran = 0;
  d.sync("take_paths", [&](Call& c) -> Result<ojson> {
    auto p = c.params<NulCaseParams>();
    // Counts the bodies that got past params, which shows whether a refusal came before or after
    // it.
    ++ran;
    return ojson(p.content.size());
  });
  // Built by count, because a "\0" literal converted to std::string would stop at the NUL and give
  // an empty string.
  const std::string nul(1, '\0');
  const json base{{"path", "/w/a"}, {"filePaths", json::array({"/w/b"})}, {"content", "x" + nul + "y"}};
  // "x", NUL and "y" make 3 characters, so the content arrived whole and was not cut at the NUL.
  EXPECT_EQ(*d.call("take_paths", base), 3);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, json>>{{"path", "/w/folder" + nul + "/elsewhere"},
                                                 {"destZip", "/w/a" + nul + ".zip"},
                                                 {"filePaths", json::array({"/w/b", "/w/c" + nul})},
                                                 {"toolName", "made" + nul + "evil"}}) {
    // Each round spoils a single key of a valid set, so the failure can come only from that key.
    // The list case puts the NUL in the second element, so checking the first is not enough.
    json args = base;
    args[key] = value;
    auto r = d.call("take_paths", args);
    ASSERT_FALSE(r) << key;
    // The text is that of a missing file, without the `invalid args` frame that other parameter
    // errors have.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << key;
  }
  // Only the valid call reached the body.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace varnel::ipc
