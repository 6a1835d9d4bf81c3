// A localisation table installed for one scope: the given English keys get
// the given texts, every other key stays untranslated.
#pragma once

#include <map>
#include <string>

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

namespace kv::test {

class ScopedTranslation : public QTranslator {
 public:
  explicit ScopedTranslation(std::map<std::string, QString> texts) : texts_(std::move(texts)) {
    QCoreApplication::installTranslator(this);
  }
  ~ScopedTranslation() override { QCoreApplication::removeTranslator(this); }
  ScopedTranslation(const ScopedTranslation&) = delete;
  ScopedTranslation& operator=(const ScopedTranslation&) = delete;

  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QByteArrayView(context) != "Localizable") return {};
    auto it = texts_.find(source);
    return it == texts_.end() ? QString() : it->second;
  }

 private:
  std::map<std::string, QString> texts_;
};

}  // namespace kv::test
