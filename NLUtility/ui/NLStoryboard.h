// Screens by name: each storyboard is a set of factories registered under
// identifiers; "sbid_initial_ctrl" names a storyboard's first screen.
#pragma once

#include <functional>
#include <string>

class QWidget;

class NLStoryboard {
 public:
  using Factory = std::function<QWidget*()>;
  static constexpr const char* kInitialControllerID = "sbid_initial_ctrl";

  // Registers (or replaces) the factory of identifier in storyboard name.
  static void registerController(const std::string& name, const std::string& identifier, Factory factory);
  static void unregisterStoryboard(const std::string& name);

  // A storyboard by name; it need not have anything registered yet.
  static NLStoryboard storyboardWithName(const std::string& name) { return NLStoryboard(name); }
  const std::string& name() const { return name_; }

  // A new screen (owned by the caller), or null when nothing is registered.
  QWidget* initialController() const { return controllerByID(kInitialControllerID); }
  QWidget* controllerByID(const std::string& identifier) const;

 private:
  explicit NLStoryboard(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
