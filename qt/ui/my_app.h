#pragma once

#include <QApplication>
#include <QPointer>
#include <QStringList>

#include "qt/ui/single_instance.h"

namespace nimbrel {

// The application object: a QApplication that is also the single instance of its id
// for this user (see SingleInstance). Messages from later starts arrive as
// messageReceived on the interface thread; those that come before the activation
// window is set (start-up may run the event loop early) are held until it is.
class MyApp : public QApplication {
  Q_OBJECT

 public:
  MyApp(const QString& id, int& argc, char** argv);
  ~MyApp() override;

  // True when another process is the running instance (it holds the lock).
  bool isRunning() { return instance_.isRunning(); }
  // Sends message to the running instance; true when it took the message in time.
  bool sendMessage(const QString& message, int timeoutMs) { return instance_.sendMessage(message, timeoutMs); }

  // The window a message brings to the front when activateOnMessage is true. Emits
  // the messages held so far; connect messageReceived first.
  void setActivationWindow(QWidget* window, bool activateOnMessage);
  QWidget* activationWindow() const { return activationWindow_; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void messageReceived(const QString& message);

 private:
  SingleInstance instance_;
  QPointer<QWidget> activationWindow_;
  bool activateOnMessage_ = false;
  bool windowSet_ = false;
  QStringList heldMessages_;
};

}  // namespace nimbrel
