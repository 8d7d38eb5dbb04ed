// Speech to text with stand-in whisper programs first on PATH (the real engines are not
// packaged here): each checks its argument list and writes what the real one writes.
#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

// Runs the transcribe and whisper_models tools against small shell scripts that play ffmpeg and
// the speech engines. PATH holds only the workspace's bin folder, so a test decides which engines
// exist by the scripts it writes there. A transcribe call passes the input through ffmpeg, hands
// the resulting wav to the engine and moves the engine's file to the requested output. The engine
// scripts record their arguments in engine.args, which engine_args reads back after the call.
class Transcribe : public MediaTest {
 protected:
  void SetUp() override {
    std::ofstream(at("talk.wav")) << "x";
    // ffmpeg writes its last argument (the 16 kHz intermediate).
    write_script(at("bin"), "ffmpeg", "for last; do :; done\necho wav > \"$last\"\n");
    // With no system folders on PATH, the scripts can use only shell builtins such as echo, printf
    // and case.
    env.set("PATH", at("bin").string());
  }
  // whisper.cpp: "-m M -f WAV -of BASE -np -o<fmt> [-l L]"; writes BASE.<fmt> with `text`.
  void whisper_cpp(const std::string& name, const std::string& text = "hello world") {
    // Arguments are saved one per line and overwritten on each run, so the file describes the
    // latest call. A misplaced option exits with 9 and an unknown format flag with 8, which makes
    // the tool's call fail. The text is written without a trailing newline, and it must not
    // contain a single quote because the script wraps it in them.
    write_script(at("bin"), name,
                 "printf '%s\\n' \"$@\" > " + at("engine.args").string() +
                     "\n[ \"$1\" = -m ] && [ \"$3\" = -f ] && [ \"$5\" = -of ] && [ \"$7\" = -np ] || exit 9\n"
                     "case $8 in -otxt) e=txt;; -osrt) e=srt;; -ovtt) e=vtt;; -oj) e=json;; *) exit 8;; esac\n"
                     "printf '%s' '" +
                     text + "' > \"$6.$e\"\n");
  }
  // openai-whisper: "WAV --output_format F --output_dir D --verbose False …"; writes D/<wav stem>.F.
  void openai_whisper() {
    // The first argument loses its folder and its .wav ending, so dir/b.wav with format txt and
    // folder D is written to D/b.txt.
    write_script(at("bin"), "whisper",
                 "printf '%s\\n' \"$@\" > " + at("engine.args").string() +
                     "\nb=${1##*/}\nprintf 'spoken' > \"$5/${b%.wav}.$3\"\n");
  }
  // Blank lines are kept, so an empty argument still takes its place in the list and the indexes
  // stay right.
  std::vector<std::string> engine_args() {
    std::vector<std::string> out;
    std::istringstream in(slurp(at("engine.args")));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  ScopedEnv env;
};

TEST_F(Transcribe, WhisperCppWithAWorkspaceModel) {
  whisper_cpp("whisper-cli");
  write_script(at("bin"), "whisper", "exit 7\n");  // later in the engine order: never run
  fs::create_directories(at(".varnel/whisper"));
  // Tiny is written first, yet base must be chosen. The model in the home cache sorts ahead of
  // both by name, but the workspace folder takes precedence.
  std::ofstream(at(".varnel/whisper/ggml-tiny.bin")) << "m";
  std::ofstream(at(".varnel/whisper/ggml-base.bin")) << "m";
  fs::create_directories(home.path() / ".cache/whisper");
  std::ofstream(home.path() / ".cache/whisper/ggml-aaa.bin") << "m";
  // The format is accepted in capitals and reported in lower case, while an empty language is
  // still passed on as an argument.
  auto r =
      ok("transcribe", {{"input_path", "talk.wav"}, {"output_path", "talk.txt"}, {"format", "TXT"}, {"language", ""}});
  EXPECT_EQ(r, json({{"bytes", 11},
                     {"engine", "whisper.cpp"},
                     {"format", "txt"},
                     {"ok", true},
                     {"output", at("talk.txt").string()},
                     {"preview", "hello world"}}));
  auto a = engine_args();
  // Ten entries: the flags and values of -m, -f and -of, then -np, -otxt, -l and the empty
  // language.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[1], at(".varnel/whisper/ggml-base.bin").string());
  EXPECT_TRUE(a[3].ends_with("/talk.vr_whisper_16k.wav"));
  EXPECT_EQ(a[8], "-l");
  EXPECT_EQ(a[9], "");
  // The run's files are gone; only the transcript is left beside the input.
  std::set<std::string> names;
  // Only the top level is listed, and a set is used because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(ws_dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".varnel", "bin", "engine.args", "talk.txt", "talk.wav"}));
}

TEST_F(Transcribe, FormatsMovesAndStaleFiles) {
  // At 401 characters the text is one longer than the preview keeps, so the cut to 400 plus an
  // ellipsis shows below.
  whisper_cpp("whisper-cpp", std::string(401, 'a'));
  std::ofstream(at("m.bin")) << "m";
  // A file of the user's where the engine's own name would fall is neither overwritten
  // nor taken for the transcript.
  std::ofstream(at("notes.srt")) << "mine";
  // The output's extension need not match the format: SRT text lands in notes.md.
  auto srt = ok("transcribe",
                {{"input_path", "talk.wav"}, {"output_path", "notes.md"}, {"format", "srt"}, {"model_path", "m.bin"}});
  // An srt result carries a null preview, whereas the json one below has text.
  EXPECT_EQ(srt["preview"], nullptr);
  EXPECT_EQ(slurp(at("notes.md")), std::string(401, 'a'));
  EXPECT_EQ(slurp(at("notes.srt")), "mine");
  auto js = ok("transcribe",
               {{"input_path", "talk.wav"}, {"output_path", "t.json"}, {"format", "json"}, {"model_path", "m.bin"}});
  EXPECT_EQ(engine_args()[7], "-oj");
  EXPECT_EQ(js["preview"], std::string(400, 'a') + "…");
  EXPECT_TRUE(err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "t.json"}, {"model_path", "m.bin"}})
                  .starts_with("Refusing to overwrite existing file: "));
  // An engine that writes nothing.
  write_script(at("bin"), "whisper-cpp", "exit 0\n");
  // Exit status 0 alone does not count as success; the expected file must be there too. Its name
  // comes from the output's stem, x, plus the suffix of the intermediate wav.
  const std::string missing =
      err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "x.txt"}, {"model_path", "m.bin"}});
  EXPECT_TRUE(missing.starts_with("whisper-cli finished but expected output missing: ")) << missing;
  EXPECT_TRUE(missing.ends_with("/x.vr_whisper_16k.txt")) << missing;
}

TEST_F(Transcribe, OpenAiWhisper) {
  openai_whisper();
  // For this engine model_path can be a bare model name, passed on as it stands with no file of
  // that name needed.
  auto r =
      ok("transcribe",
         {{"input_path", "talk.wav"}, {"output_path", "out/talk.txt"}, {"model_path", "base"}, {"language", "en"}});
  EXPECT_EQ(r["engine"], "openai-whisper");
  EXPECT_EQ(r["preview"], "spoken");
  EXPECT_EQ(slurp(at("out/talk.txt")), "spoken");
  auto a = engine_args();
  ASSERT_EQ(a.size(), 11u);
  // The output folder is compared with itself because only its position matters here; the wav path
  // at index 0 is left out.
  EXPECT_EQ((std::vector<std::string>(a.begin() + 1, a.end())),
            (std::vector<std::string>{"--output_format", "txt", "--output_dir", a[4], "--verbose", "False", "--model",
                                      "base", "--language", "en"}));
}

TEST_F(Transcribe, Failures) {
  struct Case {
    json args;
    std::string message;
  };
  const std::string no_engine =
      "No local whisper binary on PATH (tried whisper-cli, whisper-cpp, whisper). Install whisper.cpp or "
      "openai-whisper, then retry. Use whisper_models to inspect models.";
  // No engine exists yet, so the first three rows also show that input and format are checked
  // before the engine search. Unlike capitals, a leading blank in the format is not forgiven.
  std::vector<Case> cases = {
      {{{"input_path", "none.wav"}, {"output_path", "o.txt"}}, "Input media not found: " + at("none.wav").string()},
      {{{"input_path", "talk.wav"}, {"output_path", "o.txt"}, {"format", " txt"}},
       "format must be one of: txt, srt, vtt, json."},
      {{{"input_path", "talk.wav"}, {"output_path", "o.txt"}, {"format", "md"}},
       "format must be one of: txt, srt, vtt, json."},
      {{{"input_path", "talk.wav"}, {"output_path", "o.txt"}}, no_engine},
  };
  // Has to run before an engine script is written below, or the last row would find one.
  for (const auto& c : cases) EXPECT_EQ(err("transcribe", c.args), c.message) << c.args.dump();
  whisper_cpp("whisper-cli");
  EXPECT_EQ(err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "o.txt"}, {"model_path", "nope.bin"}}),
            "model_path not found: " + at("nope.bin").string());
  // An empty model_path is an error and does not fall back to the model search.
  EXPECT_EQ(err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "o.txt"}, {"model_path", ""}}),
            "path must be non-empty.");
  // The .pt file is in a searched folder but does not serve whisper.cpp, so the call still asks
  // for a model.
  fs::create_directories(at("whisper-models"));
  std::ofstream(at("whisper-models/model.pt")) << "m";
  EXPECT_EQ(err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "o.txt"}}),
            "whisper.cpp requires model_path (ggml/bin). Place a model under ~/.cache/whisper or pass model_path. Use "
            "whisper_models to list.");
  // With an engine and a valid model in place, the missing ffmpeg is the only thing left to fail.
  fs::remove(at("bin/ffmpeg"));
  std::ofstream(at("m.bin")) << "m";
  EXPECT_EQ(err("transcribe", {{"input_path", "talk.wav"}, {"output_path", "o.txt"}, {"model_path", "m.bin"}}),
            media::kFfmpegMissing);
}

TEST_F(Transcribe, WhisperModels) {
  // Having no engine and no models is a normal answer here, with null and an empty list, not an
  // error.
  auto none = ok("whisper_models", json::object());
  EXPECT_EQ(none["binary"], nullptr);
  EXPECT_EQ(none["models"], json::array());
  whisper_cpp("whisper-cli");
  fs::create_directories(at("whisper-models"));
  // Three names should be listed and two left out; the .onnx and .q5 files show that more than
  // .bin and .pt can qualify.
  for (const char* f : {"model.pt", "whisper-large.onnx", "ggml-model.q5", "WHISPER.txt", "notes.txt"})
    std::ofstream(at(std::string("whisper-models/") + f)) << "12345";
  auto r = ok("whisper_models", json::object());
  EXPECT_EQ(r["binary"], json({{"kind", "whisper.cpp"}, {"path", at("bin/whisper-cli").string()}}));
  std::set<std::string> listed;
  for (const auto& m : r["models"]) {
    listed.insert(fs::path(m["path"].get<std::string>()).filename().string());
    EXPECT_EQ(m["bytes"], 5);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"model.pt", "whisper-large.onnx", "ggml-model.q5"}));
  // The order is the search order, workspace before home. Folders are returned whether or not they
  // exist, since this test creates only whisper-models.
  EXPECT_EQ(media::whisper_model_dirs(ws()),
            (std::vector<fs::path>{ws() + "/.varnel/whisper", ws() + "/whisper-models", home.path() / ".cache/whisper",
                                   home.path() / ".cache/whisper.cpp", home.path() / "whisper.cpp/models"}));
}

}  // namespace
}  // namespace varnel::testing
