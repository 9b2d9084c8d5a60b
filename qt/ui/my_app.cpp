#include "qt/ui/my_app.h"

#include <QWidget>

namespace nimbrel {

MyApp::MyApp(const QString& id, int& argc, char** argv) : QApplication(argc, argv), instance_(id) {
  installEventFilter(this);
  connect(&instance_, &SingleInstance::messageReceived, this, [this](const QString& message) {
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
}

bool MyApp::eventFilter(QObject* watched, QEvent* event) { return QObject::eventFilter(watched, event); }

}  // namespace nimbrel
