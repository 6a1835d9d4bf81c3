// Facts and thumbnails of real media files made at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "VMediaKit/Core/MediaLibrary.h"
#include "VMediaKit/Core/MediaReader.h"
#include "VMediaKit/Core/VAssetParser.h"
#include "tests/VMediaKit/MediaKitFixture.h"

namespace kv::vmediakit::test {
namespace {

// Wraps the asynchronous parser calls so each test reads as a plain call. Each helper starts a
// request on the shared default center, then pumps the main loop until that request's callback has
// run.
class ParserTest : public MediaKitTest {
 protected:
  // Parses through a fresh center and waits for the facts.
  VAssetInfoRef facts(const VAssetID& id, std::optional<std::string>* name = nullptr) {
    bool done = false;
    VAssetInfoRef got;
    // The returned optional is the display name. It comes back at once, before the facts arrive.
    // An empty identifier gives nullopt.
    auto n = VAssetParserCenter::defaultCenter()->parseMetaDataForID(id, [&](VAssetInfoRef f) {
      // Facts are expected on the main thread, which is why pumping the main loop is what lets
      // them arrive.
      EXPECT_TRUE(kv::dispatch::isMainThread());
      got = f;
      done = true;
    });
    if (name) *name = n;
    // If pumping runs out of time, the expectation fails and the helper returns whatever got
    // holds, which is null when nothing came.
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return got;
  }
  VImageRef thumbnail(const VAssetID& id) {
    bool done = false;
    VImageRef got;
    // A distinct 1x1 image is passed so the immediate return value can be compared against it. The
    // real image, or null on failure, comes later through the callback.
    auto holder = VImage::make(1, 1);
    auto now = VAssetParserCenter::defaultCenter()->parseThumbnailForID(id, holder, [&](VImageRef img) {
      got = img;
      done = true;
    });
    EXPECT_EQ(now, holder);
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return got;
  }
  static VURL url(const fs::path& p) { return VURL::fileURLWithPath(p); }
};

// The name is the file's last path component and comes back synchronously. The size is checked
// against the file's real byte count.
TEST_F(ParserTest, FactsOfATitledFile) {
  std::optional<std::string> name;
  auto f = facts(url(media().titled), &name);
  EXPECT_EQ(name, "titled.mp4");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->urlForKey(VMediaInfoKeyURL), url(media().titled));
  EXPECT_EQ(f->stringForKey(VMediaInfoKeyName), "titled.mp4");
  EXPECT_EQ(f->stringForKey(VMediaInfoKeyTitle), "Test Pattern");
  EXPECT_NEAR(*f->numberForKey(VMediaInfoKeyDuration), 12.0, 0.1);
  EXPECT_EQ(f->unsignedForKey(VMediaInfoKeySize), fs::file_size(media().titled));
  EXPECT_EQ(f->numberForKey(VMediaInfoKeyVideoWidth), 320.0);
  EXPECT_EQ(f->numberForKey(VMediaInfoKeyVideoHeight), 240.0);
}

// Without a title tag, the title falls back to the file name, extension included. The rotated clip
// reports 240x320 where the plain one reports 320x240, so its width and height are swapped.
TEST_F(ParserTest, NameStandsInForAMissingTitleAndRotationSwapsTheSize) {
  auto plain = facts(url(media().untitled));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stringForKey(VMediaInfoKeyTitle), "untitled.mp4");

  auto turned = facts(url(media().rotated));
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->numberForKey(VMediaInfoKeyVideoWidth), 240.0);
  EXPECT_EQ(turned->numberForKey(VMediaInfoKeyVideoHeight), 320.0);
}

TEST_F(ParserTest, FileNamesThatLookLikeProtocolsAreOpenedAsFiles) {
  // A colon with no slash before it, plus a '#', would let a URL-style open read this as an
  // address with a fragment. The expected name and the 12 s duration show the file itself was
  // read.
  fs::path odd = root_ / "http:clip #1.mp4";
  fs::copy_file(media().untitled, odd);
  std::optional<std::string> name;
  auto f = facts(url(odd), &name);
  EXPECT_EQ(name, "http:clip #1.mp4");
  ASSERT_TRUE(f);
  EXPECT_NEAR(*f->numberForKey(VMediaInfoKeyDuration), 12.0, 0.1);
}

// Every case must end with null facts and a null thumbnail through the normal callback, within the
// pump's time limit. The FIFO that nobody writes checks that reading does not wait for data.
TEST_F(ParserTest, BrokenInputsGiveNothingQuickly) {
  fs::path fifo = root_ / "pipe.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path empty = root_ / "empty.mp4";
  touch(empty, "");
  struct Case {
    const char* what;
    VAssetID id;
  } cases[] = {
      {"random bytes", url(media().corrupt)},       {"empty file", url(empty)},
      {"a FIFO that nobody writes", url(fifo)},     {"missing file", url(root_ / "missing.mp4")},
      {"unknown music item", VPersistentID{12345}}, {"a text is no identifier", std::string("/etc/passwd")},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case, since every case runs the same two checks.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(facts(c.id), nullptr);
    EXPECT_EQ(thumbnail(c.id), nullptr);
  }
}

// An empty identifier is answered synchronously. The callback has already run once, with null,
// before parseMetaDataForID returns nullopt.
TEST_F(ParserTest, AbsentIdentifierAnswersAtOnce) {
  auto center = VAssetParserCenter::defaultCenter();
  int calls = 0;
  // Starts non-null so the later check proves the callback really set it to null.
  VAssetInfoRef got = VAssetInfo::assetInfo();
  EXPECT_EQ(center->parseMetaDataForID(VAssetID{},
                                       [&](VAssetInfoRef f) {
                                         ++calls;
                                         got = f;
                                       }),
            std::nullopt);
  EXPECT_EQ(calls, 1);  // before any pumping
  EXPECT_EQ(got, nullptr);
}

// Mean absolute difference per byte of two BGRA images of one size.
double difference(const VImage& a, const VImage& b) {
  // Only channels 0 to 2 are summed, leaving alpha out, and b is read at a's coordinates. The
  // result is in byte units: 0 for identical images, at most 255.
  double sum = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
  // For two 136x102 images this divides by 136 x 102 x 3 = 41616.
  return sum / (a.width * a.height * 3.0);
}

// What ffmpeg itself shows at 10 s (it turns frames by the display matrix),
// scaled to the given size.
VImageRef ffmpegFrame(const fs::path& file, int w, int h) {
  kv::test::TempDir tmp("vmedia-frame");
  fs::path raw = tmp / "frame.bgra";
  // Seeks to 10 s and takes one frame, scaled with area averaging to w by h. It is written as raw
  // BGRA bytes, with stderr merged into out so a failure shows ffmpeg's message.
  std::string cmd = "ffmpeg -nostdin -v error -y -ss 10 -i " + file.string() +
                    " -frames:v 1 -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                    ":flags=area -pix_fmt bgra -f rawvideo " + raw.string() + " 2>&1";
  std::string out;
  if (kv::test::runCommand(cmd, &out) != 0) {
    ADD_FAILURE() << out;
    return nullptr;
  }
  std::string bytes = kv::test::readFile(raw);
  auto img = VImage::make(w, h);
  // Any other byte count returns null without a failure of its own; the caller's ASSERT reports
  // it.
  if (bytes.size() != img->bytes.size()) return nullptr;
  std::copy(bytes.begin(), bytes.end(), img->bytes.begin());
  return img;
}

// A 320x240 clip fits as 136x102, keeping 4:3 (240 x 136 / 320 = 102), and the rotated clip comes
// out 102x136. stride may be larger than width times four.
TEST_F(ParserTest, ThumbnailsFitTheBoxTheRightWayUp) {
  auto plain = thumbnail(url(media().titled));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 136);
  EXPECT_EQ(plain->height, 102);
  EXPECT_GE(plain->stride, plain->width * 4);

  auto turned = thumbnail(url(media().rotated));
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 102);
  EXPECT_EQ(turned->height, 136);

  // ffmpeg turns frames by the display matrix. A thumbnail left unturned, or turned the wrong way,
  // would therefore differ from this reference.
  auto expected = ffmpegFrame(media().rotated, 102, 136);
  ASSERT_TRUE(expected);
  double right = difference(*turned, *expected);
  // The same picture turned the other way is far off: the check can tell.
  double wrong = difference(*rotateImage(*rotateImage(*turned, 90), 90), *expected);
  // 12 is the allowed mean error per channel byte out of 255. The wrongly turned picture must be
  // more than three times further off.
  EXPECT_LT(right, 12.0);
  EXPECT_GT(wrong, 3 * right);

  auto expectedPlain = ffmpegFrame(media().titled, 136, 102);
  ASSERT_TRUE(expectedPlain);
  EXPECT_LT(difference(*plain, *expectedPlain), 12.0);
}

// A short clip still yields an image, at the same 136x102 size as the longer clips.
TEST_F(ParserTest, ShortClipGivesItsLastFrame) {
  auto img = thumbnail(url(media().shortClip));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 136);
  EXPECT_EQ(img->height, 102);
}

// A camera-roll file, reached through an asset URL, keeps its on-disk name and its title tag. A
// music item, addressed by persistent ID, takes that ID's decimal form as its name. Its title and
// name drop the extension, its URL uses the ipod-library scheme, and it reports no size.
TEST_F(ParserTest, LibraryItemsOfBothSources) {
  fs::path videos = kv::foundation::AppPaths::videosDir();
  fs::path music = kv::foundation::AppPaths::musicDir();
  fs::create_directories(videos / "Trip");
  fs::create_directories(music);
  fs::copy_file(media().titled, videos / "Trip" / "clip.mp4");
  fs::copy_file(media().untitled, music / "film.m4v");

  VURL asset = CameraRoll::assetURLForPath(videos / "Trip" / "clip.mp4");
  std::optional<std::string> name;
  auto f = facts(asset, &name);
  EXPECT_EQ(name, "clip.mp4");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->urlForKey(VMediaInfoKeyURL), asset);
  EXPECT_EQ(f->stringForKey(VMediaInfoKeyTitle), "Test Pattern");
  EXPECT_TRUE(thumbnail(asset));

  auto items = MusicLibrary::allItems();
  // The copied film.m4v must be the library's only item for items[0] to be it.
  ASSERT_EQ(items.size(), 1u);
  VPersistentID pid{items[0].persistentID};
  auto m = facts(pid, &name);
  EXPECT_EQ(name, std::to_string(pid.value));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stringForKey(VMediaInfoKeyTitle), "film");  // no title tag: the file's name
  EXPECT_EQ(m->stringForKey(VMediaInfoKeyName), "film");
  EXPECT_NEAR(*m->numberForKey(VMediaInfoKeyDuration), 12.0, 0.1);
  EXPECT_EQ(m->urlForKey(VMediaInfoKeyURL)->scheme(), "ipod-library");
  EXPECT_FALSE(m->objectForKey(VMediaInfoKeySize));
  auto thumb = thumbnail(pid);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 136);
}

// Twelve good and twelve corrupt requests are made at once, with no placeholder. Every callback
// must arrive within 120 s: even i with an image, odd i with null.
TEST_F(ParserTest, ManyItemsAtOnceAllArrive) {
  auto center = VAssetParserCenter::defaultCenter();
  int done = 0, got = 0;
  const int n = 24;
  for (int i = 0; i < n; ++i) {
    const fs::path& p = i % 2 ? media().corrupt : media().untitled;
    // i is captured by value so each callback checks its own request's parity.
    center->parseThumbnailForID(VURL::fileURLWithPath(p), nullptr, [&, i](VImageRef img) {
      ++done;
      if (img) ++got;
      EXPECT_EQ(bool(img), i % 2 == 0);
    });
  }
  ASSERT_TRUE(pumpUntil([&] { return done == n; }, 120s));
  EXPECT_EQ(got, n / 2);
}

// A preferred language's title-<code> tag wins, matching either three-letter form (deu or ger), in
// the order the languages are given. Next comes a plain title in any letter case, then any title-*
// tag. An empty title, or none at all, gives nullopt.
TEST(TitlePick, LanguagesThenPlainThenAny) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    Tags tags;
    std::vector<std::string> langs;
    std::optional<std::string> want;
  } cases[] = {
      {{{"title", "Plain"}, {"title-deu", "Deutsch"}}, {"de", "en"}, "Deutsch"},
      {{{"title", "Plain"}, {"title-ger", "Deutsch"}}, {"de"}, "Deutsch"},
      {{{"title", "Plain"}, {"title-eng", "English"}, {"title-fra", "Francais"}}, {"fr", "en"}, "Francais"},
      {{{"title", "Plain"}, {"title-deu", "Deutsch"}}, {"ja"}, "Plain"},
      {{{"TITLE", "Upper"}}, {}, "Upper"},
      {{{"title-jpn", "Nihongo"}}, {"en"}, "Nihongo"},
      {{{"title", ""}, {"artist", "Someone"}}, {"en"}, std::nullopt},
      {{}, {"en"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickTitle(c.tags, c.langs), c.want);
}

TEST(TitlePick, PreferredLanguagesFromTheEnvironment) {
  // Put back what the process had, for the tests that follow.
  struct Saved {
    std::map<std::string, std::optional<std::string>> vars;
    // Records each variable or its absence; the destructor sets or unsets each one back when the
    // test ends.
    Saved() {
      for (auto n : {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES"})
        vars[n] = getenv(n) ? std::optional<std::string>(getenv(n)) : std::nullopt;
    }
    ~Saved() {
      for (auto& [n, v] : vars) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
    }
  } saved;
  // LANGUAGE's colon list comes first, then LANG. Each code is cut to the part before '_', so
  // de_AT:fr plus en_US gives de, fr, en.
  setenv("LANGUAGE", "de_AT:fr", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"de", "fr", "en"}));
  unsetenv("LANGUAGE");
  setenv("LANG", "C.UTF-8", 1);
  // A C locale contributes no language.
  EXPECT_TRUE(preferredLanguages().empty());
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  // LC_ALL, once set, supplies the language that the C LANG could not.
  EXPECT_EQ(preferredLanguages(), (std::vector<std::string>{"ja"}));
}

}  // namespace
}  // namespace kv::vmediakit::test
