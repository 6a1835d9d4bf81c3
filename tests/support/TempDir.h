// A private temporary folder removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace kv::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Runs a shell command; returns its exit status (or -1), output into *out.
int runCommand(const std::string& command, std::string* out = nullptr);

}  // namespace kv::test
