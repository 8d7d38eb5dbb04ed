// A scratch folder under the system's temporary folder, named after the benchmark and
// its pid, made on first use and removed at exit: fixtures can take hundreds of MB.
#pragma once
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace varnel::bench {

class BenchDir {
 public:
  explicit BenchDir(std::string_view name)
      : path_(std::filesystem::temp_directory_path() / fmt::format("varnel-{}-bench-{}", name, ::getpid())) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnel::bench
