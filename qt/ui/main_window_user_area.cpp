// The user area of the main window: the signed-in user's avatar and name, the
// avatar download, and the sign-in dialog for a signed-out user.
#include <QBitmap>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>

#include "qt/data_folder.h"
#include "qt/download_service.h"
#include "qt/ui/main_window.h"
#include "qt/ui/main_window_form.h"
#include "qt/user_info_helper.h"
#include "qt/web/qt_login_dialog.h"
#include "qt/web_request.h"

namespace nimbrel {
namespace {

// Avatars larger than this are not taken: the download stops when it passes it (bytes).
constexpr qint64 kMaxAvatarBytes = 8 * 1024 * 1024;
// What the network layer may hold of an avatar reply before the window takes it (bytes).
constexpr qint64 kAvatarReadBufferBytes = 256 * 1024;
// Keeps the avatar address as the exact text it was asked for. QUrl may rewrite an address, so
// reply->url() would be less sure to equal user->avatar() in the later comparisons.
const char* const kAvatarUrlProperty = "nimbrelAvatarUrl";

}  // namespace

void MainWindow::initUserArea() {
  // The helper keeps a plain function and a raw pointer to this window, so releaseUserArea() has
  // to take both back before the window goes.
  QTUserInfoHelper::getInstance()->setCallback(&MainWindow::onUserInfoChanged, this);
  refreshUserArea();
}

void MainWindow::releaseUserArea() {
  QTUserInfoHelper::getInstance()->setCallback(nullptr, nullptr);
  // abort() emits finished(), which runs requestFinished() while this call is still going on.
  // Clearing avatarReply_ first makes that method treat the reply as no longer wanted.
  // refreshUserArea() keeps the same order.
  if (QNetworkReply* reply = avatarReply_) {
    avatarReply_ = nullptr;
    reply->abort();
  }
  avatarBody_.clear();
}

void MainWindow::onUserInfoChanged(void* window) { static_cast<MainWindow*>(window)->refreshUserArea(); }

// Stretches source to a square of side 2 * radius and cuts it with a mask; with radius 50 the
// result is 100 x 100 pixels.
QPixmap MainWindow::makeRoundedPixmap(const QPixmap& source, int radius) {
  if (source.isNull()) return QPixmap();
  const QSize size(2 * radius, 2 * radius);
  QBitmap mask(size);
  QPainter painter(&mask);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  // In a bitmap mask white pixels become transparent and black ones stay visible, so the ground is
  // white and the shape black.
  painter.fillRect(0, 0, size.width(), size.height(), Qt::white);
  painter.setBrush(QColor(0, 0, 0));
  // Qt limits corner radii to half the side, so 99 on a 100 pixel square acts as 50 and draws a
  // full circle.
  painter.drawRoundedRect(0, 0, size.width(), size.height(), 99, 99);
  painter.end();
  QPixmap image = source.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  image.setMask(mask);
  return image;
}

void MainWindow::showAvatar(const QPixmap& picture) {
  // A null picture stays null through both steps, and the label then shows no picture.
  const QPixmap scaled =
      picture.isNull() ? QPixmap() : picture.scaled(ui->imgUser->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  ui->imgUser->setPixmap(makeRoundedPixmap(scaled, 50));
}

// Runs at start and after each change of the user info. A uid of 0 means signed out: a running
// download is dropped and the placeholder shown. Otherwise a saved avatar file is preferred, and
// only without one is the avatar fetched.
void MainWindow::refreshUserArea() {
  QTUserInfoHelper* user = QTUserInfoHelper::getInstance();
  if (user->uid() == 0) {
    if (QNetworkReply* reply = avatarReply_) {
      avatarReply_ = nullptr;
      reply->abort();
    }
    avatarBody_.clear();
    ui->labelUserName->setText(QStringLiteral("点击登录"));
    ui->imgUser->setPixmap(QPixmap(":/image/user.png"));
    return;
  }
  const QString avatar = user->avatar();
  qDebug("imgUrl=%s", avatar.toUtf8().constData());
  ui->labelUserName->setText(user->userName());
  const QString filePath = user->filePath();
  if (!filePath.isEmpty()) {
    showAvatar(QPixmap(filePath));
    return;
  }
  const QUrl url(avatar, QUrl::TolerantMode);
  // Only web addresses: an avatar address from the service never reads local files.
  if (url.scheme() != "http" && url.scheme() != "https") return;
  // A further change of user info with the same address lets the running download finish instead
  // of starting it again.
  if (avatarReply_ && avatarReply_->property(kAvatarUrlProperty).toString() == avatar) return;  // on its way
  if (!webRequestAllowed(url, "avatar download")) return;
  // The manager is made at the first download and reused, so finished is connected just once.
  if (avatarNetwork_ == nullptr) {
    avatarNetwork_ = new CheckedNetworkAccessManager("avatar download", this);
    connect(avatarNetwork_, &QNetworkAccessManager::finished, this, &MainWindow::requestFinished);
  }
  if (QNetworkReply* previous = avatarReply_) {
    avatarReply_ = nullptr;
    previous->abort();
  }
  QNetworkReply* reply = avatarNetwork_->get(QNetworkRequest(url));
  avatarReply_ = reply;
  // Drops bytes gathered from a replaced reply, which would otherwise stand in front of the new
  // picture's data.
  avatarBody_.clear();
  reply->setProperty(kAvatarUrlProperty, avatar);
  setReplyDeadline(reply, kWebRequestTimeoutMs);
  // The body is taken as it comes, so that no more than the limit is ever held.
  reply->setReadBufferSize(kAvatarReadBufferBytes);
  // avatarReply_ stays set here, so the finished() that abort() causes still reaches the clean-up
  // in requestFinished(), which then leaves on the error.
  auto tooLarge = [reply] {
    qDebug("avatar: larger than %lld bytes, not taken", static_cast<long long>(kMaxAvatarBytes));
    reply->abort();
  };
  // A declared length over the limit ends the download before its body is gathered. Without a
  // declared length only the count in readyRead applies.
  connect(reply, &QNetworkReply::metaDataChanged, this, [reply, tooLarge] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxAvatarBytes) tooLarge();
  });
  connect(reply, &QNetworkReply::readyRead, this, [this, reply, tooLarge] {
    if (reply != avatarReply_) return;
    // Reads at most one byte past the limit of 8388608. That extra byte tells a body that is too
    // large from one that fits exactly.
    avatarBody_ += reply->read(kMaxAvatarBytes + 1 - avatarBody_.size());
    if (avatarBody_.size() > kMaxAvatarBytes) tooLarge();
  });
}

// Handles the end of each reply, whether complete, failed or aborted. deleteLater() is used
// because the reply is still emitting its signal.
void MainWindow::requestFinished(QNetworkReply* reply) {
  reply->deleteLater();
  logReplyStatus(reply);
  if (reply != avatarReply_) return;  // replaced, or the user signed out
  avatarReply_ = nullptr;
  QByteArray data;
  // Takes the gathered bytes and leaves avatarBody_ empty for the next download, also when this
  // one failed.
  data.swap(avatarBody_);
  if (reply->error() != QNetworkReply::NoError) return;
  // Bytes may still wait in the reply after the last readyRead, so the rest is fetched under the
  // same limit.
  data += reply->read(kMaxAvatarBytes + 1 - data.size());
  if (data.size() > kMaxAvatarBytes) return;
  qDebug("data=%d", static_cast<int>(data.size()));
  QPixmap picture;
  QTUserInfoHelper* user = QTUserInfoHelper::getInstance();
  // The user may have signed out or changed while the picture was on its way; it is used only if
  // its address is still the current user's.
  if (!picture.loadFromData(data) || user->uid() == 0 ||
      user->avatar() != reply->property(kAvatarUrlProperty).toString()) {
    return;
  }
  // The one data folder (beside Config.ini).
  const QString folder = QString::fromStdString(resolveDataFolders().configFolder);
  const QString path =
      QDir(folder).filePath(QDateTime::currentDateTime().toString("yyMMddhhmmss") + QStringLiteral(".jpg"));
  // With the path recorded, later refreshes can load the file instead of the network. If saving
  // fails, the picture is still shown.
  if (QDir().mkpath(folder) && picture.save(path, "JPG")) {
    user->setAvatarFilePath(path);
  }
  showAvatar(picture);
}

void MainWindow::openLoginDialog() {
  auto* dialog = new QTLoginDialog(this, LoginSettings::load(QString::fromStdString(service_->getDeviceName())));
  // exec() runs its own event loop until the dialog closes, so other events of the window are
  // still handled meanwhile.
  dialog->exec();
  delete dialog;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && (watched == ui->labelUserName || watched == ui->imgUser)) {
    if (QTUserInfoHelper::getInstance()->uid() == 0) openLoginDialog();
    // The press is consumed for a signed-in user as well, though no dialog opens then.
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace nimbrel
