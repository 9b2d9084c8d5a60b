#pragma once
// Notes and closes every modal window that opens while it lives: the add-link and
// add-cloud dialogs with what they were filled with, message boxes with their texts,
// and the torrent dialogs by their class name.
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <vector>

#include "qt/ui/add_download_dialog.h"
#include "qt/web/qt_add_netdisk_down_dialog.h"
#include "tests/qt/ui/ui_test_helpers.h"

namespace nimbrel::test {

class DialogWatcher {
 public:
  struct Opened {
    QString kind;  // "add-link", "add-cloud", "box" or the dialog's class name
    QString text;  // the links, the share link, or the box's title and text ("title|text")
    QString code;  // add-cloud: the extraction code
    Qt::TextFormat format = Qt::AutoText;  // box: how its text is shown
  };

  // answer: the button a message box is closed with.
  explicit DialogWatcher(QMessageBox::StandardButton answer = QMessageBox::Cancel) : answer_(answer) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    poll_.start(5);
  }

  const std::vector<Opened>& opened() const { return opened_; }
  // Waits until count windows have been seen.
  bool waitFor(size_t count, int timeoutMs = 10000) {
    return qtWaitFor([&] { return opened_.size() >= count; }, timeoutMs);
  }
  void setAnswer(QMessageBox::StandardButton answer) { answer_ = answer; }

 private:
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == last_) return;
    last_ = modal;
    Opened seen;
    if (auto* links = qobject_cast<AddDownloadDialog*>(modal)) {
      seen = {"add-link", links->form()->inputDDownLink->toPlainText(), QString()};
      links->reject();
    } else if (auto* cloud = qobject_cast<QtAddNetdiskDownDialog*>(modal)) {
      seen = {"add-cloud", cloud->form()->inputDDownLink->toPlainText(), cloud->form()->plainTextEdit->toPlainText()};
      cloud->reject();
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      seen = {"box", box->windowTitle() + "|" + box->text(), QString(), box->textFormat()};
      box->button(answer_)->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      seen = {modal->metaObject()->className(), QString(), QString()};
      dialog->reject();
    } else {
      return;
    }
    opened_.push_back(seen);
  }

  QTimer poll_;
  QMessageBox::StandardButton answer_;
  QPointer<QWidget> last_;
  std::vector<Opened> opened_;
};

}  // namespace nimbrel::test
