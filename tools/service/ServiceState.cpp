/*
 * Holds the service's whole state under one mutex: API credentials, streaming servers, apps,
 * accounts and casts. It also answers every REST request. handle checks the API key and secret,
 * and route matches the decoded path segments against kRoutes and runs one of the Api handlers.
 * Those handlers call the private members and build replies with serverJson, appJson,
 * publicAccountJson and castJson. seed fills the state from JSON before serving. The public
 * accessors take the mutex themselves, while the find helpers, the JSON builders and the handlers
 * expect it to be held already.
 */
#include "tools/service/ServiceState.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/net/Url.h"

namespace kv::service {

using nlohmann::json;

// ---- helpers ---------------------------------------------------------------

std::string randomHex(size_t bytes) {
  // The output has two hex digits per byte, so randomHex(12) gives 24 characters. A failing
  // RAND_bytes throws rather than returning weak text.
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    // The high nibble comes first: the byte 0xa7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string percentDecode(const std::string& text, bool plusIsSpace) {
  // Lenient: a stray "%" in a request is taken as it is.
  return *kv::net::percentDecode(text, plusIsSpace, kv::net::MalformedEscape::Keep);
}

// Splits on "&" and cuts each pair at its first "="; key and value are decoded with "+" taken as a
// space. A pair without "=" gets an empty value, empty pairs are skipped, and a repeated key keeps
// its last value. For example "a=1&b=x+y&c" gives a "1", b "x y" and c "".
std::map<std::string, std::string> parseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The "<=" lets the text after the last "&" be read. A trailing "&" yields one empty pair, which
  // is skipped, and empty text gives an empty map.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = percentDecode(pair.substr(0, eq), true);
      std::string value = eq == std::string::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
      out[key] = value;
    }
    start = end + 1;
  }
  return out;
}

// Cuts the raw path at every "/" before decoding, so an escaped "%2F" stays inside its segment.
// Interior empty segments are kept, and only one leading and one trailing empty segment are
// dropped. For example "/casts/a%2Fb/" gives ["casts", "a/b"], and "/" or "" gives no segments.
std::vector<std::string> splitPath(const std::string& rawPath) {
  std::vector<std::string> raw;
  size_t start = 0;
  while (true) {
    size_t slash = rawPath.find('/', start);
    raw.push_back(rawPath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!raw.empty() && raw.front().empty()) raw.erase(raw.begin());
  if (!raw.empty() && raw.back().empty()) raw.pop_back();
  std::vector<std::string> out;
  for (auto& s : raw) out.push_back(percentDecode(s, false));
  return out;
}

// Seconds since the epoch as UTC text with a "+0000" suffix: 0 becomes "1970-01-01T00:00:00+0000".
std::string formatDate(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return buf;
}

namespace {

// Whole seconds since the Unix epoch from the system clock, the unit of every createdAt and
// updatedAt.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  // Lower-cases byte by byte. Taking the byte as unsigned char keeps bytes above 127 valid input
  // for tolower.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool containsNoCase(const std::string& hay, const std::string& needle) {
  // Case-insensitive substring test. An empty needle matches any text.
  return lower(hay).find(lower(needle)) != std::string::npos;
}

// Constant-time comparison, so a token's bytes cannot be guessed by timing.
bool sameSecret(const std::string& a, const std::string& b) {
  // Strings of different length are refused at once, without comparing bytes. Two empty strings
  // compare equal, so callers test for empty input first where that matters.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// PBKDF2-HMAC-SHA256 with 2000 iterations. The salt is used as its hex text, and the 32-byte
// result is kept as raw bytes, not hex.
std::string hashPassword(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2000,
                        EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// An empty password clears both fields, which leaves an account that cannot sign in by password.
// Otherwise each call draws a fresh 32-character salt.
void setPassword(Account& a, const std::string& password) {
  if (password.empty()) {
    a.passwordSalt.clear();
    a.passwordHash.clear();
    return;
  }
  a.passwordSalt = randomHex(16);
  a.passwordHash = hashPassword(password, a.passwordSalt);
}

bool checkPassword(const Account& a, const std::string& password) {
  // Accounts with no stored hash, such as social sign-ups or seeded accounts without a password,
  // always fail here, and so does an empty attempt.
  if (a.passwordHash.empty() || password.empty()) return false;
  return sameSecret(hashPassword(password, a.passwordSalt), a.passwordHash);
}

Reply error(int status, const std::string& message) { return Reply{status, json{{"error", message}}}; }

// Returns null when the key is absent. This lets updateAccount tell a missing field apart from one
// sent empty.
const std::string* param(const ApiRequest& r, const std::string& key) {
  auto it = r.params.find(key);
  return it == r.params.end() ? nullptr : &it->second;
}

std::string paramOr(const ApiRequest& r, const std::string& key) {
  const std::string* v = param(r, key);
  return v ? *v : std::string();
}

// The whole text must parse: "12.5" gives 12.5, while "12x", "" or a missing parameter give
// nothing. strtod also accepts leading spaces.
std::optional<double> number(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || *end != '\0') return std::nullopt;
  return v;
}

// RestServer stores header names in lower case, so the name given here must be lower case too.
std::string header(const ApiRequest& r, const std::string& lowerName) {
  auto it = r.headers.find(lowerName);
  return it == r.headers.end() ? std::string() : it->second;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  throw std::invalid_argument(std::string("seed: \"") + key + "\" must be text");
}

}  // namespace

// ---- state -----------------------------------------------------------------

ServiceState::ServiceState() {}

// Applied in order: credentials, servers, apps, then accounts. A throw partway leaves the earlier
// parts in place. Credentials change only when the key or the secret is non-empty, so a seed
// without them keeps the current ones.
void ServiceState::seed(const json& seed) {
  if (!seed.is_object()) throw std::invalid_argument("seed: not a JSON object");
  std::string key = str(seed, "api_key"), secret = str(seed, "api_secret");
  if (!key.empty() || !secret.empty()) setApiCredentials(key, secret);
  if (auto it = seed.find("servers"); it != seed.end()) {
    if (!it->is_array()) throw std::invalid_argument("seed: \"servers\" must be a list");
    std::lock_guard<std::mutex> lock(mutex_);
    // The server list is replaced, not merged. An empty array leaves no servers, after which
    // selectServer answers 404.
    servers_.clear();
    for (const auto& s : *it) {
      if (!s.is_object()) throw std::invalid_argument("seed: a server must be an object");
      ServerRecord r{str(s, "id"), str(s, "label"), str(s, "region")};
      if (r.region.empty()) throw std::invalid_argument("seed: a server needs a \"region\"");
      // Defaults: region "eu" gives id "srv-eu" and label "eu".
      if (r.id.empty()) r.id = "srv-" + r.region;
      if (r.label.empty()) r.label = r.region;
      servers_.push_back(r);
    }
  }
  if (auto it = seed.find("apps"); it != seed.end()) {
    if (!it->is_array()) throw std::invalid_argument("seed: \"apps\" must be a list");
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : *it) {
      if (!s.is_object()) throw std::invalid_argument("seed: an app must be an object");
      // Both times are set to now. Apps are appended, and a missing id becomes 24 random hex
      // characters.
      AppRecord app{str(s, "id"), str(s, "label"), str(s, "package_name"), str(s, "platform"), now(), now()};
      if (app.id.empty()) app.id = randomHex(12);
      if (app.platform.empty()) app.platform = "linux";
      apps_.push_back(app);
    }
  }
  if (auto it = seed.find("accounts"); it != seed.end()) {
    if (!it->is_array()) throw std::invalid_argument("seed: \"accounts\" must be a list");
    // No lock is taken here because addAccount takes the mutex itself, and std::mutex cannot be
    // locked twice by one thread.
    for (const auto& s : *it) {
      if (!s.is_object()) throw std::invalid_argument("seed: an account must be an object");
      Account a;
      a.id = str(s, "id");
      a.token = str(s, "token");
      a.username = str(s, "username");
      a.email = str(s, "email");
      a.displayName = str(s, "display_name");
      a.biography = str(s, "biography");
      if (auto soc = s.find("social"); soc != s.end()) {
        if (!soc->is_array()) throw std::invalid_argument("seed: \"social\" must be a list");
        for (const auto& x : *soc) a.social.push_back(SocialLogin{str(x, "type"), str(x, "token")});
      }
      if (a.username.empty() && a.email.empty() && a.social.empty())
        throw std::invalid_argument("seed: an account needs a username, an email or a social login");
      // A missing or empty password leaves the account without one.
      addAccount(std::move(a), str(s, "password"));
    }
  }
}

void ServiceState::seedFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::invalid_argument("seed: cannot read " + file.string());
  // Parsing with exceptions off returns a discarded value on bad JSON, which is turned into
  // invalid_argument like the other seed errors.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded()) throw std::invalid_argument("seed: " + file.string() + " is not JSON");
  seed(j);
}

std::string ServiceState::addAccount(Account a, const std::string& password) {
  if (a.id.empty()) a.id = randomHex(12);
  if (a.token.empty()) a.token = randomHex(16);
  if (a.username.empty() && !a.email.empty()) a.username = a.email.substr(0, a.email.find('@'));
  if (a.displayName.empty()) a.displayName = a.username;
  if (!a.createdAt) a.createdAt = now();
  a.updatedAt = a.createdAt;
  // The password is hashed before the mutex is taken.
  setPassword(a, password);
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids must differ exactly and usernames case-insensitively, while e-mails are not checked here.
  // A throw leaves the accounts unchanged.
  for (const auto& b : accounts_) {
    if (b.id == a.id) throw std::invalid_argument("account id \"" + a.id + "\" is taken");
    if (!a.username.empty() && lower(b.username) == lower(a.username))
      throw std::invalid_argument("user name \"" + a.username + "\" is taken");
  }
  accounts_.push_back(std::move(a));
  return accounts_.back().id;
}

void ServiceState::setApiCredentials(std::string key, std::string secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  apiKey_ = std::move(key);
  apiSecret_ = std::move(secret);
}

void ServiceState::setIngestPort(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  ingestPort_ = port;
}

void ServiceState::setWebBase(std::string base) {
  std::lock_guard<std::mutex> lock(mutex_);
  webBase_ = std::move(base);
}

int ServiceState::ingestPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ingestPort_;
}

std::vector<ServerRecord> ServiceState::servers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_;
}

std::string ServiceState::ingestAddress(const ServerRecord& server) const {
  // The client appends "&" and the device parameters, so the address ends in
  // a query of its own.
  return "kvwp://127.0.0.1:" + std::to_string(ingestPort_) + "/live/" + server.id + "?region=" + server.region;
}

bool ServiceState::apiCredentialsMatch(const std::string& key, const std::string& secret) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no key and no secret set, any pair matches; the realtime handshake relies on this. handle
  // repeats the check inline because it already holds the mutex.
  if (apiKey_.empty() && apiSecret_.empty()) return true;
  return sameSecret(key, apiKey_) && sameSecret(secret, apiSecret_);
}

void ServiceState::setCastStreamFile(const std::string& castId, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown or deleted cast id changes nothing.
  if (Cast* c = findCast(castId)) c->streamFile = file;
}

// Returns a copy of the account. An empty id or token never matches.
std::optional<Account> ServiceState::authenticate(const std::string& userId, const std::string& token) const {
  if (userId.empty() || token.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : accounts_)
    if (a.id == userId && sameSecret(a.token, token)) return a;
  return std::nullopt;
}

// Returns "" for an unknown user. The user's previous current cast stops being live, although its
// updatedAt is left as it was. The new cast becomes the account's current one.
std::string ServiceState::beginCast(const std::string& userId, const std::string& serverId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account* a = findAccount(userId);
  if (!a) return {};
  if (Cast* old = findCast(a->currentCastId)) old->live = false;
  Cast c;
  c.id = randomHex(12);
  c.userId = userId;
  c.serverId = serverId;
  c.title = a->displayName.empty() ? a->username : a->displayName;
  c.live = true;
  c.createdAt = c.updatedAt = now();
  a->currentCastId = c.id;
  casts_.push_back(c);
  return c.id;
}

void ServiceState::endCast(const std::string& castId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Cast* c = findCast(castId);
  if (!c) return;
  c->live = false;
  c->updatedAt = now();
  // The current cast is cleared only if it is still this one, so ending an older cast after a new
  // one began leaves the new one current.
  if (Account* a = findAccount(c->userId); a && a->currentCastId == castId) a->currentCastId.clear();
}

// Returns a copy. RealtimeServer uses it to find a session's username.
std::optional<Account> ServiceState::account(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : accounts_)
    if (a.id == id) return a;
  return std::nullopt;
}

std::optional<Account> ServiceState::accountByUsername(const std::string& username) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : accounts_)
    if (lower(a.username) == lower(username)) return a;
  return std::nullopt;
}

// Unlike findCast, this also returns deleted casts.
std::optional<Cast> ServiceState::cast(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : casts_)
    if (c.id == id) return c;
  return std::nullopt;
}

// These finders take no lock: callers hold the mutex. An empty id matches nothing.
Account* ServiceState::findAccount(const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& a : accounts_)
    if (a.id == id) return &a;
  return nullptr;
}

Account* ServiceState::findByLogin(const std::string& login) {
  if (login.empty()) return nullptr;
  std::string l = lower(login);
  for (auto& a : accounts_)
    if ((!a.email.empty() && lower(a.email) == l) || (!a.username.empty() && lower(a.username) == l)) return &a;
  return nullptr;
}

Cast* ServiceState::findCast(const std::string& id) {
  if (id.empty()) return nullptr;
  for (auto& c : casts_)
    if (c.id == id && !c.deleted) return &c;
  return nullptr;
}

// Reads the id and token headers. It returns null, never an error, when either one is missing or
// does not match.
Account* ServiceState::authUser(const ApiRequest& r) {
  std::string id = header(r, "x-kova-user-id"), token = header(r, "x-kova-user-token");
  if (id.empty() || token.empty()) return nullptr;
  Account* a = findAccount(id);
  return a && sameSecret(a->token, token) ? a : nullptr;
}

// Matches on the package name when one is given and on the label otherwise. A known app with a new
// non-empty label is renamed: package "com.x" reported as "A" and then as "B" keeps its id and is
// labelled "B".
std::string ServiceState::registerApp(const std::string& label, const std::string& packageName) {
  for (auto& app : apps_) {
    if ((!packageName.empty() && app.packageName == packageName) || (packageName.empty() && app.label == label)) {
      if (!label.empty() && app.label != label) {
        app.label = label;
        app.updatedAt = now();
      }
      return app.id;
    }
  }
  AppRecord app{randomHex(12), label, packageName, "linux", now(), now()};
  apps_.push_back(app);
  return app.id;
}

int ServiceState::followerCount(const std::string& id) const {
  int n = 0;
  // Counts the accounts whose following set holds this id, in a linear scan.
  for (const auto& a : accounts_) n += a.following.count(id) ? 1 : 0;
  return n;
}

// ---- JSON ------------------------------------------------------------------

json ServiceState::serverJson(const ServerRecord& s) const {
  return json{
      {"id", s.id}, {"label", s.label}, {"region", s.region}, {"host", "127.0.0.1"}, {"address", ingestAddress(s)}};
}

json ServiceState::appJson(const AppRecord& app) const {
  return json{{"id", app.id},
              {"label", app.label},
              {"package_name", app.packageName},
              {"platform", app.platform},
              {"created_at", formatDate(app.createdAt)},
              {"updated_at", formatDate(app.updatedAt)}};
}

// Totals are taken over the user's casts that are not deleted: their count, their summed views,
// and whether any of them is live. is_following means the viewer follows this user, and
// is_followed_by means this user follows the viewer; both are false without a viewer.
json ServiceState::publicAccountJson(const Account& a, const Account* viewer) const {
  int64_t views = 0, videos = 0;
  bool live = false;
  for (const auto& c : casts_) {
    if (c.userId != a.id || c.deleted) continue;
    ++videos;
    views += c.views;
    live = live || c.live;
  }
  json j{{"id", a.id},
         {"username", a.username},
         {"display_name", a.displayName},
         {"biography", a.biography},
         {"is_live", live},
         {"is_following", viewer && viewer->following.count(a.id) > 0},
         {"is_followed_by", viewer && a.following.count(viewer->id) > 0},
         {"num_followers", followerCount(a.id)},
         {"num_following", static_cast<int>(a.following.size())},
         {"num_videos", videos},
         {"num_views", views},
         {"web_url", webBase_ + "/u/" + a.id},
         {"created_at", formatDate(a.createdAt)},
         {"updated_at", formatDate(a.updatedAt)}};
  return j;
}

json ServiceState::privateAccountJson(const Account& a) const {
  // The public view without a viewer, plus the token, the e-mail, a fixed all-zero preference
  // block, every server, and the current cast when it is not deleted.
  json j = publicAccountJson(a, nullptr);
  j["token"] = a.token;
  if (!a.email.empty()) j["email"] = a.email;
  j["preference"] = json{{"audio_source", 0},
                         {"video_encoding_engine", 0},
                         {"video_resolution", 0},
                         {"video_source_engine", 0},
                         {"video_swap_uv", 0}};
  json servers = json::array();
  for (const auto& s : servers_) servers.push_back(serverJson(s));
  j["servers"] = servers;
  for (const auto& c : casts_)
    if (c.id == a.currentCastId && !c.deleted) j["cast"] = castJson(c, &a, false);
  return j;
}

json ServiceState::castJson(const Cast& c, const Account* viewer, bool withUser) const {
  json apps = json::array();
  for (const auto& ca : c.apps) {
    // Each app entry of the cast gets the platform of the registered app with the same id, when
    // there is one.
    json app{{"id", ca.appId}, {"label", ca.label}, {"package_name", ca.packageName}, {"timestamp", ca.timestamp}};
    for (const auto& known : apps_)
      if (known.id == ca.appId) app["platform"] = known.platform;
    apps.push_back(app);
  }
  json j{{"id", c.id},
         {"title", c.title},
         {"video_width", c.videoWidth},
         {"video_height", c.videoHeight},
         {"stage", c.live ? 1 : 2},
         {"is_liked_by", viewer && c.likers.count(viewer->id) > 0},
         {"is_hated_by", false},
         {"num_likers", static_cast<int64_t>(c.likers.size())},
         {"num_haters", 0},
         {"num_views", c.views},
         {"video_duration", static_cast<double>(c.updatedAt - c.createdAt)},
         {"web_url", webBase_ + "/c/" + c.id},
         {"apps", apps},
         {"created_at", formatDate(c.createdAt)},
         {"updated_at", formatDate(c.updatedAt)}};
  if (withUser) {
    // The owner is embedded with the same viewer, so is_following is relative to the caller.
    for (const auto& a : accounts_)
      if (a.id == c.userId) j["user"] = publicAccountJson(a, viewer);
  }
  return j;
}

Reply ServiceState::castList(const std::vector<const Cast*>& casts, const Account* viewer) const {
  json list = json::array();
  for (const Cast* c : casts) list.push_back(castJson(*c, viewer, true));
  return Reply{200, list};
}

Reply ServiceState::accountList(const std::vector<const Account*>& accounts, const Account* viewer) const {
  json list = json::array();
  for (const Account* a : accounts) list.push_back(publicAccountJson(*a, viewer));
  return Reply{200, list};
}

// ---- routes ----------------------------------------------------------------

// One request as a handler sees it, once its route is found.
struct ServiceState::Call {
  const ApiRequest& request;
  Account* viewer = nullptr;                // the signed-in account, null when none
  Cast* cast = nullptr;                     // the cast a "{cast}" segment names
  std::map<std::string, std::string> args;  // ":name" segments by name

  // Uses at(), which throws std::out_of_range for a name that the row's path does not declare.
  const std::string& arg(const std::string& name) const { return args.at(name); }
};

namespace {

enum class Access { Anyone, SignedIn };

Reply notFound() { return error(404, "Not found"); }

}  // namespace

// Path patterns, segment by segment:
//   "casts"   this text exactly
//   ":id"     any one segment, read by the handler as arg("id")
//   "{cast}"  a cast that exists; when it does not, the answer is 404 before
//             the method or the sign-in are looked at
//   "*"       any one segment
//   "**"      one segment or more
// The first row whose path fits the request picks the path; among the rows
// with that same path, the first whose method is the request's ("*": any)
// answers, else 405. A row that needs a signed-in account answers 401
// without one. Rows of a literal path therefore come before the patterns
// that would also fit it, and a "*" method row comes after its path's others.
struct ServiceState::Route {
  const char* method;
  const char* path;
  Access access;
  Reply (*handler)(ServiceState& s, Call& c);
};

// The handlers: each runs under the state's mutex, with the checks of its
// row already passed.
struct ServiceState::Api {
  static Reply signIn(ServiceState& s, Call& c) { return s.signIn(c.request); }
  static Reply signUp(ServiceState& s, Call& c) { return s.signUp(c.request); }
  // SignedIn rows are answered 401 before they get here, so viewer is not null.
  static Reply getAccount(ServiceState& s, Call& c) { return Reply{200, s.privateAccountJson(*c.viewer)}; }
  static Reply updateAccount(ServiceState& s, Call& c) { return s.updateAccount(c.request, *c.viewer); }
  // Covers other methods on "account": DELETE /account answers 405 when signed in, but 401 without
  // a sign-in, because its row needs one.
  static Reply notAllowed(ServiceState&, Call&) { return error(405, "Method not allowed"); }
  static Reply notFound(ServiceState&, Call&) { return ::kv::service::notFound(); }

  static Reply selectServer(ServiceState& s, Call& c) { return s.selectServer(c.request, c.arg("region")); }

  // Every cast that is not deleted, newest first, with no limit.
  static Reply listCasts(ServiceState& s, Call& c) { return s.castList(liveFirst(s, false), c.viewer); }
  // Live casts first, then the most liked; at most 20.
  static Reply pickCasts(ServiceState& s, Call& c) { return s.castList(liveFirst(s, true), c.viewer); }
  static Reply getCast(ServiceState& s, Call& c) { return Reply{200, s.castJson(*c.cast, c.viewer, true)}; }
  static Reply reportCast(ServiceState& s, Call& c) {
    // The {cast} segment has already resolved the cast, so only the owner check is left.
    if (c.cast->userId != c.viewer->id) return error(403, "Not your cast");
    return s.reportCast(c.request, *c.viewer, c.cast->id);
  }
  // The delete is soft: the cast stays stored with its deleted flag set. findCast and the lists
  // skip it, while cast() still returns it. A 204 with a null body makes RestServer send no
  // content.
  static Reply deleteCast(ServiceState&, Call& c) {
    if (c.cast->userId != c.viewer->id) return error(403, "Not your cast");
    c.cast->deleted = true;
    c.cast->live = false;
    if (c.viewer->currentCastId == c.cast->id) c.viewer->currentCastId.clear();
    return Reply{204, nullptr};
  }
  static Reply likeCast(ServiceState& s, Call& c) { return like(s, c, true); }
  static Reply unlikeCast(ServiceState& s, Call& c) { return like(s, c, false); }

  static Reply getUser(ServiceState& s, Call& c) {
    // Unlike "{cast}", ":id" is not looked up by the router, so an unknown user is answered here,
    // after any sign-in check.
    Account* u = s.findAccount(c.arg("id"));
    if (!u) return error(404, "No such user");
    return Reply{200, s.publicAccountJson(*u, c.viewer)};
  }
  static Reply follow(ServiceState& s, Call& c) { return setFollowing(s, c, true); }
  static Reply unfollow(ServiceState& s, Call& c) { return setFollowing(s, c, false); }
  static Reply userCasts(ServiceState& s, Call& c) {
    Account* u = s.findAccount(c.arg("id"));
    if (!u) return error(404, "No such user");
    std::vector<const Cast*> list;
    // Walking backwards gives newest first, because beginCast appends casts.
    for (auto it = s.casts_.rbegin(); it != s.casts_.rend(); ++it)
      if (!it->deleted && it->userId == u->id) list.push_back(&*it);
    return s.castList(list, c.viewer);
  }
  static Reply followers(ServiceState& s, Call& c) { return follows(s, c, true); }
  static Reply following(ServiceState& s, Call& c) { return follows(s, c, false); }
  // Another list of a user: the user is looked up first.
  static Reply otherUserList(ServiceState& s, Call& c) {
    // For example, GET users/abc/likes answers "No such user" when abc is unknown and a plain 404
    // otherwise.
    if (!s.findAccount(c.arg("id"))) return error(404, "No such user");
    return ::kv::service::notFound();
  }

  static Reply listApps(ServiceState& s, Call&) {
    json list = json::array();
    for (const auto& app : s.apps_) list.push_back(s.appJson(app));
    return Reply{200, list};
  }
  static Reply appCasts(ServiceState& s, Call& c) {
    const AppRecord* app = findApp(s, c.arg("id"));
    if (!app) return error(404, "No such app");
    std::vector<const Cast*> list;
    for (auto it = s.casts_.rbegin(); it != s.casts_.rend(); ++it)
      if (!it->deleted && uses(*it, *app)) list.push_back(&*it);
    return s.castList(list, c.viewer);
  }
  static Reply appUsers(ServiceState& s, Call& c) {
    const AppRecord* app = findApp(s, c.arg("id"));
    if (!app) return error(404, "No such app");
    std::vector<const Account*> list;
    for (const auto& a : s.accounts_) {
      // Lists users, in stored order, who have at least one cast that is not deleted and used the
      // app.
      bool used = std::any_of(s.casts_.begin(), s.casts_.end(), [&](const Cast& cast) {
        return !cast.deleted && cast.userId == a.id && uses(cast, *app);
      });
      if (used) list.push_back(&a);
    }
    return s.accountList(list, c.viewer);
  }
  // Another list of an app: the app is looked up first.
  static Reply otherAppList(ServiceState& s, Call& c) {
    if (!findApp(s, c.arg("id"))) return error(404, "No such app");
    return ::kv::service::notFound();
  }

  static Reply searchUsers(ServiceState& s, Call& c) {
    // The query segment is already percent-decoded by splitPath and is matched case-insensitively.
    const std::string& q = c.arg("q");
    std::vector<const Account*> list;
    for (const auto& a : s.accounts_)
      if (containsNoCase(a.username, q) || containsNoCase(a.displayName, q)) list.push_back(&a);
    return s.accountList(list, c.viewer);
  }
  static Reply searchCasts(ServiceState& s, Call& c) {
    const std::string& q = c.arg("q");
    std::vector<const Cast*> list;
    for (auto it = s.casts_.rbegin(); it != s.casts_.rend(); ++it)
      if (!it->deleted && containsNoCase(it->title, q)) list.push_back(&*it);
    return s.castList(list, c.viewer);
  }
  static Reply searchApps(ServiceState& s, Call& c) {
    const std::string& q = c.arg("q");
    json list = json::array();
    for (const auto& app : s.apps_)
      if (containsNoCase(app.label, q) || containsNoCase(app.packageName, q)) list.push_back(s.appJson(app));
    return Reply{200, list};
  }

 private:
  // The casts not deleted, newest first; picked: live ones first, then the
  // most liked, at most 20.
  static std::vector<const Cast*> liveFirst(const ServiceState& s, bool picked) {
    std::vector<const Cast*> list;
    for (auto it = s.casts_.rbegin(); it != s.casts_.rend(); ++it)
      if (!it->deleted) list.push_back(&*it);
    if (picked) {
      // stable_sort keeps the newest-first order between equals. With A not live with 3 likes,
      // then B live with 0 likes, then C live with 2 likes, the result is C, B, A.
      std::stable_sort(list.begin(), list.end(), [](const Cast* a, const Cast* b) {
        if (a->live != b->live) return a->live;
        return a->likers.size() > b->likers.size();
      });
      if (list.size() > 20) list.resize(20);
    }
    return list;
  }
  static Reply like(ServiceState& s, Call& c, bool on) {
    // These rows use ":id", so a missing cast gives 404 only after the sign-in check, unlike the
    // "{cast}" rows. Liking twice or unliking a cast never liked changes nothing.
    Cast* cast = s.findCast(c.arg("id"));
    if (!cast) return error(404, "No such cast");
    if (on) cast->likers.insert(c.viewer->id);
    else cast->likers.erase(c.viewer->id);
    return Reply{200, s.castJson(*cast, c.viewer, true)};
  }
  static Reply setFollowing(ServiceState& s, Call& c, bool on) {
    Account* u = s.findAccount(c.arg("id"));
    if (!u) return error(404, "No such user");
    // Following is idempotent; only following oneself is refused.
    if (u->id == c.viewer->id) return error(422, "You cannot follow yourself");
    if (on) c.viewer->following.insert(u->id);
    else c.viewer->following.erase(u->id);
    return Reply{200, s.publicAccountJson(*u, c.viewer)};
  }
  // followers: who follows the user; otherwise whom the user follows.
  static Reply follows(ServiceState& s, Call& c, bool followers) {
    Account* u = s.findAccount(c.arg("id"));
    if (!u) return error(404, "No such user");
    std::vector<const Account*> list;
    for (const auto& a : s.accounts_) {
      // followers lists the accounts whose set holds the user; otherwise the list is taken from
      // the user's own set.
      bool in = followers ? a.following.count(u->id) > 0 : u->following.count(a.id) > 0;
      if (in) list.push_back(&a);
    }
    return s.accountList(list, c.viewer);
  }
  static const AppRecord* findApp(const ServiceState& s, const std::string& id) {
    auto app = std::find_if(s.apps_.begin(), s.apps_.end(), [&](const AppRecord& a) { return a.id == id; });
    return app == s.apps_.end() ? nullptr : &*app;
  }
  static bool uses(const Cast& cast, const AppRecord& app) {
    return std::any_of(cast.apps.begin(), cast.apps.end(), [&](const CastApp& ca) { return ca.appId == app.id; });
  }
};

// clang-format off
const ServiceState::Route ServiceState::kRoutes[] = {
  // method    path                       who               handler
  {"POST",   "sessions",                Access::Anyone,   Api::signIn},
  {"POST",   "account",                 Access::Anyone,   Api::signUp},
  {"GET",    "account",                 Access::SignedIn, Api::getAccount},
  {"PATCH",  "account",                 Access::SignedIn, Api::updateAccount},
  {"*",      "account",                 Access::SignedIn, Api::notAllowed},
  {"GET",    "servers/select/:region",  Access::SignedIn, Api::selectServer},
  {"GET",    "casts",                   Access::Anyone,   Api::listCasts},
  {"GET",    "casts/picks",             Access::Anyone,   Api::pickCasts},
  {"GET",    "casts/{cast}",            Access::Anyone,   Api::getCast},
  {"PATCH",  "casts/{cast}",            Access::SignedIn, Api::reportCast},
  {"DELETE", "casts/{cast}",            Access::SignedIn, Api::deleteCast},
  {"PATCH",  "casts/:id/like",          Access::SignedIn, Api::likeCast},
  {"DELETE", "casts/:id/like",          Access::SignedIn, Api::unlikeCast},
  {"GET",    "users/:id",               Access::Anyone,   Api::getUser},
  {"POST",   "users/:id/follow",        Access::SignedIn, Api::follow},
  {"POST",   "users/:id/unfollow",      Access::SignedIn, Api::unfollow},
  {"GET",    "users/:id/casts",         Access::Anyone,   Api::userCasts},
  {"GET",    "users/:id/followers",     Access::Anyone,   Api::followers},
  {"GET",    "users/:id/following",     Access::Anyone,   Api::following},
  {"GET",    "users/:id/*",             Access::Anyone,   Api::otherUserList},
  {"GET",    "apps",                    Access::Anyone,   Api::listApps},
  {"GET",    "apps/:id/casts",          Access::Anyone,   Api::appCasts},
  {"GET",    "apps/:id/users",          Access::Anyone,   Api::appUsers},
  {"GET",    "apps/:id/*",              Access::Anyone,   Api::otherAppList},
  {"GET",    "apps/**",                 Access::Anyone,   Api::notFound},
  {"GET",    "search/users/:q",         Access::Anyone,   Api::searchUsers},
  {"GET",    "search/casts/:q",         Access::Anyone,   Api::searchCasts},
  {"GET",    "search/apps/:q",          Access::Anyone,   Api::searchApps},
  {"GET",    "search/*/*",              Access::Anyone,   Api::notFound},
};
// clang-format on

namespace {

std::vector<std::string_view> patternSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool fits(const std::vector<std::string_view>& pattern, const std::vector<std::string>& segments) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "**") return segments.size() > i;
    if (i >= segments.size()) return false;
    const std::string_view p = pattern[i];
    // Pattern segments are taken to be non-empty, which holds for every row of the table.
    if (p == "*" || p.front() == ':' || p.front() == '{') continue;
    if (p != segments[i]) return false;
  }
  // Exact length is required, so "casts" does not fit casts/x.
  return pattern.size() == segments.size();
}

}  // namespace

Reply ServiceState::handle(const ApiRequest& request) {
  // The mutex is held for the whole request, so handlers never run at the same time. The key check
  // comes before routing, which gives 403 for a wrong key even on unknown paths.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!apiKey_.empty() || !apiSecret_.empty()) {
    if (!sameSecret(header(request, "x-kova-api-key"), apiKey_) ||
        !sameSecret(header(request, "x-kova-api-secret"), apiSecret_))
      return error(403, "Invalid API key");
  }
  return route(request);
}

// Routing has two passes. The first fitting row fixes the path, and its "{cast}" segment is
// resolved before the method is looked at. For example, PATCH casts/abc with no such cast gives
// 404, and POST casts/picks gives 405, since the picks row comes before "{cast}".
Reply ServiceState::route(const ApiRequest& r) {
  const std::vector<std::string>& segments = r.segments;
  const Route* path = nullptr;
  std::vector<std::string_view> pattern;
  for (const Route& row : kRoutes) {
    pattern = patternSegments(row.path);
    if (fits(pattern, segments)) {
      path = &row;
      break;
    }
  }
  if (!path) return notFound();

  // The viewer is looked up for every request, including Anyone rows, so flags such as is_liked_by
  // reflect the caller.
  Call call{r, authUser(r)};
  for (size_t i = 0; i < pattern.size() && i < segments.size(); ++i) {
    if (pattern[i].front() == ':') call.args[std::string(pattern[i].substr(1))] = segments[i];
    if (pattern[i] == "{cast}") {
      call.cast = findCast(segments[i]);
      if (!call.cast) return error(404, "No such cast");
    }
  }
  for (const Route& row : kRoutes) {
    // Rows are grouped by their path text, compared by content.
    if (std::string_view(row.path) != path->path) continue;
    if (std::string_view(row.method) != "*" && row.method != r.method) continue;
    // Only the first row whose method fits is checked for a sign-in.
    if (row.access == Access::SignedIn && !call.viewer) return error(401, "Sign in first");
    return row.handler(*this, call);
  }
  return error(405, "Method not allowed");
}

Reply ServiceState::signIn(const ApiRequest& r) {
  std::string password = paramOr(r, "password");
  // The email parameter wins over username. Either one is then compared against both e-mails and
  // usernames.
  std::string login = paramOr(r, "email");
  if (login.empty()) login = paramOr(r, "username");
  if (login.empty() || password.empty()) return error(422, "E-mail or user name, and password, are required");
  Account* a = findByLogin(login);
  if (!a || !checkPassword(*a, password)) return error(401, "Wrong e-mail, user name or password");
  return Reply{200, privateAccountJson(*a)};
}

// With social parameters, a known type and token pair returns its account with 200 and stores the
// new auth_extra. An unknown pair makes an account with 201 and no password. Otherwise a password
// account is made.
Reply ServiceState::signUp(const ApiRequest& r) {
  const std::string type = paramOr(r, "auth_type"), token = paramOr(r, "auth_token");
  if (!type.empty() || !token.empty()) {
    if (type.empty() || token.empty()) return error(422, "auth_type and auth_token go together");
    for (auto& a : accounts_)
      for (auto& soc : a.social)
        if (soc.type == type && sameSecret(soc.token, token)) {
          soc.extra = paramOr(r, "auth_extra");
          return Reply{200, privateAccountJson(a)};
        }
    // The stand-in cannot ask the provider: a new social token makes a new
    // account bound to it.
    Account a;
    a.id = randomHex(12);
    a.token = randomHex(16);
    std::string base = paramOr(r, "username");
    // With no username given, type "t" and id "1a2b3c..." give the base "t_1a2b3c".
    if (base.empty()) base = type + "_" + a.id.substr(0, 6);
    a.username = base;
    // Numbers are appended from 2 until the name is free: if "ann" is taken, the next try is
    // "ann2". The check also covers e-mails.
    for (int i = 2; findByLogin(a.username); ++i) a.username = base + std::to_string(i);
    a.displayName = paramOr(r, "display_name");
    if (a.displayName.empty()) a.displayName = a.username;
    a.social.push_back(SocialLogin{type, token, paramOr(r, "auth_extra")});
    a.createdAt = a.updatedAt = now();
    accounts_.push_back(a);
    return Reply{201, privateAccountJson(accounts_.back())};
  }
  const std::string password = paramOr(r, "password");
  std::string username = paramOr(r, "username");
  const std::string email = paramOr(r, "email");
  // A password is required, plus an e-mail or a username. An e-mail must contain "@", a taken
  // e-mail gives 409, and a missing username comes from the e-mail's local part.
  if (password.empty() || (username.empty() && email.empty()))
    return error(422, "A password and an e-mail or user name are required");
  if (!email.empty() && email.find('@') == std::string::npos) return error(422, "Invalid e-mail");
  if (!email.empty() && findByLogin(email)) return error(409, "E-mail already registered");
  if (username.empty()) username = email.substr(0, email.find('@'));
  if (findByLogin(username)) return error(409, "User name already taken");
  Account a;
  a.id = randomHex(12);
  a.token = randomHex(16);
  a.username = username;
  a.email = email;
  a.displayName = paramOr(r, "display_name");
  if (a.displayName.empty()) a.displayName = username;
  a.biography = paramOr(r, "biography");
  a.avatarBase64 = paramOr(r, "avatar_base64");
  a.createdAt = a.updatedAt = now();
  setPassword(a, password);
  accounts_.push_back(a);
  return Reply{201, privateAccountJson(accounts_.back())};
}

// Every check runs before any change, so a 409 or 422 leaves the account as it was. Empty
// username, e-mail and password values are ignored, while display_name and biography are applied
// even when empty, which clears them.
Reply ServiceState::updateAccount(const ApiRequest& r, Account& a) {
  if (const std::string* v = param(r, "username"); v && !v->empty() && lower(*v) != lower(a.username)) {
    if (findByLogin(*v)) return error(409, "User name already taken");
  }
  if (const std::string* v = param(r, "email"); v && !v->empty() && lower(*v) != lower(a.email)) {
    if (v->find('@') == std::string::npos) return error(422, "Invalid e-mail");
    if (findByLogin(*v)) return error(409, "E-mail already registered");
  }
  if (const std::string* v = param(r, "password"); v && !v->empty()) {
    // current_password is required only when a password is already set, so a social account can
    // set its first one.
    if (!a.passwordHash.empty() && !checkPassword(a, paramOr(r, "current_password")))
      return error(422, "current_password does not match");
  }
  if (const std::string* v = param(r, "username"); v && !v->empty()) a.username = *v;
  if (const std::string* v = param(r, "email"); v && !v->empty()) a.email = *v;
  if (const std::string* v = param(r, "display_name")) a.displayName = *v;
  if (const std::string* v = param(r, "biography")) a.biography = *v;
  if (const std::string* v = param(r, "password"); v && !v->empty()) setPassword(a, *v);
  a.updatedAt = now();
  return Reply{200, privateAccountJson(a)};
}

Reply ServiceState::selectServer(const ApiRequest& r, const std::string& region) {
  if (servers_.empty()) return error(404, "No streaming server");
  // "closest" is the first server in the list. Other regions must match exactly, case included.
  if (region == "closest") return Reply{200, serverJson(servers_.front())};
  for (const auto& s : servers_)
    if (s.region == region) return Reply{200, serverJson(s)};
  return error(404, "No streaming server in region " + region);
}

Reply ServiceState::reportCast(const ApiRequest& r, Account& a, const std::string& castId) {
  Cast* c = findCast(castId);
  // The cast exists here because the "{cast}" row found it. It must also be the caller's current
  // cast and be live.
  if (a.currentCastId != castId || !c->live) return error(409, "The cast is not live");
  std::optional<double> appTime = number(param(r, "app[timestamp]"));
  std::optional<double> rotation = number(param(r, "orientation[rotation]"));
  std::optional<double> rotTime = number(param(r, "orientation[timestamp]"));
  // A parameter that is present but not a number is refused before any change is made.
  if ((param(r, "app[timestamp]") && !appTime) || (param(r, "orientation[rotation]") && !rotation) ||
      (param(r, "orientation[timestamp]") && !rotTime))
    return error(422, "Timestamps and rotations must be numbers");
  if (const std::string* title = param(r, "title"); title && !title->empty()) c->title = *title;
  std::string label = paramOr(r, "app[label]"), package = paramOr(r, "app[package_name]");
  // Each report that names an app registers that app and appends an entry to the cast's list, even
  // when the same app was reported before.
  if (!label.empty() || !package.empty()) {
    std::string appId = registerApp(label, package);
    c->apps.push_back(CastApp{appId, label, package, appTime.value_or(0)});
  }
  if (rotation) c->orientations.push_back(CastOrientation{*rotation, rotTime.value_or(0)});
  c->reports++;
  c->updatedAt = now();
  return Reply{200, castJson(*c, &a, true)};
}

}  // namespace kv::service
