// The user account, and the process's current (signed-in) account, kept in
// the user defaults so that it survives relaunches.
#pragma once

#include "KTComm/RESTful/Models/KTCast.h"
#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "KTComm/RESTful/Models/KTPreference.h"
#include "KTComm/RESTful/Models/KTServer.h"
#include "KTComm/RESTful/Models/KTThumbnail.h"

class KTAccount : public KTJSONModel {
  KT_PROPERTY(KTText, id, Id)        // sent as "X-Kova-User-ID"
  KT_PROPERTY(KTText, token, Token)  // sent as "X-Kova-User-Token"
  KT_PROPERTY(KTText, username, Username)
  KT_PROPERTY(KTText, email, Email)
  KT_PROPERTY(KTText, displayName, DisplayName)
  KT_PROPERTY(KTText, biography, Biography)
  KT_PROPERTY(KTText, firebaseJwt, FirebaseJwt)
  KT_PROPERTY(bool, isLive, IsLive)
  KT_PROPERTY(bool, isFollowedBy, IsFollowedBy)
  KT_PROPERTY(bool, isFollowing, IsFollowing)
  KT_PROPERTY(int32_t, numFollowers, NumFollowers)
  KT_PROPERTY(int32_t, numFollowing, NumFollowing)
  KT_PROPERTY(int32_t, numVideos, NumVideos)
  KT_PROPERTY(int32_t, numViews, NumViews)
  KT_PROPERTY(KTText, webUrl, WebUrl)
  KT_PROPERTY(std::shared_ptr<KTThumbnail>, avatar, Avatar)
  KT_PROPERTY(std::shared_ptr<KTCast>, cast, Cast)
  KT_PROPERTY(std::shared_ptr<KTPreference>, preference, Preference)
  KT_PROPERTY(KTList<KTServer>, servers, Servers)
  KT_PROPERTY(std::optional<KTDate>, createdAt, CreatedAt)
  KT_PROPERTY(std::optional<KTDate>, updatedAt, UpdatedAt)

 public:
  static std::shared_ptr<KTAccount> initWithId(KTText id, KTText name);
  static const KTFieldTable& fields();
  const KTFieldTable& fieldTable() const override { return fields(); }
  // "id" is required.
  static bool propertyIsOptional(const std::string& name) { return name != "id"; }
  bool isOptionalField(const std::string& name) const override { return propertyIsOptional(name); }

  // ---- The current account (main thread only) ----
  static constexpr const char* kStoreKey = "tvkova.all.store.models.account";
  static constexpr const char* kLastEmailKey = "tvkova.all.store.models.account_last_email";
  static constexpr const char* kAvatarKey = "tvkova.all.store.models.account_avatar_base64";

  // Stores the account (an empty account for none) and makes it current.
  static void saveMemo(std::shared_ptr<KTAccount> account);
  // The current account, loaded from the store on first use; none unless
  // the stored one has an id, a token and a user name.
  static std::shared_ptr<KTAccount> loadMemo();

  // Start and stop saving the current account on every field assignment.
  void addObserverAllProperties();
  void removeObserverAllProperties();
  void observeValueForKeyPath(const std::string& keyPath, KTJSONModel& object, const void* context);

  // Drops the current account from memory (not from the store), as a new
  // process would start; for tests.
  static void resetCurrentForTesting();
};
