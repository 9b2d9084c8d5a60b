#pragma once
// Where the signed-in user's token is kept between runs: the desktop's protected
// credential storage (Secret Service or KWallet through QtKeychain), never a file
// of the application.
#include <QString>
#include <functional>

namespace nimbrel {

class CredentialStore {
 public:
  enum class ReadResult {
    kFound,        // *secret holds the stored text
    kNotFound,     // the store answered and holds no entry
    kUnavailable,  // no store answered (no keyring running, access refused, timeout)
  };

  // Called once with whether the store took the change (false: no store answered,
  // and the change was not kept). Removing a missing entry counts as taken.
  using Done = std::function<void(bool taken)>;

  virtual ~CredentialStore() = default;
  virtual ReadResult read(QString* secret) = 0;
  virtual void write(const QString& secret, Done done) = 0;
  virtual void remove(Done done) = 0;
};

// One entry (service, key) of the platform keyring, on a thread with a Qt event
// dispatcher (the interface thread). read() waits for the keyring in a local event
// loop, at most timeoutMs milliseconds; write() and remove() return at once and
// answer from the event loop when the keyring has, or as not taken after timeoutMs.
class KeychainCredentialStore : public CredentialStore {
 public:
  KeychainCredentialStore(QString service, QString key, int timeoutMs = 10000);
  ReadResult read(QString* secret) override;
  void write(const QString& secret, Done done) override;
  void remove(Done done) override;

 private:
  QString service;
  QString key;
  int timeoutMs;
};

}  // namespace nimbrel
