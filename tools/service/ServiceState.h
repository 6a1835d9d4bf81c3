// What the stand-in service knows: accounts, their social logins and follows,
// casts (broadcasts) with their reports, applications seen in casts and the
// streaming servers. One mutex guards it all: the REST server's worker threads
// and the ingest's sessions use it at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::service {

struct SocialLogin {
  std::string type;   // "facebook", "google", "weibo", "wechat", "qq"
  std::string token;  // the provider's token
  std::string extra;  // the last extra value sent with it (QQ's open id)
};

struct Account {
  std::string id;
  std::string token;
  std::string username;
  std::string email;
  std::string displayName;
  std::string biography;
  std::string passwordSalt;
  std::string passwordHash;  // empty: the account signs in socially only
  std::string avatarBase64;  // the avatar sent at sign-up, as received
  std::vector<SocialLogin> social;
  std::set<std::string> following;  // ids this account follows
  std::string currentCastId;        // the running broadcast, "" for none
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct AppRecord {
  std::string id;
  std::string label;
  std::string packageName;
  std::string platform;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct CastApp {
  std::string appId;
  std::string label;
  std::string packageName;
  double timestamp = 0;
};

struct CastOrientation {
  double rotation = 0;
  double timestamp = 0;
};

struct Cast {
  std::string id;
  std::string userId;
  std::string title;
  std::string serverId;
  int videoWidth = 0;
  int videoHeight = 0;
  bool live = false;
  bool deleted = false;
  std::set<std::string> likers;
  int64_t views = 0;
  std::vector<CastApp> apps;
  std::vector<CastOrientation> orientations;
  int reports = 0;         // accepted live cast reports
  std::string streamFile;  // where the ingest writes the stream
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

struct ServerRecord {
  std::string id;
  std::string label;
  std::string region;
};

// A reply of the REST API: status and JSON body (null for an empty body).
struct Reply {
  int status = 200;
  nlohmann::json body;
};

// What a request carries once the HTTP layer has taken it apart.
struct ApiRequest {
  std::string method;                          // "GET", "POST", "PATCH", "DELETE"
  std::vector<std::string> segments;           // path segments, each percent-decoded
  std::map<std::string, std::string> params;   // query and form pairs, decoded
  std::map<std::string, std::string> headers;  // names in lower case
};

class ServiceState {
 public:
  ServiceState();

  // Seeds from a JSON object:
  //   {"api_key": "...", "api_secret": "...",
  //    "accounts": [{"id", "username", "email", "password", "token", "display_name",
  //                  "biography", "social": [{"type", "token"}]}],
  //    "servers": [{"id", "label", "region"}],
  //    "apps": [{"id", "label", "package_name", "platform"}]}
  // Every key is optional. Throws std::invalid_argument on a malformed seed.
  void seed(const nlohmann::json& seed);
  void seedFile(const std::filesystem::path& file);
  // Adds an account; returns its id (generated when id is empty).
  std::string addAccount(Account account, const std::string& password);

  // When both are non-empty, every request must carry them.
  void setApiCredentials(std::string key, std::string secret);
  // Where servers/select points clients: the ingest's port on 127.0.0.1.
  void setIngestPort(int port);
  // The public base of account pages (web_url).
  void setWebBase(std::string base);

  // The REST API: one request in, one reply out.
  Reply handle(const ApiRequest& request);

  // True when no API credentials are configured or these are they.
  bool apiCredentialsMatch(const std::string& key, const std::string& secret) const;
  // For the ingest: the account whose id and token these are, if any.
  std::optional<Account> authenticate(const std::string& userId, const std::string& token) const;
  // Starts a live cast for the account (it becomes the account's current
  // cast); returns the cast id, "" for an unknown account.
  std::string beginCast(const std::string& userId, const std::string& serverId);
  void setCastStreamFile(const std::string& castId, const std::string& file);
  // Ends the cast: no longer live, no longer the account's current cast.
  void endCast(const std::string& castId);

  // Snapshots for tests and tools.
  std::optional<Account> account(const std::string& id) const;
  std::optional<Account> accountByUsername(const std::string& username) const;
  std::optional<Cast> cast(const std::string& id) const;
  std::vector<ServerRecord> servers() const;
  int ingestPort() const;

  // The live output address that servers/select hands out for a server.
  std::string ingestAddress(const ServerRecord& server) const;

 private:
  // The API as one table of routes (ServiceState.cpp): each row a method, a
  // path pattern, whether it needs a signed-in account, and its handler.
  struct Call;
  struct Route;
  struct Api;
  static const Route kRoutes[];
  Reply route(const ApiRequest& request);
  Account* authUser(const ApiRequest& request);
  Account* findAccount(const std::string& id);
  Account* findByLogin(const std::string& login);
  Cast* findCast(const std::string& id);
  std::string registerApp(const std::string& label, const std::string& packageName);

  nlohmann::json privateAccountJson(const Account& a) const;
  nlohmann::json publicAccountJson(const Account& a, const Account* viewer) const;
  nlohmann::json castJson(const Cast& c, const Account* viewer, bool withUser) const;
  nlohmann::json appJson(const AppRecord& app) const;
  nlohmann::json serverJson(const ServerRecord& server) const;
  int followerCount(const std::string& id) const;

  Reply signIn(const ApiRequest& r);
  Reply signUp(const ApiRequest& r);
  Reply updateAccount(const ApiRequest& r, Account& a);
  Reply selectServer(const ApiRequest& r, const std::string& region);
  Reply reportCast(const ApiRequest& r, Account& a, const std::string& castId);
  Reply castList(const std::vector<const Cast*>& casts, const Account* viewer) const;
  Reply accountList(const std::vector<const Account*>& accounts, const Account* viewer) const;

  mutable std::mutex mutex_;
  std::string apiKey_;
  std::string apiSecret_;
  int ingestPort_ = 0;
  std::string webBase_ = "https://127.0.0.1";
  std::vector<Account> accounts_;
  std::vector<Cast> casts_;
  std::vector<AppRecord> apps_;
  std::vector<ServerRecord> servers_;
};

// Helpers shared by the HTTP layer and the tests.
std::string percentDecode(const std::string& text, bool plusIsSpace);
// "a=1&b%5Bc%5D=2" -> {"a": "1", "b[c]": "2"}; later pairs win.
std::map<std::string, std::string> parseForm(const std::string& text);
// "/users/a%2Fb/casts" -> {"users", "a/b", "casts"}: split at "/" first, then
// each segment is decoded, so an escaped "/" stays inside its segment. The
// leading "/" and one trailing "/" make no segment; inner empty ones stay.
std::vector<std::string> splitPath(const std::string& rawPath);
// Seconds since 1970 as "yyyy-MM-ddTHH:mm:ss+0000".
std::string formatDate(int64_t seconds);
std::string randomHex(size_t bytes);

}  // namespace kv::service
