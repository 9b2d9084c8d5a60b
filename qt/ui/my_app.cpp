/*
 * Starts the single-instance guard with the application and passes on messages from later starts.
 * Until setActivationWindow() is called they are queued; after that each one may bring the window
 * forward and is then emitted.
 */
#include "qt/ui/my_app.h"

#include <QWidget>

namespace nimbrel {
namespace {

// Messages of later starts held until the activation window is set.
constexpr int kMaxHeldMessages = 16;

}  // namespace

MyApp::MyApp(const QString& id, int& argc, char** argv) : QApplication(argc, argv), instance_(id) {
  installEventFilter(this);
  connect(&instance_, &SingleInstance::messageReceived, this, [this](const QString& message) {
    if (!windowSet_) {
      // With 16 messages held, a seventeenth is dropped.
      if (heldMessages_.size() < kMaxHeldMessages) heldMessages_.append(message);
      return;
    }
    // The QPointer turns null when the window is destroyed; messages are still emitted then.
    if (activateOnMessage_ && activationWindow_ != nullptr) {
      activationWindow_->showNormal();
      activationWindow_->raise();
      activationWindow_->activateWindow();
    }
    emit messageReceived(message);
  });
}

MyApp::~MyApp() = default;

void MyApp::setActivationWindow(QWidget* window, bool activateOnMessage) {
  activationWindow_ = window;
  activateOnMessage_ = activateOnMessage;
  windowSet_ = true;
  // The queue is emptied before emitting, so a slot that calls back in here cannot deliver a
  // message twice.
  const QStringList held = heldMessages_;
  heldMessages_.clear();
  for (const QString& message : held) emit messageReceived(message);
}

bool MyApp::eventFilter(QObject* watched, QEvent* event) { return QObject::eventFilter(watched, event); }

}  // namespace nimbrel
