// The path value and its file operations.
#include "app/Path.h"

#include <filesystem>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Each case joins two paths and checks that the boundary keeps one separator: "a/" + "/b" and "a"
// + "b" both give "a/b", "/" + "/" gives "/" rather than "//", and an empty side yields the other
// side unchanged.
TEST(PathTest, JoinKeepsExactlyOneSeparator) {
  struct Case {
    const char *a, *b, *joined;
  };
  const Case cases[] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
      {"/", "/", "/"},     {"", "b", "b"},    {"a", "", "a"},     {"/x/", "y/z", "/x/y/z"},
  };
  // The streamed operands name the failing case in the message, since all cases share this one
  // expectation.
  for (const auto& c : cases) EXPECT_EQ((Path(c.a) + Path(c.b)).string(), c.joined) << c.a << " + " << c.b;
}

TEST(PathTest, EqualityIsCanonicalUnicodeAndPrintingShowsThePath) {
  // The two spellings differ in bytes, so equality must compare a canonical form rather than the
  // raw string.
  EXPECT_EQ(Path("caf\xC3\xA9"), Path("cafe\xCC\x81"));  // precomposed vs combining accent
  EXPECT_NE(Path("cafe"), Path("caf\xC3\xA9"));
  std::ostringstream out;
  out << Path("/tmp/x");
  EXPECT_EQ(out.str(), "/tmp/x");
  EXPECT_EQ(Path("/tmp/x").description(), "/tmp/x");
  EXPECT_TRUE(Path("/a").isAbsolute());
  EXPECT_TRUE(Path("a").isRelative());
  EXPECT_STREQ(Path::separator, "/");
}

class PathFilesTest : public ::testing::Test {
 protected:
  // Tests here change the process-wide working directory, so SetUp saves it and TearDown restores
  // it; otherwise later tests would resolve relative paths inside a removed temporary directory.
  void SetUp() override { old_ = Path::current(); }
  void TearDown() override { Path::setCurrent(old_); }
  kv::test::TempDir dir_{"kvpath"};
  Path old_;
};

TEST_F(PathFilesTest, AbsoluteResolvesAgainstTheCurrentDirectory) {
  fs::create_directories(dir_ / "x");
  // canonical resolves any symbolic links in the temporary directory's path, so it matches what
  // current() reports after setCurrent.
  const std::string x = fs::canonical(dir_ / "x").string();
  Path::setCurrent(x);
  EXPECT_EQ(Path::current().string(), x);
  struct Case {
    const char* in;
    std::string out;
  };
  // "y/../z" gives x/z although y does not exist, so ".." is resolved by name; trailing slashes
  // and doubled separators are dropped; absolute inputs ignore the current directory.
  const Case cases[] = {
      {"y/../z", x + "/z"}, {"./a/./b/", x + "/a/b"}, {"..", fs::path(x).parent_path().string()}, {"/p//q/", "/p/q"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Path(c.in).absolute().string(), c.out) << c.in;
}

TEST_F(PathFilesTest, DeleteAndMoveAnswerTheirRealResult) {
  const Path a = (dir_ / "a").string(), b = (dir_ / "b").string(), c = (dir_ / "c").string();
  kv::test::writeFile(a.string(), "A");
  kv::test::writeFile(b.string(), "B");
  EXPECT_TRUE(a.exists());
  // b already exists, so the move fails and b keeps its "B".
  EXPECT_FALSE(a.move(b)) << "an existing destination is never replaced";
  EXPECT_EQ(kv::test::readFile(b.string()), "B");
  EXPECT_TRUE(a.move(c));
  EXPECT_FALSE(a.exists());
  EXPECT_EQ(kv::test::readFile(c.string()), "A");
  EXPECT_TRUE(c.delete_());
  // A second delete of the same file reports false.
  EXPECT_FALSE(c.delete_()) << "nothing left to delete";
  fs::create_directories(dir_ / "d" / "e");
  // A directory that still holds a subdirectory is removed with its whole tree.
  EXPECT_TRUE(Path((dir_ / "d").string()).delete_());
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(PathFilesTest, ChdirRunsTheBlockThereAndOnlyWhenTheChangeWorked) {
  const std::string start = Path::current().string();
  fs::create_directories(dir_ / "in");
  std::string inside;
  // The block sees the new directory, and the old one is restored once it returns.
  EXPECT_TRUE(Path((dir_ / "in").string()).chdir([&] { inside = Path::current().string(); }));
  EXPECT_EQ(inside, fs::canonical(dir_ / "in").string());
  EXPECT_EQ(Path::current().string(), start);

  // An empty path must fail like a missing one: no block run, no directory change.
  for (const fs::path& bad : {dir_ / "missing", fs::path()}) {
    bool ran = false;
    EXPECT_FALSE(Path(bad.string()).chdir([&] { ran = true; })) << bad;
    EXPECT_FALSE(ran) << bad;
    EXPECT_EQ(Path::current().string(), start);
  }

  // The exception passes out of chdir, but the directory is put back first.
  EXPECT_THROW(Path((dir_ / "in").string()).chdir([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(Path::current().string(), start) << "changed back after a throwing block";
}

}  // namespace
