// The PDF tools with the real qpdf, pdfunite and the PDF library; outputs checked with
// qpdf --show-npages and pdftotext.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "media_fixture.hpp"
#include "support/files.hpp"

namespace varnel::testing {
namespace {

// Drives the PDF tools by name with JSON arguments and compares both the reply and the files they
// leave. Each test starts from a three-page a.pdf and a two-page b.pdf, so expected page counts
// are sums of 3 and 2. Calls meant to succeed go through ok, which yields the reply as JSON, and
// calls meant to fail go through err, which yields the message. Tests that replace PATH look up
// the real programs first, because afterwards the lookup would see only what the new PATH offers.
class PdfTools : public MediaTest {
 protected:
  void SetUp() override {
    write_pdf(at("a.pdf"), 3);
    write_pdf(at("b.pdf"), 2);
  }
  // A PATH without qpdf (pdfunite and the rest kept), for the library ways.
  ScopedEnv env;
};

TEST_F(PdfTools, InspectMergeSplitRotate) {
  VR_NEED("qpdf");
  auto inspect = ok("pdf_inspect", {{"input_path", "a.pdf"}});
  EXPECT_EQ(inspect["pages"], 3);
  EXPECT_EQ(inspect["bytes"], fs::file_size(at("a.pdf")));
  // Compares the raw reply text, so key order (alphabetical), spacing and the absolute path are
  // part of the contract and not just the parsed values.
  EXPECT_EQ(*run("pdf_inspect", {{"input_path", "a.pdf"}}),
            fmt::format("{{\"bytes\":{},\"ok\":true,\"pages\":3,\"path\":\"{}\"}}", fs::file_size(at("a.pdf")),
                        at("a.pdf").string()));

  // The same input may be named twice: 3 + 2 + 3 = 8 pages from three inputs. The output goes into
  // a folder this test does not create itself.
  auto merged = ok("pdf_merge", {{"input_paths", {"a.pdf", "b.pdf", "a.pdf"}}, {"output_path", "out/m.pdf"}});
  EXPECT_EQ(merged["pages"], 8);
  EXPECT_EQ(pdf_pages(at("out/m.pdf")), 8);
  EXPECT_EQ(merged["inputs"].size(), 3u);

  // Blanks around numbers and the dash are ignored, the empty item between the commas is skipped
  // and "+1" reads as 1. The selection is therefore 2, 3, 1, and the files come back in that
  // order, not sorted.
  auto split = ok("pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "parts"}, {"pages", " 2 - 3 ,,+1 "}});
  const std::vector<std::string> files = {at("parts/a_p2.pdf").string(), at("parts/a_p3.pdf").string(),
                                          at("parts/a_p1.pdf").string()};
  EXPECT_EQ(split["files"], json(files));
  // The text shows that each file holds the right page and not merely one page: index 0 expects
  // Page 2, index 1 Page 3, and index 2 Page 1.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pdf_pages(files[i]), 1);
    EXPECT_NE(pdf_text(files[i]).find(fmt::format("Page {}", i == 2 ? 1 : i + 2)), std::string::npos);
  }
  // A page named again meets its own file: earlier files stay, the call stops there.
  EXPECT_EQ(
      err("pdf_split", {{"input_path", "b.pdf"}, {"output_dir", "p2"}, {"pages", "2,1,2"}}),
      fmt::format("Refusing to overwrite existing file: {}. Pass overwrite=true only if the user explicitly asked.",
                  at("p2/b_p2.pdf").string()));
  // Page 1 was written between the first page 2 and its repeat, so its presence shows that pages
  // are written one by one and not rolled back.
  EXPECT_TRUE(fs::exists(at("p2/b_p1.pdf")));
  // Without a pages argument the whole document is split, one file for each of the two pages.
  EXPECT_EQ(ok("pdf_split", {{"input_path", "b.pdf"}, {"output_dir", "p3"}})["files"].size(), 2u);

  auto rotated = ok("pdf_rotate", {{"input_path", "a.pdf"}, {"output_path", "r.pdf"}, {"rotation", 270}});
  EXPECT_EQ(rotated["rotation_applied"], 270);
  EXPECT_EQ(pdf_pages(at("r.pdf")), 3);
  // The rotation is read from the page dictionary that qpdf prints, not from the tool's own reply.
  // The ASSERT is needed because the result is dereferenced next.
  auto json_out = run_out({"qpdf", "--json", at("r.pdf").string()});
  ASSERT_TRUE(json_out);
  EXPECT_NE(json_out->find("\"/Rotate\": 270"), std::string::npos);
}

TEST_F(PdfTools, SelectionAndInputFailures) {
  struct Case {
    const char* tool;
    json args;
    std::string message;
  };
  // A folder with a .pdf name passes the extension check and does exist, so only a check for a
  // regular file can turn it down.
  fs::create_directories(at("dir.pdf"));
  // Several rows carry two mistakes to pin the order of checks: a missing input is reported before
  // a bad rotation or an empty password, and an empty password before an output equal to the
  // input. B.PDF against b.pdf shows that names are compared without regard to case. For 2-99 the
  // range is well formed, so the message names page 4, the first one beyond the three that exist.
  // The 128-byte owner password is one byte over the limit.
  const std::vector<Case> cases = {
      {"pdf_inspect", {{"input_path", "dir.pdf"}}, "Input PDF not found: " + at("dir.pdf").string()},
      {"pdf_inspect",
       {{"input_path", "a.txt"}},
       "input must have extension [\"pdf\"], got '" + at("a.txt").string() + "'."},
      {"pdf_merge",
       {{"input_paths", {"a.pdf"}}, {"output_path", "m.pdf"}},
       "pdf_merge requires at least 2 input PDFs."},
      {"pdf_merge",
       {{"input_paths", {"a.pdf", "none.pdf"}}, {"output_path", "m.pdf"}},
       "Input PDF not found: " + at("none.pdf").string()},
      {"pdf_merge",
       {{"input_paths", {"a.pdf", "b.pdf"}}, {"output_path", "B.PDF"}},
       "Output path must not replace an input file."},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "0-2"}}, "Invalid page range: 0-2"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "3-1"}}, "Invalid page range: 3-1"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "1-x"}}, "Bad page range: 1-x"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "-3"}}, "Bad page range: -3"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "1-3-5"}}, "Bad page range: 1-3-5"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "a"}}, "Bad page number: a"},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "0"}}, "Page 0 not in document."},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", "2-99"}}, "Page 4 not in document."},
      {"pdf_split", {{"input_path", "a.pdf"}, {"output_dir", "s"}, {"pages", ","}}, "No pages selected."},
      {"pdf_rotate",
       {{"input_path", "none.pdf"}, {"output_path", "r.pdf"}, {"rotation", 45}},
       "Input PDF not found: " + at("none.pdf").string()},
      {"pdf_rotate",
       {{"input_path", "a.pdf"}, {"output_path", "r.pdf"}, {"rotation", 45}},
       "rotation must be 90, 180, or 270."},
      {"pdf_encrypt",
       {{"input_path", "none.pdf"}, {"output_path", "e.pdf"}, {"user_password", ""}},
       "Input PDF not found: " + at("none.pdf").string()},
      {"pdf_encrypt",
       {{"input_path", "a.pdf"}, {"output_path", "a.pdf"}, {"user_password", ""}},
       "user_password must be non-empty."},
      {"pdf_encrypt",
       {{"input_path", "a.pdf"},
        {"output_path", "e.pdf"},
        {"user_password", "u"},
        {"owner_password", std::string(128, 'o')}},
       "owner_password is too long (max 127 bytes)."},
  };
  // Messages are compared whole. The emptiness check after the loop throws if the folder s does
  // not exist, so it also relies on a refused split having created that folder.
  for (const auto& c : cases) EXPECT_EQ(err(c.tool, c.args), c.message) << c.tool << " " << c.args.dump();
  // A refused selection writes no page file.
  EXPECT_TRUE(fs::is_empty(at("s")));
}

TEST_F(PdfTools, EncryptDecryptKeepPasswordsOffTheCommandLine) {
  VR_NEED("qpdf");
  // A stand-in qpdf records its command line and the argument file it was given, then
  // runs the real one.
  const std::string real = *media::find_program("qpdf");
  // Both ways of handing qpdf an argument file are recognised, @FILE and --job-json-file=FILE; the
  // prefix is stripped and the file's permission bits are appended to modes. This happens before
  // exec because the file is only certain to exist while the tool waits for qpdf. Using exec
  // passes the real exit status back unchanged.
  write_script(at("bin"), "qpdf",
               "echo \"$@\" >> " + at("cmdline").string() +
                   "\n"
                   "for a in \"$@\"; do case $a in @*) f=${a#@}; stat -c %a \"$f\" >> " +
                   at("modes").string() + ";; --job-json-file=*) f=${a#--job-json-file=}; stat -c %a \"$f\" >> " +
                   at("modes").string() + ";; esac; done\nexec " + real + " \"$@\"\n");
  // The script's folder goes first and the old PATH stays behind it, since the script still needs
  // stat.
  env.set("PATH", at("bin").string() + ":" + std::getenv("PATH"));
  auto enc = ok("pdf_encrypt", {{"input_path", "a.pdf"}, {"output_path", "e.pdf"}, {"user_password", "s3cret u"}});
  EXPECT_EQ(enc["bits"], 256);
  EXPECT_EQ(enc.dump().find("s3cret"), std::string::npos);
  EXPECT_TRUE(run_out({"qpdf", "--requires-password", at("e.pdf").string()}));  // exit 0: it needs one
  // The page count cannot be read without the password, hence -1. This confirms the encryption
  // independently of the tool's reply.
  EXPECT_EQ(pdf_pages(at("e.pdf")), -1);
  auto dec = ok("pdf_decrypt", {{"input_path", "e.pdf"}, {"output_path", "d.pdf"}, {"password", "s3cret u"}});
  EXPECT_EQ(dec["note"], "Password is never echoed in tool results.");
  EXPECT_EQ(pdf_pages(at("d.pdf")), 3);
  const std::string wrong =
      err("pdf_decrypt", {{"input_path", "e.pdf"}, {"output_path", "w.pdf"}, {"password", "guess!"}});
  // The message starts with the script's path, which proves that the tool ran the recording script
  // and that the log below covers its calls.
  EXPECT_TRUE(wrong.starts_with(at("bin/qpdf").string() + " failed:\n")) << wrong;
  EXPECT_EQ(wrong.find("guess!"), std::string::npos);
  EXPECT_FALSE(fs::exists(at("w.pdf")));  // a failed run leaves nothing at the output
  // The log is appended to by each run, so one read covers the encryption, the good decryption and
  // the failed one.
  const std::string cmdline = slurp(at("cmdline"));
  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("guess!"), std::string::npos) << cmdline;
  // One line for each of the three tool calls: the argument file holding the password is readable
  // and writable by its owner only. Calls without such a file add no line here.
  EXPECT_EQ(slurp(at("modes")), "600\n600\n600\n");
}

// A password that looks like an option is still a password: qpdf takes it as one in both
// directions, and the file opens with it and with nothing else.
TEST_F(PdfTools, PasswordsThatLookLikeOptions) {
  VR_NEED("qpdf");
  struct Case {
    std::string user;
    std::optional<std::string> owner;
  };
  // The values cover a bare option terminator, an option-like word, a lone dash, a blank inside,
  // and an ordinary password as the control. An owner password is given in two rows, both times
  // starting with a dash.
  const std::vector<Case> cases = {
      {"--", std::nullopt}, {"--x", "--"}, {"-", std::nullopt}, {"a b", "-o"}, {"Plain-Pass1", std::nullopt}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // Numbered names keep the rounds apart; a reused output name would be refused as an existing
    // file.
    const std::string enc = fmt::format("e{}.pdf", n), dec = fmt::format("d{}.pdf", n), own = fmt::format("o{}.pdf", n);
    ++n;
    json args = {{"input_path", "a.pdf"}, {"output_path", enc}, {"user_password", c.user}};
    if (c.owner) args["owner_password"] = *c.owner;
    ok("pdf_encrypt", args);
    EXPECT_TRUE(run_out({"qpdf", "--requires-password", at(enc).string()}));
    ok("pdf_decrypt", {{"input_path", enc}, {"output_path", dec}, {"password", c.user}});
    EXPECT_EQ(pdf_pages(at(dec)), 3);
    // The owner password must open the file as well as the user password does.
    if (c.owner) {
      ok("pdf_decrypt", {{"input_path", enc}, {"output_path", own}, {"password", *c.owner}});
      EXPECT_EQ(pdf_pages(at(own)), 3);
    }
    // The wrong password also looks like an option, so the failure must come from qpdf rejecting
    // the password and not from parsing it. Reusing w.pdf in each round works only while failed
    // runs leave no output, or the next message would be about overwriting.
    const std::string wrong =
        err("pdf_decrypt", {{"input_path", enc}, {"output_path", "w.pdf"}, {"password", "--nope"}});
    EXPECT_NE(wrong.find("invalid password"), std::string::npos) << wrong;
  }
}

// What a killed run left is cleared by the next run into that folder; what a live run is
// writing, and a name of another form, stay.
TEST_F(PdfTools, NextRunSweepsStaleStagedFiles) {
  VR_NEED("qpdf");
  // The child ends at once through _exit, which skips the exit handlers and stream buffers
  // inherited from the test program. Waiting for it matters: an unreaped child would still hold
  // its process id and could pass for a live run.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The parent process outlives this test, so its id serves as a run that is still going.
  const auto live = static_cast<long long>(::getppid());
  // Builds the staged name for the output c.pdf: a leading dot, the output's stem, the process id
  // and then a counter, with or without an extension.
  auto part = [&](long long pid, const std::string& tail) {
    fs::path p = at(fmt::format(".c.vr-part-{}-{}", pid, tail));
    std::ofstream(p) << "partial";
    return p;
  };
  // Two files belong to the dead process and two to the live one. The last two miss the form by
  // one detail each: other has no counter after the id, and own_name has no leading dot.
  const fs::path gone = part(dead, "0.pdf"), gone_no_ext = part(dead, "3"), writing = part(live, "1.pdf"),
                 old = part(live, "2.pdf"), other = at(fmt::format(".c.vr-part-{}.pdf", dead)),
                 own_name = at(fmt::format("c.vr-part-{}-0.pdf", dead));
  std::ofstream(other) << "x";
  std::ofstream(own_name) << "x";
  // Backdating by two hours makes this file stale although its process is alive, so a live id
  // protects only a recent file.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  ok("pdf_compress", {{"input_path", "a.pdf"}, {"output_path", "c.pdf"}});
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone_no_ext));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(own_name));
  EXPECT_EQ(pdf_pages(at("c.pdf")), 3);
}

TEST_F(PdfTools, PagesToDeleteForOnePage) {
  using V = std::vector<std::uint32_t>;
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(media::pages_except({1, 2, 3, 4, 5}, 3), (V{1, 2, 4, 5}));
  EXPECT_EQ(media::pages_except({1}, 1), V{});
  // A page that is not in the list removes nothing.
  EXPECT_EQ(media::pages_except({1, 2, 3}, 9), (V{1, 2, 3}));
  EXPECT_EQ(media::pages_except({3, 1, 3, 2}, 2), (V{3, 1, 3}));  // order and repeats kept
  // A one-page document: nothing to delete, the page is written whole.
  write_pdf(at("one.pdf"), 1);
  auto split = ok("pdf_split", {{"input_path", "one.pdf"}, {"output_dir", "one"}});
  EXPECT_EQ(pdf_pages(at("one/one_p1.pdf")), 1);
  EXPECT_NE(pdf_text(at("one/one_p1.pdf")).find("Page 1"), std::string::npos);
}

TEST_F(PdfTools, CompressAndTheLibraryWays) {
  VR_NEED("qpdf");
  auto with_qpdf = ok("pdf_compress", {{"input_path", "a.pdf"}, {"output_path", "c.pdf"}});
  EXPECT_EQ(with_qpdf["engine"], "qpdf");
  EXPECT_EQ(with_qpdf["bytes_out"], fs::file_size(at("c.pdf")));
  // The third argument gives the starting rotation of each page, so that adding 180 is tested with
  // a wrap past 360 and from an unrotated page.
  write_pdf(at("rot.pdf"), 3, {270, 90, 0});
  {
    // qpdf gone from PATH: the library compresses and rotates, pdfunite merges.
    ScopedEnv hidden;
    fs::create_directories(at("bin"));
    // The link is made while the full PATH is still in force. If pdfunite is not installed there
    // is no link, and the merge below is skipped.
    for (const char* p : {"pdfunite"})
      if (auto found = media::find_program(p)) fs::create_symlink(*found, at("bin") / p);
    hidden.set("PATH", at("bin").string());
    EXPECT_EQ(ok("pdf_compress", {{"input_path", "a.pdf"}, {"output_path", "c2.pdf"}})["engine"], media::kPdfWriter);
    EXPECT_EQ(
        ok("pdf_rotate", {{"input_path", "rot.pdf"}, {"output_path", "r2.pdf"}, {"rotation", 180}})["rotation_applied"],
        180);
    if (fs::exists(at("bin/pdfunite"))) {
      EXPECT_EQ(ok("pdf_merge", {{"input_paths", {"a.pdf", "b.pdf"}}, {"output_path", "u.pdf"}})["pages"], 5);
    }
    // Encryption has no library fallback, unlike compression and rotation, so the missing qpdf is
    // reported.
    EXPECT_EQ(err("pdf_encrypt", {{"input_path", "a.pdf"}, {"output_path", "e.pdf"}, {"user_password", "x"}}),
              "qpdf is not available on PATH (also checked Homebrew/common install paths). Install qpdf (e.g. brew "
              "install qpdf) for PDF encrypt/decrypt/merge.");
    // Removes only the link, and does nothing if it was never made. Merging then has neither
    // program left.
    fs::remove(at("bin/pdfunite"));
    EXPECT_EQ(err("pdf_merge", {{"input_paths", {"a.pdf", "b.pdf"}}, {"output_path", "n.pdf"}}),
              "pdf_merge needs `qpdf` or `pdfunite` on PATH (brew install qpdf / poppler).");
  }
  EXPECT_EQ(pdf_pages(at("c2.pdf")), 3);
  EXPECT_NE(pdf_text(at("c2.pdf")).find("Page 3"), std::string::npos);
  // 270+180 gives 90, 90+180 gives 270, none+180 gives 180.
  auto doc = json::parse(*run_out({"qpdf", "--json", at("r2.pdf").string()}));
  std::vector<int> rot;
  // Each entry in pages refers to its object by a reference such as "5 0 R", and the objects sit
  // in the second element of qpdf under "obj:5 0 R". A page without a /Rotate key counts as 0.
  for (const auto& p : doc["pages"]) {
    const json& obj = doc["qpdf"][1]["obj:" + p["object"].get<std::string>()]["value"];
    rot.push_back(obj.value("/Rotate", 0));
  }
  EXPECT_EQ(rot, (std::vector<int>{90, 270, 180}));
}

}  // namespace
}  // namespace varnel::testing
