// The audio and video tools with the real ffmpeg (fixtures from its lavfi sources),
// outputs measured with ffprobe; the argument lists through a recording stand-in.
#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

// Tests use either the real ffmpeg or a script in its place. record_ffmpeg() installs the script,
// a tool call runs it, and args() then reads what that one call passed.
class AvTools : public MediaTest {
 protected:
  // A stand-in ffmpeg first on PATH that writes its arguments, one per line, and what it
  // reads at the name after -i, and creates its last argument; exits with `code`.
  void record_ffmpeg(int code = 0) {
    // The first loop looks for the word after -i and copies that file's content to "read". The
    // second loop does nothing but leave the last argument, the output path, in $last.
    write_script(at("bin"), "ffmpeg",
                 "printf '%s\\n' \"$@\" > " + at("args").string() +
                     "\nprev=\nfor a; do [ \"$prev\" = -i ] && cat \"$a\" > " + at("read").string() +
                     "; prev=$a; done\nfor last; do :; done\n" +
                     (code ? "echo 'bad input' >&2; exit " + std::to_string(code) + "\n" : "echo x > \"$last\"\n"));
    // The old PATH stays behind the new directory because the script itself needs cat.
    env.set("PATH", at("bin").string() + ":" + std::getenv("PATH"));
  }
  // The arguments, the input's name as "{input}": a name of the call's own that keeps the
  // input's extension and leads to the file the call opened, whatever its path names now.
  std::vector<std::string> args() {
    // Fits only calls whose input is a .wav file that holds just "x", since the checks below
    // expect both.
    std::vector<std::string> out;
    std::istringstream in(slurp(at("args")));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // Starts at 1 because each step looks at the argument before it.
    for (std::size_t i = 1; i < out.size(); ++i)
      if (out[i - 1] == "-i") {
        EXPECT_TRUE(out[i].ends_with("/input.wav") && !out[i].starts_with(ws_dir.path().string())) << out[i];
        // The name differs from call to call; with a fixed word in its place, whole lists can be
        // compared.
        out[i] = "{input}";
      }
    // The script read "x" through the name it was given, so that name leads to the real input.
    EXPECT_EQ(slurp(at("read")), "x");
    // Removed so that a later call which reads nothing cannot pass on the copy left by this one.
    fs::remove(at("read"));
    return out;
  }
  ScopedEnv env;
};

TEST_F(AvTools, RealRuns) {
  VR_NEED("ffmpeg");
  VR_NEED("ffprobe");
  make_tone(at("tone.wav"), 4);
  make_clip(at("clip.mp4"), 3);
  // The format is trimmed, loses its dot and is lowered, so " .MP3 " becomes mp3. The output path
  // has no extension and therefore gets that one.
  auto conv = ok("media_convert", {{"input_path", "tone.wav"}, {"output_path", "song"}, {"format", " .MP3 "}});
  EXPECT_EQ(conv, json({{"format", "mp3"}, {"ok", true}, {"output", at("song.mp3").string()}}));
  EXPECT_NEAR(media_seconds(at("song.mp3")), 4.0, 0.1);
  auto clip =
      ok("audio_clip", {{"input_path", "tone.wav"}, {"output_path", "cut.wav"}, {"start_ms", 1000}, {"end_ms", 3500}});
  EXPECT_EQ(clip["end_ms"], 3500);
  // 3500 - 1000 ms leaves 2.5 seconds.
  EXPECT_NEAR(media_seconds(at("cut.wav")), 2.5, 0.05);
  auto frame =
      ok("video_extract_frame", {{"input_path", "clip.mp4"}, {"output_path", "f.png"}, {"timestamp_ms", 1500}});
  EXPECT_EQ(frame["timestamp_ms"], 1500);
  EXPECT_EQ(media_size(at("f.png")), (std::pair{320, 240}));
  // Width and frame rate are brought into range instead of being refused: 100 is raised to 160 and
  // 50 is lowered to 20. The reply gives the values used, and the file is measured to confirm the
  // width.
  auto gif = ok("video_to_gif", {{"input_path", "clip.mp4"},
                                 {"output_path", "g.gif"},
                                 {"start_ms", 0},
                                 {"end_ms", 2000},
                                 {"width", 100},
                                 {"fps", 50}});
  EXPECT_EQ(gif["width"], 160);
  EXPECT_EQ(gif["fps"], 20);
  EXPECT_EQ(media_size(at("g.gif")).first, 160);
  // With neither a format nor an extension the sound is written as mp3.
  auto audio = ok("audio_extract", {{"input_path", "clip.mp4"}, {"output_path", "voice"}});
  EXPECT_EQ(audio["output"], at("voice.mp3").string());
  EXPECT_NEAR(media_seconds(at("voice.mp3")), 3.0, 0.15);
  // A failing run leaves nothing at the output path.
  std::ofstream(at("junk.wav")) << "not audio";
  const std::string e = err("media_convert", {{"input_path", "junk.wav"}, {"output_path", "j.mp3"}});
  // The message begins with the full path of the program that was run, followed by what it
  // printed.
  EXPECT_TRUE(e.starts_with(*media::find_program("ffmpeg") + " failed:\n")) << e;
  EXPECT_FALSE(fs::exists(at("j.mp3")));
  // Output is first written under a name with ".vr-part-" in it. None may be left, neither by the
  // runs that worked nor by the one that failed.
  for (const auto& entry : fs::directory_iterator(ws_dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".vr-part-"), std::string::npos) << entry.path();
}

TEST_F(AvTools, ArgumentLists) {
  std::ofstream(at("in.wav")) << "x";
  record_ffmpeg();
  const std::string in = "{input}";
  // The last argument is the temporary output, whose name varies, so it is checked and then taken
  // off. It must keep the wanted extension, because ffmpeg chooses the container by it.
  auto staged_last = [&](std::vector<std::string> got, const std::string& ext) {
    EXPECT_TRUE(got.back().ends_with(ext) && got.back().find(".vr-part-") != std::string::npos) << got.back();
    got.pop_back();
    return got;
  };
  // The path already has an extension, so .mkv stays although the format says mp4.
  ok("media_convert", {{"input_path", "in.wav"}, {"output_path", "a.mkv"}, {"format", "mp4"}});
  EXPECT_EQ(staged_last(args(), ".mkv"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", in, "-n", "-codec:v", "libx264", "-preset",
                                      "fast", "-crf", "23", "-codec:a", "aac"}));
  // A format of dots alone counts as none, and the extension of the path decides. It is matched
  // without regard to case but kept as written in the file name.
  ok("media_convert", {{"input_path", "in.wav"}, {"output_path", "a.WAV"}, {"format", "..."}});
  EXPECT_EQ(staged_last(args(), ".WAV"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", in, "-n", "-codec:a", "pcm_s16le"}));
  // An unknown format adds no codec options and leaves the choice to ffmpeg. With overwrite the
  // list has -y in place of -n.
  ok("media_convert", {{"input_path", "in.wav"}, {"output_path", "x"}, {"format", "xyz"}, {"overwrite", true}});
  EXPECT_EQ(staged_last(args(), ".xyz"), (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", in, "-y"}));
  // Milliseconds become seconds with three decimals. -ss stands before -i, so ffmpeg seeks in the
  // input instead of decoding up to that point.
  ok("video_extract_frame", {{"input_path", "in.wav"}, {"output_path", "f.jpg"}, {"timestamp_ms", 1500}});
  EXPECT_EQ(staged_last(args(), ".jpg"), (std::vector<std::string>{"-hide_banner", "-nostdin", "-ss", "1.500", "-i", in,
                                                                   "-n", "-frames:v", "1", "-q:v", "2"}));
  // Exactly 30 seconds is still accepted. Without arguments the rate is 12 and the width 640, with
  // -1 keeping the proportions. The filter splits the frames, builds a palette from one copy and
  // applies it to the other.
  ok("video_to_gif", {{"input_path", "in.wav"}, {"output_path", "g.gif"}, {"start_ms", 0}, {"end_ms", 30000}});
  EXPECT_EQ(staged_last(args(), ".gif"),
            (std::vector<std::string>{
                "-hide_banner", "-nostdin", "-ss", "0.000", "-t", "30.000", "-i", in, "-n", "-vf",
                "fps=12,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse", "-loop", "0"}));
  // The path keeps its .out, and the codec follows the format.
  ok("audio_extract", {{"input_path", "in.wav"}, {"output_path", "v.out"}, {"format", ".FLAC"}});
  EXPECT_EQ(staged_last(args(), ".out"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-i", in, "-n", "-vn", "-codec:a", "flac"}));
  // Dots alone give no extension to add, so the output name stays bare while the codec is still
  // the mp3 one.
  EXPECT_EQ(ok("audio_extract", {{"input_path", "in.wav"}, {"output_path", "nodots"}, {"format", "..."}})["output"],
            at("nodots").string());
  // Index 7 is the value after -codec:a: two general options, -i and the input, -n and -vn come
  // before the pair.
  EXPECT_EQ(args()[7], "libmp3lame");
  // -t takes a length and not an end: 3500 - 1000 ms gives 2.500.
  ok("audio_clip", {{"input_path", "in.wav"}, {"output_path", "c.wav"}, {"start_ms", 1000}, {"end_ms", 3500}});
  EXPECT_EQ(staged_last(args(), ".wav"), (std::vector<std::string>{"-hide_banner", "-nostdin", "-ss", "1.000", "-t",
                                                                   "2.500", "-i", in, "-n", "-codec", "copy"}));
}

TEST_F(AvTools, Failures) {
  std::ofstream(at("in.mp4")) << "x";
  std::ofstream(at("a.mp3")) << "x";
  fs::create_directories(at("dir"));
  record_ffmpeg();
  struct Case {
    const char* tool;
    json args;
    std::string message;
  };
  // The script in place of ffmpeg would succeed, so these messages come from the tools' own
  // checks. The overwrite row meets a.mp3 only after the format has been added to "a", and in.MP4
  // counts as the input in.mp4 because the case is ignored.
  const std::vector<Case> cases = {
      {"media_convert", {{"input_path", "dir"}, {"output_path", "o.mp3"}}, "Input not found: " + at("dir").string()},
      {"audio_clip",
       {{"input_path", "dir"}, {"output_path", "o.mp3"}, {"start_ms", 1}, {"end_ms", 2}},
       "Input not found: " + at("dir").string()},
      {"media_convert",
       {{"input_path", "in.mp4"}, {"output_path", "a"}},
       "Provide format or an output path with an extension."},
      {"media_convert",
       {{"input_path", "in.mp4"}, {"output_path", "a.gif"}},
       "For GIF clips use video_to_gif (requires start_ms/end_ms)."},
      {"media_convert",
       {{"input_path", "in.mp4"}, {"output_path", "a"}, {"format", "mp3"}},
       "Refusing to overwrite existing file: " + at("a.mp3").string() +
           ". Pass overwrite=true only if the user explicitly asked."},
      {"video_extract_frame",
       {{"input_path", "in.mp4"}, {"output_path", "f.bmp"}, {"timestamp_ms", 0}},
       "output must have extension [\"png\", \"jpg\", \"jpeg\"], got '" + at("f.bmp").string() + "'."},
      {"video_to_gif",
       {{"input_path", "in.mp4"}, {"output_path", "g.gif"}, {"start_ms", 5000}, {"end_ms", 5000}},
       "end_ms must be greater than start_ms."},
      {"video_to_gif",
       {{"input_path", "in.mp4"}, {"output_path", "g.gif"}, {"start_ms", 0}, {"end_ms", 30001}},
       "GIF segment must be 30 seconds or shorter."},
      {"audio_clip",
       {{"input_path", "in.mp4"}, {"output_path", "in.MP4"}, {"start_ms", 0}, {"end_ms", 1}},
       "Output path must not replace an input file."},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
  // The refused calls must not have written into the directory they were given as input.
  EXPECT_TRUE(fs::is_empty(at("dir")));
  // From here on no ffmpeg can be found.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(err("video_to_gif", {{"input_path", "in.mp4"}, {"output_path", "g.gif"}, {"start_ms", 0}, {"end_ms", 1}}),
            media::kFfmpegMissing);
  // The same PATH now gives the extension message, so the output name is checked before the
  // program is looked for.
  EXPECT_EQ(err("video_to_gif", {{"input_path", "in.mp4"}, {"output_path", "g.png"}, {"start_ms", 0}, {"end_ms", 1}}),
            "output must have extension [\"gif\"], got '" + at("g.png").string() + "'.");
}

TEST_F(AvTools, ClipFallsBackToReencoding) {
  std::ofstream(at("in.wav")) << "x";
  // Fails while "copy" is among its arguments.
  write_script(at("bin"), "ffmpeg",
               "for a; do [ \"$a\" = copy ] && { echo nope >&2; exit 1; }; last=$a; done\necho x > \"$last\"\n");
  env.set("PATH", at("bin").string() + ":" + std::getenv("PATH"));
  // The script fails whenever "copy" is an argument, so success here means that a second run
  // without stream copy followed the first.
  EXPECT_EQ(
      ok("audio_clip", {{"input_path", "in.wav"}, {"output_path", "c.wav"}, {"start_ms", 0}, {"end_ms", 10}})["output"],
      at("c.wav").string());
  EXPECT_TRUE(fs::exists(at("c.wav")));
}

}  // namespace
}  // namespace varnel::testing
