/*
 * Tests KTDevice as built from a KTDeviceFacts record. It checks which fact fills which field, the
 * fingerprint made of machine, model, system name and release, the fallback when the model name is
 * "Unknown", and the percent-escaping of URL parameters. It also checks currentDevice() against
 * this machine's uname data, and the register built around that device. facts() supplies fixed
 * facts, and pairs() splits a parameter string so each value can be checked still escaped.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <map>

#include "KTComm/RESTful/Models/KTModels.h"
#include "platform/foundation/DeviceInfo.h"

using nlohmann::json;

namespace {

// displayHeight has a fraction so the test can show it is written as "1080.5", while the whole
// width is written as "1920".
KTDeviceFacts facts() {
  KTDeviceFacts f;
  f.machine = "x86_64";
  f.modelName = "Standard PC (Q35 + ICH9, 2009)";
  f.systemModel = "Computer";
  f.manufacturer = "QEMU";
  f.systemName = "Linux";
  f.systemVersion = "6.1.0-18-amd64";
  f.locale = "en-US";
  f.displayWidth = 1920;
  f.displayHeight = 1080.5;
  return f;
}

// The pairs of a parameter string, still escaped; fails on a pair without
// exactly one "=".
std::map<std::string, std::string> pairs(const std::string& params) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The <= keeps an empty last pair in play. For example, "a=1&b=" gives {"a":"1","b":""}, while
  // "a=1&" fails the EXPECT on its empty final pair.
  while (start <= params.size()) {
    size_t end = params.find('&', start);
    std::string pair = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = pair.find('=');
    EXPECT_TRUE(eq != std::string::npos && pair.find('=', eq + 1) == std::string::npos) << pair;
    // A pair with no "=" has already failed the EXPECT above. It is still stored, with the whole
    // pair as its key and an empty value.
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(Device, IsBuiltFromTheMachinesFacts) {
  auto d = KTDevice::deviceWithFacts(facts());
  EXPECT_FALSE(d->id());
  EXPECT_EQ(d->fingerprint(), "x86_64;Standard PC (Q35 + ICH9, 2009);Linux;6.1.0-18-amd64");
  EXPECT_EQ(d->manufacturer(), "QEMU");
  EXPECT_EQ(d->platform(), "Linux");
  EXPECT_EQ(d->model(), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(d->platformLocale(), "en-US");
  EXPECT_EQ(d->platformRelease(), "6.1.0-18-amd64");
  EXPECT_EQ(d->displayWidth(), "1920");
  EXPECT_EQ(d->displayHeight(), "1080.5");
  // cpuAbi is the empty string, not unset, so the parameter string still carries cpu_abi with an
  // empty value.
  EXPECT_EQ(d->cpuAbi(), "");

  // A model name of "Unknown" falls back to systemModel, both in model and inside the fingerprint.
  auto unknown = facts();
  unknown.modelName = "Unknown";
  auto u = KTDevice::deviceWithFacts(unknown);
  EXPECT_EQ(u->model(), "Computer");
  EXPECT_EQ(u->fingerprint(), "x86_64;Computer;Linux;6.1.0-18-amd64");
}

TEST(Device, UrlParametersAreEscapedSoNoValueAddsAParameter) {
  auto f = facts();
  // The manufacturer holds every URL delimiter. If any of them stayed raw, it would add or cut a
  // parameter, and the count of nine pairs would change.
  f.manufacturer = "Evil&token=1#frag?x+y%z";
  f.locale = "zh-Hans_CN é";
  auto params = KTDevice::deviceWithFacts(f)->toURLParameterString();
  auto p = pairs(params);
  EXPECT_EQ(p.size(), 9u) << params;
  EXPECT_FALSE(p.contains("id"));
  ASSERT_TRUE(p.contains("cpu_abi"));
  EXPECT_EQ(p["cpu_abi"], "");
  // Spaces, parentheses and "+" are escaped, while commas and the fingerprint's semicolons stay
  // literal.
  EXPECT_EQ(p["model"], "Standard%20PC%20%28Q35%20%2B%20ICH9,%202009%29");
  EXPECT_EQ(p["fingerprint"], "x86_64;Standard%20PC%20%28Q35%20%2B%20ICH9,%202009%29;Linux;6.1.0-18-amd64");
  EXPECT_EQ(p["manufacturer"], "Evil%26token%3D1%23frag%3Fx%2By%25z");
  // The non-ASCII letter is escaped byte by byte from its UTF-8 form, as %C3%A9.
  EXPECT_EQ(p["platform_locale"], "zh-Hans_CN%20%C3%A9");
  EXPECT_EQ(p["display_width"], "1920");
  for (auto key : {"platform", "platform_release", "display_height"}) EXPECT_TRUE(p.contains(key)) << key;
}

// currentDevice() returns the same object on every call. Its platform, release and fingerprint
// prefix must agree with uname, and a fixed manufacturer string is ruled out.
TEST(Device, CurrentDeviceDescribesThisMachineOnce) {
  auto d = KTDevice::currentDevice();
  EXPECT_EQ(KTDevice::currentDevice(), d);
  utsname u{};
  uname(&u);
  EXPECT_EQ(d->platform(), "Linux");
  EXPECT_EQ(d->platformRelease(), u.release);
  ASSERT_TRUE(d->fingerprint());
  EXPECT_EQ(d->fingerprint()->rfind(std::string(u.machine) + ";", 0), 0u) << *d->fingerprint();
  EXPECT_FALSE(d->model().value_or("").empty());
  EXPECT_FALSE(d->manufacturer().value_or("").empty());
  EXPECT_NE(d->manufacturer(), "Apple Inc");
  // Nine keys: every device field except the id, which stays unset.
  EXPECT_EQ(d->toDictionary().size(), 9u) << "every key but the empty id";

  // The register holds the same device object, so its dictionary has only the device key. The
  // template form returns the subclass type with that same device.
  auto reg = KTRegister::registerWithCurrentDevice();
  EXPECT_EQ(reg->device(), d);
  EXPECT_EQ(reg->toDictionary().size(), 1u);
  struct MyRegister : KTRegister {};
  std::shared_ptr<MyRegister> mine = KTRegister::registerWithCurrentDevice<MyRegister>();
  EXPECT_EQ(mine->device(), d);
}
