// What the login screen tests share: the in-process stand-in service with
// its own CA, the service client pointed at it, scripted social providers
// and finders for the screens' overlays.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QLabel>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "app/LSLogin/ErrorOverlay.h"
#include "app/LSLogin/SignInController.h"
#include "platform/net/HttpClient.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/social/Provider.h"
#include "platform/testing/ScriptedProvider.h"
#include "tests/app/LoginService.h"
#include "tests/support/ServiceLog.h"
#include "tests/support/qt/GuiTest.h"
#include "tools/service/KovaService.h"

namespace kv::test {

class LoginTest : public GuiTest {
 protected:
  static constexpr const char* kApiKey = kLoginApiKey;
  static constexpr const char* kApiSecret = kLoginApiSecret;

  void SetUp() override {
    GuiTest::SetUp();
    KTAccount::resetCurrentForTesting();
    KTRestfulKova::resetDefForTesting();
    service_ = startLoginService(root().path(), log_);
    kv::net::HttpClient::setCAFile(service_->certificates().caFile);
    KTRestfulBase::setupAPIKey(kApiKey, kApiSecret, service_->baseURL(), "application/vnd.kovatv+json; version=1",
                               "TamoTV/Client/Recorder/");
    kv::social::Registry::shared().clear();
  }

  void TearDown() override {
    GuiTest::TearDown();
    kv::social::Registry::shared().clear();
    KTRestfulKova::resetDefForTesting();
    KTAccount::resetCurrentForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    kv::net::HttpClient::setCAFile("");
    service_->stop();
  }

  // Requests the service has answered whose method and path begin so.
  int served(const std::string& methodAndPath) { return log_.served(methodAndPath); }
  int answered() { return log_.answered(); }

  std::shared_ptr<kv::social::ScriptedProvider> install(
      const char* name,
      kv::social::ScriptedProvider::Behaviour behaviour = kv::social::ScriptedProvider::Behaviour::Succeed) {
    auto p = std::make_shared<kv::social::ScriptedProvider>(name, behaviour);
    kv::social::Registry::shared().install(p);
    return p;
  }

  // The text of the error overlay shown over widget's window, "" for none.
  static QString overlayText(QWidget* widget) {
    ErrorOverlay* overlay = ErrorOverlay::current(widget);
    return overlay ? overlay->text() : QString();
  }
  static int indicators(QWidget* view) { return int(kv::qt::ProgressHUD::allHUDsForView(view).size()); }

  // A success block that counts its calls and keeps the account.
  std::function<void(const std::shared_ptr<KTAccount>&)> recordSuccess() {
    return [this](const std::shared_ptr<KTAccount>& account) {
      ++successes_;
      account_ = account;
    };
  }
  // A sign-in screen shown at a phone-like size, its success recorded.
  SignInController* makeSignIn() {
    auto* screen = new SignInController;
    screen->resize(480, 720);
    screen->signInsuccessBlock = recordSuccess();
    screen->show();
    return screen;
  }

  int successes_ = 0;
  std::shared_ptr<KTAccount> account_;
  ServiceLog log_;  // before the service, which logs into it until it stops
  std::unique_ptr<kv::service::KovaService> service_;
};

}  // namespace kv::test
