/*
 * Implements the service's account, broadcast and query calls on top of KTRestfulBase's GET, POST,
 * PATCH and DELETE. Public calls first move themselves to the main thread, then test their
 * arguments, then send. Replies are decoded into models with KTJSONModel, and failures reach the
 * caller through passError or failParse. Sign-in and sign-up replies go through acceptingAccount,
 * which stores the account memo and sets the user id and token that later requests carry. A shared
 * object from def() lives under a mutex, and postCastRealtimeInfo keeps a flag telling whether the
 * stored cast id can be used directly.
 */
#include "KTComm/RESTful/KTRestfulKova.h"

#include <mutex>

#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Log.h"
#include "platform/net/Url.h"

using nlohmann::json;

namespace {

// Guarded: a caller off the main thread (a sign-in provider's completion)
// may reach for the shared object before its call is posted to the main queue.
std::mutex g_defMutex;
// Created on the first def() and kept until resetDefForTesting.
std::shared_ptr<KTRestfulKova> g_def;

// A null text and an empty text both count as missing.
bool has(const KTText& text) { return text && !text->empty(); }

// The HTTP status of a failed request; 0 when no response came.
long statusOf(const KTTask& task) {
  if (task && task->response()) return task->response()->status;
  return 0;
}

// Adapts the transport's failure to the caller's block, dropping the task.
KTRestfulBase::Failure passError(KTFailureBlock failure) {
  return [failure](const KTTask&, const KTError& error) {
    if (failure) failure(error);
  };
}

template <class T>
std::optional<std::vector<std::shared_ptr<T>>> listFrom(const std::optional<json>& reply) {
  if (!reply || !reply->is_array()) return std::nullopt;
  return KTJSONModel::arrayOfModelsFromDictionaries<T>(*reply);
}

template <class T>
std::shared_ptr<T> recordFrom(const std::optional<json>& reply) {
  // Only a JSON object decodes; any other reply, or none, gives null.
  if (!reply || !reply->is_object()) return nullptr;
  return KTJSONModel::fromDictionary<T>(*reply);
}

}  // namespace

// Every public call keeps to one order: the main-thread rule (off the main
// thread it posts itself there again and returns), the argument test, then
// the request.

KTError KTRestfulKova::invalidParametersError() {
  // The error every argument test reports; its user info repeats the message under "Error".
  return KTError{kErrorDomain, kErrorInvalidParameters, "Invalid parameters", {{"Error", "Invalid parameters"}}};
}

std::shared_ptr<KTRestfulKova> KTRestfulKova::def() {
  std::lock_guard<std::mutex> lock(g_defMutex);
  // Created lazily under the lock, so callers on any thread get the same object until reset.
  if (!g_def) g_def = create();
  return g_def;
}

// The constructor is private, and the object must be owned by a shared_ptr because every call
// captures shared_from_this().
std::shared_ptr<KTRestfulKova> KTRestfulKova::create() { return std::shared_ptr<KTRestfulKova>(new KTRestfulKova()); }

void KTRestfulKova::resetDefForTesting() {
  std::lock_guard<std::mutex> lock(g_defMutex);
  g_def.reset();
}

// Dot segments are escaped because relative-reference resolution would remove them. A uid of ".."
// gives "users/%2E%2E/casts" instead of stepping up a path level.
std::string KTRestfulKova::pathSegment(const std::string& value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return kv::net::percentEscape(value);
}

// True means run now. False means the call was posted to the main queue, where it re-enters the
// same method and passes this test; the caller must return at once.
bool KTRestfulKova::runOnMainThread(std::function<void()> call) {
  if (kv::dispatch::isMainThread()) return true;
  KV_LOG_WARN("Not called in MAIN thread!");
  kv::dispatch::postMain(std::move(call));
  return false;
}

void KTRestfulKova::failInvalidParameters(const char* test, const KTFailureBlock& failure) {
  KTError error = invalidParametersError();
  // The log names the failed test as text, for example "(type && token) is false!".
  KV_LOG_ERROR("(%s) is false!, %s {Error = \"Invalid parameters\"}", test, error.description().c_str());
  if (failure) failure(error);
}

// Replies that decode wrongly reach failure with no error, unlike transport failures, which pass a
// KTError.
void KTRestfulKova::failParse(const std::optional<json>& reply, const KTFailureBlock& failure) {
  // The reply may hold the account's token: it is redacted before logging.
  const std::string text = reply ? ktRedactedForLog(*reply).dump() : std::string("(null)");
  KV_LOG_ERROR("Result parse failed! res: %s", text.c_str());
  if (failure) failure(std::nullopt);
}

void KTRestfulKova::acceptAccount(const std::optional<json>& reply, const KTAccountBlock& success,
                                  const KTFailureBlock& failure) {
  auto account = recordFrom<KTAccount>(reply);
  // Both id and token must be non-empty. A reply lacking either is treated as unparsable, and
  // nothing is stored.
  if (!account || !has(account->id()) || !has(account->token())) return failParse(reply, failure);
  // The memo is saved and the headers switched before success runs, so requests made inside
  // success already carry the new account.
  KTAccount::saveMemo(account);
  updateUserID(account->id(), account->token());
  if (success) success(account);
}

KTRestfulBase::Success KTRestfulKova::acceptingAccount(KTAccountBlock success, KTFailureBlock failure,
                                                       KTWantedBlock wanted) {
  return [self = shared_from_this(), success, failure, wanted](const KTTask&, const std::optional<json>& reply) {
    // Asked when the reply arrives, not when the request is sent. If the sign-in was given up,
    // neither block runs and no account is kept.
    if (wanted && !wanted()) {
      KV_LOG_INFO("A sign-in answer came after the sign-in was given up; its account is not kept");
      return;
    }
    self->acceptAccount(reply, success, failure);
  };
}

// ---- The signed-in account --------------------------------------------------

void KTRestfulKova::validateCurrentAccountSuccess(KTAccountBlock success, KTFailureBlock failure) {
  auto self = shared_from_this();
  if (!runOnMainThread([self, success, failure] { self->validateCurrentAccountSuccess(success, failure); })) return;
  auto stored = KTAccount::loadMemo();
  // Without a stored account, failure runs with no error and no request is sent.
  if (!stored) {
    if (failure) failure(std::nullopt);
    return;
  }
  // The stored credentials go into the headers for the check itself. On success, acceptingAccount
  // replaces the memo with the service's copy.
  updateUserID(stored->id(), stored->token());
  GET("account", std::nullopt, acceptingAccount(success, failure),
      [self, stored, success, failure](const KTTask& task, const KTError& error) {
        const long status = statusOf(task);
        // Only these statuses mean the credentials are rejected. Any other failure, such as status
        // 0 when nothing came back or a 5xx, keeps the stored account and reports it as success.
        if (status == 401 || status == 403 || status == 404) {
          // The service no longer knows this sign-in: forget it, unless
          // another account has been signed in meanwhile.
          if (KTAccount::loadMemo() == stored) {
            self->updateUserID(std::nullopt, std::nullopt);
            KTAccount::saveMemo(nullptr);
          }
          if (failure) failure(error);
          return;
        }
        // Unreachable, or a fault of the service: the stored sign-in stands.
        if (success) success(stored);
      });
}

void KTRestfulKova::signInWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success, KTFailureBlock failure,
                                       KTWantedBlock wanted) {
  if (!runOnMainThread([self = shared_from_this(), reg, success, failure, wanted] {
        self->signInWithRegister(reg, success, failure, wanted);
      }))
    return;
  // Sign-in needs a password plus an email or username.
  if (!(reg && has(reg->password()) && (has(reg->email()) || has(reg->username()))))
    return failInvalidParameters("reg && reg.password && (reg.email || reg.username)", failure);
  // Sign-in posts to "sessions" and sign-up to "account"; only sign-in takes a wanted block.
  doSignWithRegister(reg, "sessions", std::move(success), std::move(failure), std::move(wanted));
}

void KTRestfulKova::signUpWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success,
                                       KTFailureBlock failure) {
  if (!runOnMainThread(
          [self = shared_from_this(), reg, success, failure] { self->signUpWithRegister(reg, success, failure); }))
    return;
  // Sign-up also accepts a third-party auth type and token in place of a password.
  if (!(reg && ((has(reg->password()) && (has(reg->email()) || has(reg->username()))) ||
                (has(reg->authType()) && has(reg->authToken())))))
    return failInvalidParameters(
        "reg && ((reg.password && (reg.email || reg.username)) || (reg.authType && reg.authToken))", failure);
  doSignWithRegister(reg, "account", std::move(success), std::move(failure));
}

void KTRestfulKova::doSignWithRegister(std::shared_ptr<KTRegister> reg, const std::string& router,
                                       KTAccountBlock success, KTFailureBlock failure, KTWantedBlock wanted) {
  // The old id and token are cleared first, so the sign request carries neither. A failed sign-in
  // thus leaves the headers empty, while the stored memo is untouched.
  updateUserID(std::nullopt, std::nullopt);
  // failure is copied into both the reply handler and passError, since either may report.
  POST(router, reg->toDictionary(), acceptingAccount(std::move(success), failure, std::move(wanted)),
       passError(failure));
}

void KTRestfulKova::signInWithSSOByType(KTText type, KTText token, KTAccountBlock success, KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), type, token, success, failure] {
        self->signInWithSSOByType(type, token, success, failure);
      }))
    return;
  // The same call with no extra auth data.
  signInWithSSOByType(std::move(type), std::move(token), std::nullopt, std::move(success), std::move(failure));
}

void KTRestfulKova::signInWithSSOByType(KTText type, KTText token, KTText extra, KTAccountBlock success,
                                        KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), type, token, extra, success, failure] {
        self->signInWithSSOByType(type, token, extra, success, failure);
      }))
    return;
  if (!(has(type) && has(token))) return failInvalidParameters("type && token", failure);
  // SSO builds a register from the current device and goes through sign-up, so it posts to
  // "account" and re-tests the arguments there.
  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setAuthType(type);
  reg->setAuthToken(token);
  reg->setAuthExtra(extra);
  signUpWithRegister(reg, std::move(success), std::move(failure));
}

void KTRestfulKova::signOut() {
  if (!runOnMainThread([self = shared_from_this()] { self->signOut(); })) return;
  // Clears the headers and the memo; no request tells the service.
  updateUserID(std::nullopt, std::nullopt);
  KTAccount::saveMemo(nullptr);
}

void KTRestfulKova::updateAccountWithRegister(std::shared_ptr<KTRegister> reg, KTAccountBlock success,
                                              KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), reg, success, failure] {
        self->updateAccountWithRegister(reg, success, failure);
      }))
    return;
  // Only reg is tested. The request uses whatever user id and token the object holds now, and a
  // successful reply becomes the new signed-in account.
  if (!reg) return failInvalidParameters("reg", failure);
  // With the user id and token the object holds now.
  PATCH("/account", reg->toDictionary(), acceptingAccount(std::move(success), failure), passError(failure));
}

// ---- Live broadcasts ----------------------------------------------------------

void KTRestfulKova::postCastRealtimeInfo(std::shared_ptr<KTCastRealtime> info, bool working, KTReplyBlock success,
                                         KTFailureBlock failure) {
  auto self = shared_from_this();
  if (!runOnMainThread(
          [self, info, working, success, failure] { self->postCastRealtimeInfo(info, working, success, failure); }))
    return;
  // working false only resets the flag: no request is sent and neither block runs.
  if (!working) {
    isGetCastIDForPostCastRealtimeInfo_ = false;
    return;
  }
  if (!info) return failInvalidParameters("info", failure);

  auto current = KTAccount::loadMemo();
  if (isGetCastIDForPostCastRealtimeInfo_) {
    // With the flag set and a cast id in the memo, the update goes straight to casts/<id>.
    if (current && current->cast() && has(current->cast()->id()))
      return doPostCastRealtimeInfo(info, "casts/" + pathSegment(*current->cast()->id()), std::move(success),
                                    std::move(failure));
    // The cast is gone (signed out, or the account changed): learn it again.
    isGetCastIDForPostCastRealtimeInfo_ = false;
  }

  // Learn the current cast from the service. Without a signed-in account
  // there is nothing to clear: an empty account is never stored here.
  if (current) {
    // The cast is cleared in the memo before revalidating, so an old cast id is not reused when
    // the service's reply lacks one.
    current->setCast(nullptr);
    KTAccount::saveMemo(current);
  }
  // If the refreshed account has no cast, or the check fails, the flag is reset and neither of
  // this call's success or failure blocks runs.
  validateCurrentAccountSuccess(
      [self, info, success, failure](const std::shared_ptr<KTAccount>& account) {
        if (account && account->cast() && has(account->cast()->id())) {
          self->isGetCastIDForPostCastRealtimeInfo_ = true;
          self->doPostCastRealtimeInfo(info, "casts/" + pathSegment(*account->cast()->id()), success, failure);
        } else {
          self->isGetCastIDForPostCastRealtimeInfo_ = false;
        }
      },
      [self](const std::optional<KTError>&) { self->isGetCastIDForPostCastRealtimeInfo_ = false; });
}

// The reply is passed through undecoded.
void KTRestfulKova::doPostCastRealtimeInfo(std::shared_ptr<KTCastRealtime> info, const std::string& router,
                                           KTReplyBlock success, KTFailureBlock failure) {
  PATCH(
      router, info->toDictionary(),
      [success](const KTTask&, const std::optional<json>& reply) {
        KV_LOG_DEBUG("Post cast info successfully!");
        if (success) success(reply);
      },
      passError(failure));
}

void KTRestfulKova::selectServerByRegion(KTText region, KTServerBlock success, KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), region, success, failure] {
        self->selectServerByRegion(region, success, failure);
      }))
    return;
  if (!has(region)) return failInvalidParameters("region", failure);
  GET(
      "servers/select/" + pathSegment(*region), std::nullopt,
      [success, failure](const KTTask&, const std::optional<json>& reply) {
        auto server = recordFrom<KTServer>(reply);
        // A server without an address counts as an unparsable reply.
        if (!server || !has(server->address())) return failParse(reply, failure);
        if (success) success(server);
      },
      passError(failure));
}

// ---- Queries ------------------------------------------------------------------

template <class T>
void KTRestfulKova::doRequestListByRouter(const std::string& router,
                                          std::function<void(const std::vector<std::shared_ptr<T>>&)> success,
                                          KTFailureBlock failure) {
  // Shared by the cast, user and app list calls; T picks the model each array item decodes into.
  GET(
      router, std::nullopt,
      [success, failure](const KTTask&, const std::optional<json>& reply) {
        auto list = listFrom<T>(reply);
        if (!list) return failParse(reply, failure);
        if (success) success(*list);
      },
      passError(failure));
}

void KTRestfulKova::doRequestCastsByRouter(const std::string& router, KTCastsBlock success, KTFailureBlock failure) {
  doRequestListByRouter<KTCast>(router, std::move(success), std::move(failure));
}

void KTRestfulKova::doRequestUsersByRouter(const std::string& router, KTAccountsBlock success, KTFailureBlock failure) {
  doRequestListByRouter<KTAccount>(router, std::move(success), std::move(failure));
}

void KTRestfulKova::doRequestAppsByRouter(const std::string& router, KTAppsBlock success, KTFailureBlock failure) {
  doRequestListByRouter<KTApp>(router, std::move(success), std::move(failure));
}

// verb is GET or POST, which share one signature. Unlike sign-in, the account is neither stored
// nor required to carry an id or token. A non-object reply gives failure with no error.
void KTRestfulKova::doRequestAccountByRouter(decltype(&KTRestfulBase::GET) verb, const std::string& router,
                                             KTAccountBlock success, KTFailureBlock failure) {
  (this->*verb)(
      router, std::nullopt,
      [success, failure](const KTTask&, const std::optional<json>& reply) {
        auto account = recordFrom<KTAccount>(reply);
        if (!account) {
          if (failure) failure(std::nullopt);
          return;
        }
        if (success) success(account);
      },
      passError(failure));
}

void KTRestfulKova::doRequestUserByRouter(const std::string& router, KTAccountBlock success, KTFailureBlock failure) {
  doRequestAccountByRouter(&KTRestfulBase::GET, router, std::move(success), std::move(failure));
}

void KTRestfulKova::doAccountCommandRouter(const std::string& router, KTAccountBlock success, KTFailureBlock failure) {
  doRequestAccountByRouter(&KTRestfulBase::POST, router, std::move(success), std::move(failure));
}

// Like and unlike share one router and differ only in the verb: PATCH likes and DELETE unlikes.
// Both expect the updated cast back.
void KTRestfulKova::doCastCommand(bool like, const std::string& router, KTCastBlock success, KTFailureBlock failure) {
  auto done = [success, failure](const KTTask&, const std::optional<json>& reply) {
    auto cast = recordFrom<KTCast>(reply);
    if (!cast) return failParse(reply, failure);
    if (success) success(cast);
  };
  if (like) PATCH(router, std::nullopt, done, passError(failure));
  else DELETE(router, std::nullopt, done, passError(failure));
}

void KTRestfulKova::doLikeCastByRouter(const std::string& router, KTCastBlock success, KTFailureBlock failure) {
  doCastCommand(true, router, std::move(success), std::move(failure));
}

void KTRestfulKova::doUnlikeCastByRouter(const std::string& router, KTCastBlock success, KTFailureBlock failure) {
  doCastCommand(false, router, std::move(success), std::move(failure));
}

// The reply, if any, is ignored; success only tells that the delete was accepted.
void KTRestfulKova::doDeleteCastByRouter(const std::string& router, KTDoneBlock success, KTFailureBlock failure) {
  DELETE(
      router, std::nullopt,
      [success](const KTTask&, const std::optional<json>&) {
        if (success) success();
      },
      passError(failure));
}

// Builds prefix + escaped value + suffix: uid "42" with "users/" and "/casts" gives
// "users/42/casts". name only labels the failed test in the log.
template <class Block>
void KTRestfulKova::queryByArgument(const char* name, KTText value, const char* prefix, const char* suffix,
                                    RouterRequest<Block> request, Block success, KTFailureBlock failure) {
  // The hop to the main thread happens here, so the wrappers below need none of their own.
  if (!runOnMainThread([self = shared_from_this(), name, value, prefix, suffix, request, success, failure] {
        self->queryByArgument(name, value, prefix, suffix, request, success, failure);
      }))
    return;
  if (!has(value)) return failInvalidParameters(name, failure);
  (this->*request)(prefix + pathSegment(*value) + suffix, std::move(success), std::move(failure));
}

void KTRestfulKova::requestAppsSuccess(KTAppsBlock success, KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), success, failure] { self->requestAppsSuccess(success, failure); }))
    return;
  // Lists need no argument, so only the main-thread test applies.
  doRequestAppsByRouter("/apps", std::move(success), std::move(failure));
}

void KTRestfulKova::requestCastsSuccess(KTCastsBlock success, KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), success, failure] { self->requestCastsSuccess(success, failure); }))
    return;
  doRequestCastsByRouter("casts", std::move(success), std::move(failure));
}

void KTRestfulKova::requestPicksSuccess(KTCastsBlock success, KTFailureBlock failure) {
  if (!runOnMainThread([self = shared_from_this(), success, failure] { self->requestPicksSuccess(success, failure); }))
    return;
  doRequestCastsByRouter("casts/picks", std::move(success), std::move(failure));
}

void KTRestfulKova::requestCastsByUserID(KTText uid, KTCastsBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "users/", "/casts", &KTRestfulKova::doRequestCastsByRouter, std::move(success),
                  std::move(failure));
}

void KTRestfulKova::requestCastsByAppID(KTText appId, KTCastsBlock success, KTFailureBlock failure) {
  queryByArgument("appId", std::move(appId), "/apps/", "/casts", &KTRestfulKova::doRequestCastsByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::requestFollowersByUserID(KTText uid, KTAccountsBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "users/", "/followers", &KTRestfulKova::doRequestUsersByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::requestFollowingByUserID(KTText uid, KTAccountsBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "users/", "/following", &KTRestfulKova::doRequestUsersByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::requestUserByID(KTText uid, KTAccountBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "/users/", "", &KTRestfulKova::doRequestUserByRouter, std::move(success),
                  std::move(failure));
}

void KTRestfulKova::deleteCastByID(KTText cid, KTDoneBlock success, KTFailureBlock failure) {
  queryByArgument("cid", std::move(cid), "/casts/", "", &KTRestfulKova::doDeleteCastByRouter, std::move(success),
                  std::move(failure));
}

void KTRestfulKova::followUser(KTText uid, KTAccountBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "users/", "/follow", &KTRestfulKova::doAccountCommandRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::unFollowUser(KTText uid, KTAccountBlock success, KTFailureBlock failure) {
  queryByArgument("uid", std::move(uid), "users/", "/unfollow", &KTRestfulKova::doAccountCommandRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::likeCastByID(KTText cid, KTCastBlock success, KTFailureBlock failure) {
  queryByArgument("cid", std::move(cid), "/casts/", "/like", &KTRestfulKova::doLikeCastByRouter, std::move(success),
                  std::move(failure));
}

void KTRestfulKova::unlikeCastByID(KTText cid, KTCastBlock success, KTFailureBlock failure) {
  // Same path as likeCastByID; doUnlikeCastByRouter sends DELETE instead of PATCH.
  queryByArgument("cid", std::move(cid), "/casts/", "/like", &KTRestfulKova::doUnlikeCastByRouter, std::move(success),
                  std::move(failure));
}

void KTRestfulKova::searchUsers(KTText query, KTAccountsBlock success, KTFailureBlock failure) {
  // The query text becomes a path segment, escaped like an id, not a query string.
  queryByArgument("query", std::move(query), "search/users/", "", &KTRestfulKova::doRequestUsersByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::searchCasts(KTText query, KTCastsBlock success, KTFailureBlock failure) {
  queryByArgument("query", std::move(query), "search/casts/", "", &KTRestfulKova::doRequestCastsByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::searchApps(KTText query, KTAppsBlock success, KTFailureBlock failure) {
  queryByArgument("query", std::move(query), "search/apps/", "", &KTRestfulKova::doRequestAppsByRouter,
                  std::move(success), std::move(failure));
}

void KTRestfulKova::searchUsersByAppID(KTText appId, KTAccountsBlock success, KTFailureBlock failure) {
  queryByArgument("appId", std::move(appId), "/apps/", "/users", &KTRestfulKova::doRequestUsersByRouter,
                  std::move(success), std::move(failure));
}
