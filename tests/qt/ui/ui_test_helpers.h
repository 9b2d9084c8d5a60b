#pragma once
// Helpers of the desktop widget tests.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>

#include "qt/ui/pop_up.h"

namespace nimbrel::test {

// Runs the event loop until condition holds or timeoutMs passes.
inline bool qtWaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QTest::qWait(5);
  }
  return true;
}

// Answers the next modal message box with the button answer; notes its title and
// "text|ok label|cancel label|default".
inline void answerNextMessageBox(QMessageBox::StandardButton answer, QString* title, QString* text) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, answer, title, text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    *title = box->windowTitle();
    *text = box->text() + "|" + box->button(QMessageBox::Ok)->text() + "|" + box->button(QMessageBox::Cancel)->text() +
            "|" + (box->defaultButton() == box->button(QMessageBox::Cancel) ? "cancel-default" : "ok-default");
    box->button(answer)->click();
    poll->deleteLater();
  });
  poll->start(5);
}

// Runs act on the next modal dialog of type Dialog once it is open (act answers or
// closes it); polls every 5 ms.
template <class Dialog>
void actOnNextModal(std::function<void(Dialog*)> act) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    poll->stop();
    poll->deleteLater();
    act(dialog);
  });
  poll->start(5);
}

// The texts of the pop-ups shown over parent so far.
inline QStringList popUpTexts(QWidget* parent) {
  QStringList texts;
  for (PopUp* popUp : parent->findChildren<PopUp*>()) texts << popUp->findChild<QLabel*>()->text();
  return texts;
}

// Waits until the pop-ups over parent hold text.
inline bool waitPopUp(QWidget* parent, const QString& text, int timeoutMs = 10000) {
  return qtWaitFor([&] { return popUpTexts(parent).contains(text); }, timeoutMs);
}

}  // namespace nimbrel::test
