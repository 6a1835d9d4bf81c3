// The service's API as the application sees it: sign-in, sign-up, social
// sign-in, validation and update of the stored account, sign-out, streaming
// server selection, live cast reports and the queries of casts, users and
// applications. Replies become records; every account the service returns
// becomes the current, stored account and sets the user headers.
//
// Everything runs on the main queue: a call made on another thread logs
// "Not called in MAIN thread!" and is posted there; every block runs there.
// A missing argument fails with "KTRestfull" -101 before the call returns
// and sends nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KTComm/RESTful/KTRestfulBase.h"
#include "KTComm/RESTful/Models/KTModels.h"

// An error, or none (a reply of the wrong shape, or validation without a
// stored account).
using KTFailureBlock = std::function<void(const std::optional<KTError>& error)>;
using KTAccountBlock = std::function<void(const std::shared_ptr<KTAccount>& account)>;
// Asked on the main thread when a sign-in's answer arrives: false when the
// sign-in was given up meanwhile. Such an answer stores no account and
// reaches neither block.
using KTWantedBlock = std::function<bool()>;
using KTServerBlock = std::function<void(const std::shared_ptr<KTServer>& server)>;
using KTCastBlock = std::function<void(const std::shared_ptr<KTCast>& cast)>;
using KTAccountsBlock = std::function<void(const std::vector<std::shared_ptr<KTAccount>>& accounts)>;
using KTCastsBlock = std::function<void(const std::vector<std::shared_ptr<KTCast>>& casts)>;
using KTAppsBlock = std::function<void(const std::vector<std::shared_ptr<KTApp>>& apps)>;
// The decoded reply unchanged (none for an empty body).
using KTReplyBlock = std::function<void(const std::optional<nlohmann::json>& reply)>;
using KTDoneBlock = std::function<void()>;

class KTRestfulKova : public KTRestfulBase, public std::enable_shared_from_this<KTRestfulKova> {
 public:
  // The missing-argument error: domain "KTRestfull", code -101, user info
  // {"Error": "Invalid parameters"}.
  static constexpr const char* kErrorDomain = "KTRestfull";
  static constexpr long kErrorInvalidParameters = -101;
  static KTError invalidParametersError();

  // The shared object, made on first use (the API settings must be set).
  static std::shared_ptr<KTRestfulKova> def();
  // A new API object of its own (user id and token empty). Objects live in a
  // shared_ptr: calls in flight keep theirs alive.
  static std::shared_ptr<KTRestfulKova> create();
  // Drops the shared object, as a new process would start; for tests.
  static void resetDefForTesting();

  // ---- The signed-in account ----
  void validateCurrentAccountSuccess(KTAccountBlock success, KTFailureBlock failure);
  void signInWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success, KTFailureBlock failure,
                          KTWantedBlock wanted = nullptr);
  void signUpWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success, KTFailureBlock failure);
  // type: "facebook", "google", "weibo", "wechat" or "qq"; extra: QQ's open id.
  void signInWithSSOByType(KTText type, KTText token, KTAccountBlock success, KTFailureBlock failure);
  void signInWithSSOByType(KTText type, KTText token, KTText extra, KTAccountBlock success, KTFailureBlock failure);
  void signOut();
  virtual void updateAccountWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success,
                                         KTFailureBlock failure);

  // ---- Live broadcasts ----
  // working false: the broadcast paused or stopped; nothing is sent and no
  // block runs. working true: the report goes to the account's current cast,
  // learnt from the service by validation on the first report of a broadcast.
  void postCastRealtimeInfo(std::shared_ptr<KTCastRealtime> info, bool working, KTReplyBlock success,
                            KTFailureBlock failure);
  void selectServerByRegion(KTText region, KTServerBlock success, KTFailureBlock failure);
  bool isGetCastIDForPostCastRealtimeInfo() const { return isGetCastIDForPostCastRealtimeInfo_; }

  // ---- Queries ----
  void requestAppsSuccess(KTAppsBlock success, KTFailureBlock failure);
  void requestCastsSuccess(KTCastsBlock success, KTFailureBlock failure);
  void requestPicksSuccess(KTCastsBlock success, KTFailureBlock failure);
  void requestCastsByUserID(KTText uid, KTCastsBlock success, KTFailureBlock failure);
  void requestCastsByAppID(KTText appId, KTCastsBlock success, KTFailureBlock failure);
  void requestFollowersByUserID(KTText uid, KTAccountsBlock success, KTFailureBlock failure);
  void requestFollowingByUserID(KTText uid, KTAccountsBlock success, KTFailureBlock failure);
  void requestUserByID(KTText uid, KTAccountBlock success, KTFailureBlock failure);
  void deleteCastByID(KTText cid, KTDoneBlock success, KTFailureBlock failure);
  void followUser(KTText uid, KTAccountBlock success, KTFailureBlock failure);
  void unFollowUser(KTText uid, KTAccountBlock success, KTFailureBlock failure);
  void likeCastByID(KTText cid, KTCastBlock success, KTFailureBlock failure);
  void unlikeCastByID(KTText cid, KTCastBlock success, KTFailureBlock failure);
  void searchUsers(KTText query, KTAccountsBlock success, KTFailureBlock failure);
  void searchCasts(KTText query, KTCastsBlock success, KTFailureBlock failure);
  void searchApps(KTText query, KTAppsBlock success, KTFailureBlock failure);
  void searchUsersByAppID(KTText appId, KTAccountsBlock success, KTFailureBlock failure);

  // One path segment for an argument: every byte but A-Z a-z 0-9 "-._~" is
  // percent-escaped, and "." and ".." are escaped whole, so no value can
  // reach another resource; plain ids keep their bytes.
  static std::string pathSegment(const std::string& value);

 protected:
  KTRestfulKova() = default;

  // On the main thread: true. Elsewhere: logs the warning, posts the call
  // to the main queue and returns false.
  bool runOnMainThread(std::function<void()> call);
  // Logs "(%s) is false!, %@" and calls the failure block with the error.
  static void failInvalidParameters(const char* test, const KTFailureBlock& failure);
  // Logs "Result parse failed! res: %@" (secrets redacted) and calls the
  // failure block with no error.
  static void failParse(const std::optional<nlohmann::json>& reply, const KTFailureBlock& failure);

  void doSignWithRegister(std::shared_ptr<KTRegister> reg, const std::string& router, KTAccountBlock success,
                          KTFailureBlock failure, KTWantedBlock wanted = nullptr);
  void doPostCastRealtimeInfo(std::shared_ptr<KTCastRealtime> info, const std::string& router, KTReplyBlock success,
                              KTFailureBlock failure);
  void doRequestCastsByRouter(const std::string& router, KTCastsBlock success, KTFailureBlock failure);
  void doRequestUsersByRouter(const std::string& router, KTAccountsBlock success, KTFailureBlock failure);
  void doRequestUserByRouter(const std::string& router, KTAccountBlock success, KTFailureBlock failure);
  void doAccountCommandRouter(const std::string& router, KTAccountBlock success, KTFailureBlock failure);
  void doRequestAppsByRouter(const std::string& router, KTAppsBlock success, KTFailureBlock failure);
  void doCastCommand(bool like, const std::string& router, KTCastBlock success, KTFailureBlock failure);
  void doLikeCastByRouter(const std::string& router, KTCastBlock success, KTFailureBlock failure);
  void doUnlikeCastByRouter(const std::string& router, KTCastBlock success, KTFailureBlock failure);
  void doDeleteCastByRouter(const std::string& router, KTDoneBlock success, KTFailureBlock failure);
  // One of the requests above, by its router.
  template <class Block>
  using RouterRequest = void (KTRestfulKova::*)(const std::string& router, Block success, KTFailureBlock failure);
  // The queries of one text argument: the main-thread rule, the argument
  // test (failing under the argument's name), then the request to
  // prefix + the argument as a path segment + suffix. The texts are literals.
  template <class Block>
  void queryByArgument(const char* name, KTText value, const char* prefix, const char* suffix,
                       RouterRequest<Block> request, Block success, KTFailureBlock failure);
  // Asks the router with the verb for one account record; a reply that is
  // no record fails with no error.
  void doRequestAccountByRouter(decltype(&KTRestfulBase::GET) verb, const std::string& router, KTAccountBlock success,
                                KTFailureBlock failure);
  // The reply block that accepts the signed-in account (acceptAccount),
  // unless `wanted` says it is no longer wanted.
  Success acceptingAccount(KTAccountBlock success, KTFailureBlock failure, KTWantedBlock wanted = nullptr);
  // GETs a list of records of one kind; a reply that is not a list fails the parse.
  template <class T>
  void doRequestListByRouter(const std::string& router,
                             std::function<void(const std::vector<std::shared_ptr<T>>&)> success,
                             KTFailureBlock failure);
  // Accepts a reply as the signed-in account: stored, current, headers set.
  void acceptAccount(const std::optional<nlohmann::json>& reply, const KTAccountBlock& success,
                     const KTFailureBlock& failure);

 private:
  bool isGetCastIDForPostCastRealtimeInfo_ = false;
};
