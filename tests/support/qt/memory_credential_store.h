#pragma once
// A credential store kept in memory for tests: the token never reaches a keyring.
#include <QString>

#include "qt/credential_store.h"

namespace nimbrel::test {

class MemoryCredentialStore : public CredentialStore {
 public:
  ReadResult read(QString* secret) override {
    if (!held) return ReadResult::kNotFound;
    *secret = entry;
    return ReadResult::kFound;
  }
  bool write(const QString& secret) override {
    held = true;
    entry = secret;
    return true;
  }
  bool remove() override {
    held = false;
    entry.clear();
    return true;
  }

 private:
  bool held = false;
  QString entry;
};

}  // namespace nimbrel::test
