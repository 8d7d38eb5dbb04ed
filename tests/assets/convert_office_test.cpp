/*
 * Checks the text that document conversion builds for its helper programs. The Office tests cover
 * quoting for PowerShell and picking a COM script from a file extension, and the soffice test
 * covers its argument list, output stems and exit status wording. Results are mostly compared as
 * whole strings, so any change to a script or message has to be repeated here.
 */
#include <gtest/gtest.h>

#include "assets/convert.hpp"

namespace varnel::assets {
namespace {

TEST(OfficeScripts, QuotesAreDoubledForPowerShell) {
  EXPECT_EQ(powershell_quote("C:\\Users\\O'Brien\\a.docx"), "C:\\Users\\O''Brien\\a.docx");
  // PowerShell also accepts the curly marks U+2018 to U+201B as single quotes, so each must be
  // doubled like the ASCII apostrophe or it would end the literal early.
  EXPECT_EQ(powershell_quote("\xE2\x80\x98x\xE2\x80\x99y\xE2\x80\x9Az\xE2\x80\x9B"),
            "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99y\xE2\x80\x9A\xE2\x80\x9Az\xE2\x80\x9B\xE2\x80\x9B");
  EXPECT_EQ(powershell_quote("plain \"double\""), "plain \"double\"");
}

TEST(OfficeScripts, RouteByExtension) {
  auto deck = office_script(office_extension("C:\\d\\Q1.PPTX"), "C:\\d\\it's.pptx", "C:\\o\\out.pdf");
  ASSERT_TRUE(deck);
  EXPECT_EQ(*deck,
            "$ErrorActionPreference='Stop'; $p=New-Object -ComObject PowerPoint.Application; try { "
            "$pres=$p.Presentations.Open('C:\\d\\it''s.pptx', $true, $false, $false); $pres.SaveAs('C:\\o\\out.pdf', "
            "32); $pres.Close(); } finally { $p.Quit(); [System.Runtime.InteropServices.Marshal]::ReleaseComObject($p)"
            "|Out-Null }");
  EXPECT_NE(office_script("rtf", "a", "b")->find("Word.Application"), std::string::npos);
  EXPECT_NE(office_script("csv", "a", "b")->find("ExportAsFixedFormat(0, 'b')"), std::string::npos);
  EXPECT_EQ(office_script(office_extension("notes.txt"), "a", "b").error(),
            "Windows COM has no handler for .txt. Install LibreOffice or use python-docx/pptx.");
  // A name that is only a leading dot and letters has no extension, so the message's dot is
  // followed directly by the full stop: "for ..".
  EXPECT_EQ(office_script(office_extension("/x/.docx"), "a", "b").error(),
            "Windows COM has no handler for .. Install LibreOffice or use python-docx/pptx.");
  EXPECT_EQ(powershell_arguments("S"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", "S"}));
}

TEST(SofficeCall, ArgumentsStemsAndStatus) {
  // The profile path becomes a file URL, hence %20 for the space. A relative input starting with a
  // dash gains "./" so soffice cannot take it for an option; an absolute one needs no prefix.
  EXPECT_EQ(soffice_arguments("/run/user/0/p x", "pdf", "/o", "-rf.pptx"),
            (std::vector<std::string>{"-env:UserInstallation=file:///run/user/0/p%20x", "--headless", "--norestore",
                                      "--convert-to", "pdf", "--outdir", "/o", "./-rf.pptx"}));
  EXPECT_EQ(soffice_arguments("/p", "html:HTML", ".", "/abs/-x.docx").back(), "/abs/-x.docx");
  struct Case {
    const char* input;
    const char* stem;
  } cases[] = {{"/a/report.final.docx", "report.final"},
               {"/a/.docx", ".docx"},
               {"/", "converted"},
               {"a/..", "converted"},
               {"deck", "deck"},
               {"/a/b.", "b"}};
  for (const auto& c : cases) EXPECT_EQ(conversion_stem(c.input), c.stem) << c.input;
  EXPECT_EQ(exit_status_text(3, std::nullopt), "exit code: 3");
  // A large status such as a Windows exception code is shown in hex, a small one in decimal.
  EXPECT_EQ(exit_status_text(0xC0000005LL, std::nullopt), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(std::nullopt, 9), "signal: 9");
}

}  // namespace
}  // namespace varnel::assets
