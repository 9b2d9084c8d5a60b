#pragma once
// Where the signed-in user's token is kept between runs: the desktop's protected
// credential storage (Secret Service or KWallet through QtKeychain), never a file
// of the application.
#include <QString>

namespace nimbrel {

class CredentialStore {
 public:
  enum class ReadResult {
    kFound,        // *secret holds the stored text
    kNotFound,     // the store answered and holds no entry
    kUnavailable,  // no store answered (no keyring running, access refused, timeout)
  };

  virtual ~CredentialStore() = default;
  virtual ReadResult read(QString* secret) = 0;
  // Returns false when no store answered; the secret is then not kept.
  virtual bool write(const QString& secret) = 0;
  // Returns false when no store answered. Removing a missing entry succeeds.
  virtual bool remove() = 0;
};

// One entry (service, key) of the platform keyring. Each call waits for the
// keyring in a local event loop, at most timeoutMs milliseconds, so it must run on
// a thread with a Qt event dispatcher (the interface thread).
class KeychainCredentialStore : public CredentialStore {
 public:
  KeychainCredentialStore(QString service, QString key, int timeoutMs = 10000);
  ReadResult read(QString* secret) override;
  bool write(const QString& secret) override;
  bool remove() override;

 private:
  QString service;
  QString key;
  int timeoutMs;
};

}  // namespace nimbrel
