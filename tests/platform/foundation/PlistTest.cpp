// Property-list files as JSON: every kind of value, data through a caller's
// hook, files that are not property lists, and nesting far deeper than a
// recursive conversion may follow.
#include "platform/foundation/Plist.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace kv::test {
namespace {

using foundation::plistToJson;
using foundation::readPlist;
using nlohmann::json;

std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// `levels` arrays, each holding the next, the innermost holding true.
std::string nested(int levels) {
  std::string body;
  for (int i = 0; i < levels; ++i) body += "<array>";
  body += "<true/>";
  for (int i = 0; i < levels; ++i) body += "</array>";
  return xmlPlist(body);
}

// How many arrays stand one inside the other from the top.
int depthOf(const json& value) {
  int depth = 0;
  for (const json* v = &value; v->is_array() && !v->empty(); v = &v->front()) ++depth;
  return depth;
}

TEST(Plist, EveryKindOfValueBecomesJson) {
  TempDir dir("kvplist");
  writeFile(dir / "All.plist", xmlPlist(R"(<dict>
    <key>Text</key><string>caf&#233; &amp; more</string>
    <key>Yes</key><true/>
    <key>No</key><false/>
    <key>Count</key><integer>2000</integer>
    <key>Negative</key><integer>-3</integer>
    <key>Ratio</key><real>0.5</real>
    <key>When</key><date>2001-01-01T00:00:00Z</date>
    <key>Bytes</key><data>AAEC/w==</data>
    <key>List</key><array><string>a</string><integer>1</integer><dict/></array>
  </dict>)"));
  foundation::PlistPtr root = readPlist((dir / "All.plist").string());
  ASSERT_TRUE(root);
  const json expected = {
      {"Text", "caf\xC3\xA9 & more"},
      {"Yes", true},
      {"No", false},
      {"Count", 2000},
      {"Negative", -3},
      {"Ratio", 0.5},
      {"When", 978307200.0},
      {"Bytes", json::binary({0x00, 0x01, 0x02, 0xFF})},
      {"List", {"a", 1, json::object()}},
  };
  EXPECT_EQ(plistToJson(root.get()), expected);

  // The caller decides what data becomes; everything else is unchanged.
  json hooked = expected;
  hooked["Bytes"] = "4 bytes";
  EXPECT_EQ(plistToJson(root.get(), [](std::string_view bytes) { return std::to_string(bytes.size()) + " bytes"; }),
            hooked);
}

TEST(Plist, FilesThatAreNoPropertyListsGiveNothing) {
  TempDir dir("kvplist");
  writeFile(dir / "empty.plist", "");
  writeFile(dir / "text.plist", "just some words");
  writeFile(dir / "small.plist", xmlPlist("<string>x</string>"));
  struct Case {
    const char* name;
    std::string path;
    size_t maxBytes;
    bool read;
  } cases[] = {
      {"missing", (dir / "none.plist").string(), UINT32_MAX, false},
      {"empty", (dir / "empty.plist").string(), UINT32_MAX, false},
      {"not a property list", (dir / "text.plist").string(), UINT32_MAX, false},
      {"a folder", dir.str(), UINT32_MAX, false},
      {"larger than allowed", (dir / "small.plist").string(), 10, false},
      {"within the limit", (dir / "small.plist").string(), 4096, true},
  };
  for (const auto& c : cases) {
    foundation::PlistPtr root = readPlist(c.path, c.maxBytes);
    EXPECT_EQ(static_cast<bool>(root), c.read) << c.name;
  }
  EXPECT_TRUE(plistToJson(nullptr).is_null());
}

TEST(Plist, DeepNestingStopsAtSixtyFourLevelsInsteadOfExhaustingTheStack) {
  TempDir dir("kvplist");
  struct Case {
    int levels;
    int depth;       // arrays kept
    bool innermost;  // the innermost value survives
  } cases[] = {
      {64, 64, true},
      {65, 65, false},      // the 65th array is kept, what it holds is past the limit
      {100000, 65, false},  // a 1.5 MB file that a plain recursion cannot follow
  };
  for (const auto& c : cases) {
    const auto file = dir / ("nested-" + std::to_string(c.levels) + ".plist");
    writeFile(file, nested(c.levels));
    foundation::PlistPtr root = readPlist(file.string());
    ASSERT_TRUE(root) << c.levels;
    const json value = plistToJson(root.get());
    EXPECT_EQ(depthOf(value), c.depth) << c.levels;
    const json* inner = &value;
    while (inner->is_array() && !inner->empty()) inner = &inner->front();
    EXPECT_EQ(*inner == json(true), c.innermost) << c.levels;
  }
}

// A binary property list of one dictionary, {key: 1}, its key written as
// UTF-16 (as a non-ASCII key is).
std::string binaryPlistWithKey(const std::u16string& key) {
  std::string b = "bplist00";
  const size_t dictAt = b.size();
  b += "\xD1\x01\x02";  // a dictionary of one entry: key object 1, value object 2
  const size_t keyAt = b.size();
  b += static_cast<char>(0x60 | key.size());
  for (char16_t c : key) {
    b += static_cast<char>(c >> 8);
    b += static_cast<char>(c & 0xff);
  }
  const size_t valueAt = b.size();
  b += "\x10\x01";  // the integer 1
  const size_t tableAt = b.size();
  for (size_t at : {dictAt, keyAt, valueAt}) b += static_cast<char>(at);
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // object reference size
  trailer[15] = 3;  // objects
  trailer[31] = static_cast<char>(tableAt);
  return b + trailer;
}

TEST(Plist, DamagedFilesAreRefusedWithALogLineAndNothingStops) {
  TempDir dir("kvplist");
  const std::string good = binaryPlistWithKey(u"\u00e9");
  std::string wildOffset = good;
  wildOffset[wildOffset.size() - 32 - 2] = static_cast<char>(0xF0);  // the key object's offset points past the end
  std::string wildTable = good;
  wildTable.back() = static_cast<char>(0xFF);  // the offset table lies past the end
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"a UTF-16 key", good, true},
      {"a NUL in a UTF-16 key", binaryPlistWithKey(std::u16string(u"\u00e9") + u'\0'), false},
      {"a key of NUL alone", binaryPlistWithKey(std::u16string(1, u'\0')), false},
      {"truncated", good.substr(0, good.size() - 10), false},
      {"an object outside the file", wildOffset, false},
      {"an offset table outside the file", wildTable, false},
      {"only the header", "bplist00", false},
      {"a NUL character reference in XML", xmlPlist("<dict><key>a&#0;b</key><true/></dict>"), false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto file = dir / "damaged.plist";
    writeFile(file, c.bytes);
    foundation::PlistPtr root = readPlist(file.string());
    ASSERT_EQ(static_cast<bool>(root), c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(plistToJson(root.get()), (json{{"\xC3\xA9", 1}})) << c.name;
    } else {
      EXPECT_TRUE(log.contains(file.string())) << c.name << ": the refusal is not logged";
    }
  }
}

}  // namespace
}  // namespace kv::test
