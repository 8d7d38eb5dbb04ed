// Office packages for the document tests, written by Python's zipfile (a reader other
// than ours, so a package that reads here reads elsewhere too), and the LibreOffice probe.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace varnel::assets::testing_docs {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes the entries in the order given (Deflate), through python3's zipfile.
inline bool write_zip(const std::filesystem::path& zip, const Entries& entries) {
  std::filesystem::path parts = zip.string() + ".parts";
  std::filesystem::create_directories(parts);
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                   "for i in range(2, len(sys.argv), 2): z.write(sys.argv[i + 1], arcname=sys.argv[i])\n"
                                   "z.close()\n",
                                   zip.string()};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto file = parts / std::to_string(i);
    std::ofstream(file, std::ios::binary) << entries[i].second;
    argv.push_back(entries[i].first);
    argv.push_back(file.string());
  }
  auto r = platform::run_process(platform::Command::program(std::move(argv)));
  std::error_code ec;
  std::filesystem::remove_all(parts, ec);
  return r && r->success();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace varnel::assets::testing_docs
