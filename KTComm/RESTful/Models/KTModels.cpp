// The field tables of the records, in declaration order.
#include "KTComm/RESTful/Models/KTModels.h"

using ktfield::of;
using ktfield::url;

// Built once on first call as a function-local static and returned by reference, so every
// thumbnail shares one table. url() marks each entry as a URL text field, and the keys follow the
// global rule: "largeUrl" maps to "large_url".
const KTFieldTable& KTThumbnail::fields() {
  static const KTFieldTable table{
      url("largeUrl", &KTThumbnail::largeUrl_),
      url("mediumUrl", &KTThumbnail::mediumUrl_),
      url("smallUrl", &KTThumbnail::smallUrl_),
  };
  return table;
}

// Assigns the members directly, not through the setters, so didChange is not called; a new object
// has no observers to tell anyway. An empty argument leaves that size unset, and toDictionary then
// leaves it out.
std::shared_ptr<KTThumbnail> KTThumbnail::initWithLargeURL(KTText large, KTText medium, KTText small) {
  auto t = std::make_shared<KTThumbnail>();
  t->largeUrl_ = std::move(large);
  t->mediumUrl_ = std::move(medium);
  t->smallUrl_ = std::move(small);
  return t;
}

// All five fields are numbers, so toDictionary always writes them, 0 included. "videoSwapUv" goes
// on the wire as "video_swap_uv".
const KTFieldTable& KTPreference::fields() {
  static const KTFieldTable table{
      of("audioSource", &KTPreference::audioSource_),
      of("videoEncodingEngine", &KTPreference::videoEncodingEngine_),
      of("videoResolution", &KTPreference::videoResolution_),
      of("videoSourceEngine", &KTPreference::videoSourceEngine_),
      of("videoSwapUv", &KTPreference::videoSwapUv_),
  };
  return table;
}

// createdAt and updatedAt map as "created_at" and "updated_at" and are converted by ktFormatDate
// and ktParseDate. An unreadable date leaves its field unset rather than failing the server.
const KTFieldTable& KTServer::fields() {
  static const KTFieldTable table{
      of("id", &KTServer::id_),
      of("label", &KTServer::label_),
      of("region", &KTServer::region_),
      of("host", &KTServer::host_),
      of("address", &KTServer::address_),
      of("createdAt", &KTServer::createdAt_),
      of("updatedAt", &KTServer::updatedAt_),
  };
  return table;
}

// "packageName" maps to "package_name" and "storeUrl" to "store_url"; storeUrl is the only entry
// built with url().
const KTFieldTable& KTApp::fields() {
  static const KTFieldTable table{
      of("id", &KTApp::id_),
      of("label", &KTApp::label_),
      of("packageName", &KTApp::packageName_),
      of("platform", &KTApp::platform_),
      url("storeUrl", &KTApp::storeUrl_),
      of("timestamp", &KTApp::timestamp_),
      of("icon", &KTApp::icon_),
      of("poster", &KTApp::poster_),
      of("createdAt", &KTApp::createdAt_),
      of("updatedAt", &KTApp::updatedAt_),
  };
  return table;
}

// Neither name has a capital or a digit, so the wire keys stay "rotation" and "timestamp".
const KTFieldTable& KTOrientation::fields() {
  static const KTFieldTable table{
      of("rotation", &KTOrientation::rotation_),
      of("timestamp", &KTOrientation::timestamp_),
  };
  return table;
}

// None of the three names has a capital or a digit, so "title", "app" and "orientation" are also
// the wire keys.
const KTFieldTable& KTCastRealtime::fields() {
  static const KTFieldTable table{
      of("title", &KTCastRealtime::title_),
      of("app", &KTCastRealtime::app_),
      of("orientation", &KTCastRealtime::orientation_),
  };
  return table;
}

// Keys follow the global rule: "platformLocale" becomes "platform_locale" and "cpuAbi" becomes
// "cpu_abi".
const KTFieldTable& KTDevice::fields() {
  static const KTFieldTable table{
      of("id", &KTDevice::id_),
      of("fingerprint", &KTDevice::fingerprint_),
      of("manufacturer", &KTDevice::manufacturer_),
      of("model", &KTDevice::model_),
      of("platform", &KTDevice::platform_),
      of("platformLocale", &KTDevice::platformLocale_),
      of("platformRelease", &KTDevice::platformRelease_),
      of("displayWidth", &KTDevice::displayWidth_),
      of("displayHeight", &KTDevice::displayHeight_),
      of("cpuAbi", &KTDevice::cpuAbi_),
  };
  return table;
}

// Only avatarBase64 takes its key from keyMapper below; "apnDeviceToken" follows the global rule
// to "apn_device_token". A device that does not map is left empty and does not fail the register.
const KTFieldTable& KTRegister::fields() {
  static const KTFieldTable table{
      of("username", &KTRegister::username_),
      of("email", &KTRegister::email_),
      of("password", &KTRegister::password_),
      of("currentPassword", &KTRegister::currentPassword_),
      of("displayName", &KTRegister::displayName_),
      of("biography", &KTRegister::biography_),
      of("avatarBase64", &KTRegister::avatarBase64_),
      of("authType", &KTRegister::authType_),
      of("authToken", &KTRegister::authToken_),
      of("authExtra", &KTRegister::authExtra_),
      of("apnDeviceToken", &KTRegister::apnDeviceToken_),
      of("device", &KTRegister::device_),
  };
  return table;
}

// The global rule puts "_" before a run of digits, which would give "avatar_base_64"; this entry
// gives "avatar_base64" instead, for both reading and writing.
const std::map<std::string, std::string>& KTRegister::keyMapper() {
  static const std::map<std::string, std::string> mapper{{"avatarBase64", "avatar_base64"}};
  return mapper;
}

// "isLikedBy" maps to "is_liked_by" and "numLikers" to "num_likers"; videoUrl and webUrl are the
// only URL text fields.
const KTFieldTable& KTCast::fields() {
  static const KTFieldTable table{
      of("id", &KTCast::id_),
      of("title", &KTCast::title_),
      of("videoWidth", &KTCast::videoWidth_),
      of("videoHeight", &KTCast::videoHeight_),
      of("stage", &KTCast::stage_),
      of("isLikedBy", &KTCast::isLikedBy_),
      of("isHatedBy", &KTCast::isHatedBy_),
      of("numLikers", &KTCast::numLikers_),
      of("numHaters", &KTCast::numHaters_),
      of("numViews", &KTCast::numViews_),
      of("videoDuration", &KTCast::videoDuration_),
      url("videoUrl", &KTCast::videoUrl_),
      url("webUrl", &KTCast::webUrl_),
      of("token", &KTCast::token_),
      of("user", &KTCast::user_),
      of("device", &KTCast::device_),
      of("snapshot", &KTCast::snapshot_),
      of("apps", &KTCast::apps_),
      of("createdAt", &KTCast::createdAt_),
      of("updatedAt", &KTCast::updatedAt_),
  };
  return table;
}

// "firebaseJwt" goes on the wire as "firebase_jwt" and "numFollowers" as "num_followers"; webUrl
// is the only URL entry.
const KTFieldTable& KTAccount::fields() {
  static const KTFieldTable table{
      of("id", &KTAccount::id_),
      of("token", &KTAccount::token_),
      of("username", &KTAccount::username_),
      of("email", &KTAccount::email_),
      of("displayName", &KTAccount::displayName_),
      of("biography", &KTAccount::biography_),
      of("firebaseJwt", &KTAccount::firebaseJwt_),
      of("isLive", &KTAccount::isLive_),
      of("isFollowedBy", &KTAccount::isFollowedBy_),
      of("isFollowing", &KTAccount::isFollowing_),
      of("numFollowers", &KTAccount::numFollowers_),
      of("numFollowing", &KTAccount::numFollowing_),
      of("numVideos", &KTAccount::numVideos_),
      of("numViews", &KTAccount::numViews_),
      url("webUrl", &KTAccount::webUrl_),
      of("avatar", &KTAccount::avatar_),
      of("cast", &KTAccount::cast_),
      of("preference", &KTAccount::preference_),
      of("servers", &KTAccount::servers_),
      of("createdAt", &KTAccount::createdAt_),
      of("updatedAt", &KTAccount::updatedAt_),
  };
  return table;
}

// Sets only id and username, directly rather than through the setters; every other field keeps its
// default.
std::shared_ptr<KTAccount> KTAccount::initWithId(KTText id, KTText name) {
  auto account = std::make_shared<KTAccount>();
  account->id_ = std::move(id);
  account->username_ = std::move(name);
  return account;
}
