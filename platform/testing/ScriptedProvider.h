// A provider that answers as a test scripts it, and records what it was
// asked. Used in place of the real providers by tests of the sign-in flows.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/social/PendingCompletion.h"
#include "platform/social/Provider.h"

namespace kv::social {

class ScriptedProvider : public Provider {
 public:
  enum class Behaviour { Succeed, Fail, Cancel, NoNetwork, NeverAnswer };

  explicit ScriptedProvider(std::string name, Behaviour behaviour = Behaviour::Succeed);

  // The script.
  void setBehaviour(Behaviour behaviour);
  void setAvailable(bool available);
  // What a success carries (its outcome and provider are set on answering).
  // By default every field is filled with "<name>-access-token",
  // "<name>-code", "<name>-open-id", "<name>-id-token" and the requested
  // scopes as granted.
  void setSuccessResult(AuthResult result);
  // The error text of a failure or a network failure.
  void setErrorText(std::string text);
  // What handleURL answers for a URL (default true).
  void setHandlesURLs(bool handles);
  // True: an authorisation waits for a URL (as the phone's SDKs wait for the
  // return from the service's application) and a taken URL answers it with
  // the scripted behaviour. False (default): it answers right away.
  void setAnswerOnURL(bool answerOnURL);

  // Answers the running authorisation now with this result; false when none
  // runs.
  bool answer(AuthResult result);

  // What it was asked.
  std::vector<AuthRequest> requests() const;
  std::vector<std::string> registeredKeys() const;
  std::vector<std::string> urls() const;
  int authorizeCount() const;
  int cancelCount() const;
  int becameActiveCount() const;

  // Provider
  std::string name() const override { return name_; }
  bool registerApp(const std::string& appKey) override;
  bool available() const override;
  void authorize(const AuthRequest& request, Completion completion) override;
  bool handleURL(const std::string& url) override;
  void cancel() override;
  bool pending() const override;
  void applicationDidBecomeActive() override;

 private:
  AuthResult scriptedResult(const AuthRequest& request) const;

  const std::string name_;
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  bool available_ = true;
  bool handlesURLs_ = true;
  bool answerOnURL_ = false;
  bool hasSuccessResult_ = false;
  AuthResult successResult_;
  std::string errorText_ = "Scripted failure";
  AuthRequest lastRequest_;
  std::vector<AuthRequest> requests_;
  std::vector<std::string> registeredKeys_;
  std::vector<std::string> urls_;
  int cancelCount_ = 0;
  int becameActiveCount_ = 0;
  PendingCompletion pending_;
};

}  // namespace kv::social
