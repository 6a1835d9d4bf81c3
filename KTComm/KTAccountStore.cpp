// The process's current account, persisted in the user defaults as JSON
// text and saved again whenever one of its fields is assigned.
#include <nlohmann/json.hpp>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "NLUtility/Store/NLStore.h"
#include "platform/foundation/Log.h"

namespace {

// Main thread only, as every caller of the service client.
std::shared_ptr<KTAccount> g_current;
// Its address tells the store's observations from anyone else's.
const int g_storeContext = 0;

}  // namespace

void KTAccount::saveMemo(std::shared_ptr<KTAccount> account) {
  auto record = account ? account : std::make_shared<KTAccount>();
  NLStore::setObject(nlohmann::json(record->toJSONString()), std::string(kStoreKey));
  KV_LOG_INFO("Saved account: %s", record->toLogString().c_str());
  if (record->email()) NLStore::setObject(nlohmann::json(*record->email()), std::string(kLastEmailKey));
  if (!account) NLStore::setObject(std::nullopt, std::string(kAvatarKey));
  if (account != g_current) {
    if (g_current) g_current->removeObserverAllProperties();
    g_current = account;  // none stays none, not the empty record stored above
    if (g_current) g_current->addObserverAllProperties();
  }
}

std::shared_ptr<KTAccount> KTAccount::loadMemo() {
  if (g_current) return g_current;
  auto stored = NLStore::objectForKey(std::string(kStoreKey));
  if (!stored) return nullptr;
  std::shared_ptr<KTAccount> account;
  if (stored->is_string()) account = KTJSONModel::fromJSONString<KTAccount>(stored->get<std::string>());
  else if (stored->is_object()) account = KTJSONModel::fromDictionary<KTAccount>(*stored);
  // Rejected text is left as it is, so every later call reads it again.
  if (!account || !account->id() || !account->token() || !account->username()) return nullptr;
  g_current = account;
  g_current->addObserverAllProperties();
  KV_LOG_INFO("Loaded account: %s", g_current->toLogString().c_str());
  return g_current;
}

void KTAccount::addObserverAllProperties() {
  for (auto& field : fieldTable()) {
    addObserver(field.name, &g_storeContext, [](KTJSONModel& object, const std::string& name) {
      static_cast<KTAccount&>(object).observeValueForKeyPath(name, object, &g_storeContext);
    });
  }
}

void KTAccount::removeObserverAllProperties() {
  for (auto& field : fieldTable()) removeObserver(field.name, &g_storeContext);
}

void KTAccount::observeValueForKeyPath(const std::string& keyPath, KTJSONModel& object, const void* context) {
  if (context != &g_storeContext) return;
  saveMemo(g_current);
}

void KTAccount::resetCurrentForTesting() {
  if (g_current) g_current->removeObserverAllProperties();
  g_current.reset();
}
