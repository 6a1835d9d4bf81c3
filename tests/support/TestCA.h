// A certificate authority made at test time, and a server certificate it
// signs for 127.0.0.1 and localhost.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "TempDir.h"

namespace kv::test {

class TestCA {
 public:
  // Makes a new CA and a server certificate in a private folder.
  TestCA();
  std::string caFile() const { return (dir_->path() / "ca.pem").string(); }
  std::string certFile() const { return (dir_->path() / "server.pem").string(); }
  std::string keyFile() const { return (dir_->path() / "server.key").string(); }
  const std::filesystem::path& dir() const { return dir_->path(); }

  // One CA for the whole test process (it takes a moment to make).
  static const TestCA& shared();

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace kv::test
