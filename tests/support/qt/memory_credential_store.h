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
  // Takes every change at once.
  void write(const QString& secret, Done done) override {
    held = true;
    entry = secret;
    done(true);
  }
  void remove(Done done) override {
    held = false;
    entry.clear();
    done(true);
  }

 private:
  bool held = false;
  QString entry;
};

}  // namespace nimbrel::test
