/*
 * Runs the settings page: options, storage folder, sign-out, the text for problem reports and the
 * fetching of the player plug-in. Options are read from the download service whenever the page is
 * shown and written back and saved on each click. The plug-in goes through a chain: a press on its
 * label adds a download, a timer polls the task, and a completed task is checked, unpacked and
 * loaded. isPluginDownloading_ stays true along that chain and keeps a second press from starting
 * another.
 */
#include "qt/ui/qt_setting_view.h"

#include <QDebug>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTimer>
#include <algorithm>

#include "qt/data_folder.h"
#include "qt/download_service.h"
#include "qt/qt_config.h"
#include "qt/ui/pop_up.h"
#include "qt/ui/qt_setting_view_form.h"
#include "qt/user_info_helper.h"
#include "qt/video_player_service.h"
#include "qt/web/web_service_settings.h"

namespace nimbrel {
namespace {

const char* const kPluginLoaded = "视频播放插件已成功加载。";
const char* const kPluginNotLoaded = "视频播放插件未初始化，点击下载";
const char* const kPluginDownloading = "视频播放插件下载中...";
const char* const kPluginSetUpFailed = "视频播放插件初始化失败";
constexpr int kPluginPollMs = 1000;

// Why folder cannot take new downloads; "" when it can.
QString unusableFolderReason(const QString& folder) {
  const QFileInfo info(folder);
  // A relative path would depend on the working directory of the process, so it is refused before
  // the disk is asked.
  if (folder.isEmpty() || !info.isAbsolute()) return QStringLiteral("不是完整的文件夹路径");
  if (!info.exists()) return QStringLiteral("文件夹不存在");
  if (!info.isDir()) return QStringLiteral("不是文件夹");
  // Permission bits do not tell of read-only mounts or access lists: a file is made.
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".nimbrel-write-test-XXXXXX")));
  // The probe file is removed again when probe goes out of scope.
  if (!probe.open()) return QStringLiteral("没有写入权限");
  return QString();
}

}  // namespace

QTSettingView::QTSettingView(DownloadService* service, VideoPlayerService* player, QWidget* parent)
    : QWidget(parent), ui(new Ui_QTSettingView), service_(service), player_(player),
      plugin_(loadPlayPluginSettings()), pluginFolder_(QString::fromStdString(resolveDataFolders().dataFolder)) {
  ui->setupUi(this);
  // The page's own style sheet paints its white background (a widget subclass does not
  // paint it otherwise).
  setAttribute(Qt::WA_StyledBackground, true);
  ui->labelStorePath->setText(QString::fromStdString(service_->getBasePath()));
  // The labels have no click handling here, so their presses are caught in eventFilter(). The
  // casts give the list a single element type.
  for (QObject* watched : {static_cast<QObject*>(ui->labelChooseStorePath), static_cast<QObject*>(ui->labelStorePath),
                           static_cast<QObject*>(ui->labelDownloadPlayPlugin), static_cast<QObject*>(this)}) {
    watched->installEventFilter(this);
  }
  ui->labelInfo->setOpenExternalLinks(true);
  ui->labelVideoPlayPluginNotice->setOpenExternalLinks(true);
  fillPluginNotice();
  setSupportGroup(QTConfig().getValue("Support", "qqGroup").toString().trimmed());
  setWebsiteBaseUrl(loadWebServiceSettings().websiteBaseUrl);
}

// Only the form is owned; service_ and player_ belong to others and must outlive the page's use of
// them.
QTSettingView::~QTSettingView() { delete ui; }

void QTSettingView::setPlayPluginSettings(const PlayPluginSettings& settings) {
  plugin_ = settings;
  // The notice contains the archive's address, so it is written again with every change of the
  // settings.
  fillPluginNotice();
}

void QTSettingView::setSupportGroup(const QString& group) {
  ui->lineEdit->setText(QStringLiteral("qq群1：") + group + QString(9, ' ') + QStringLiteral("加群申请请描述遇到的问题"));
  // Without a group the line would hold only its fixed wording, so it is hidden.
  ui->lineEdit->setVisible(!group.isEmpty());
}

void QTSettingView::setWebsiteBaseUrl(const QString& baseUrl) {
  ui->labelInfo->setVisible(!baseUrl.isEmpty());
  if (baseUrl.isEmpty()) {
    ui->labelInfo->clear();
    return;
  }
  // The address goes into rich text, both as the href and as the visible text, so characters such
  // as & and < must be escaped first.
  const QString page = (baseUrl + QStringLiteral("/download.html")).toHtmlEscaped();
  // One arg() fills both places marked %1.
  ui->labelInfo->setText(QStringLiteral("   官网：<a style='color:#0068da;' href='%1'>%1</a>").arg(page));
}

void QTSettingView::fillPluginNotice() {
  const QString sentence =
      QStringLiteral("视频播放插件加载失败？请将下载成功mpv-1.dll.7z文件解压到程序安装路径，没下载成功？");
  if (plugin_.archiveUrl.isEmpty()) {
    // Nothing to fetch from: the player library comes from the system's packages.
    ui->labelVideoPlayPluginNotice->setText(
        QStringLiteral("视频播放插件加载失败？请安装系统软件包 libmpv2（例如 sudo apt install libmpv2）"));
    return;
  }
  // The label holds HTML: the sentence and the address are escaped, and only the link markup is
  // left as it is.
  ui->labelVideoPlayPluginNotice->setText(
      sentence.toHtmlEscaped() +
      QStringLiteral("<a style='color:#0000ff; text-decoration: underline;' href='%1'>点击手动下载</a>")
          .arg(plugin_.archiveUrl.toHtmlEscaped()));
}

// The pop-up gets the page's parent, so it is placed by that widget's geometry and not by the
// page's own.
void QTSettingView::message(const QString& text) { showPopUp(parentWidget(), text); }

void QTSettingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // setChecked() does not emit clicked(), so filling the boxes does not save the settings again.
  ui->checkBoxCheckLink->setChecked(service_->isCheckDownloadLink());
  ui->checkBoxDownloadCompleteNotify->setChecked(service_->isDownCompleteNotify());
  ui->checkBoxMagnetDownCompleteAutoOpen->setChecked(service_->isAutoOpenTorrentWhenMagnetDownComplete());
  ui->labelStorePath->setText(QString::fromStdString(service_->getBasePath()));
  // The user may have signed in or out while the page was hidden, so the button and the report
  // text are renewed on each show.
  ui->btnLogout->setVisible(QTUserInfoHelper::getInstance()->uid() != 0);
  fillReportText();
  ui->labelDownloadPlayPlugin->setText(player_->isPlayPluginLoaded() ? QString::fromUtf8(kPluginLoaded)
                                                                      : QString::fromUtf8(kPluginNotLoaded));
}

void QTSettingView::fillReportText() {
  const int uid = QTUserInfoHelper::getInstance()->uid();
  QString text = QStringLiteral("反馈问题，请把该内容和日志带上：\n");
  // The uid is left out for a signed-out user, while the device name is included either way.
  if (uid != 0) text += QStringLiteral("uid:%1  ").arg(uid);
  text += QStringLiteral("deviceId:") + QString::fromStdString(service_->getDeviceName());
  ui->textEdit->setPlainText(text);
}

void QTSettingView::on_checkBoxDownloadCompleteNotify_clicked(bool checked) {
  service_->setDownCompleteNotify(checked);
  // Saved at once, as the page has no separate step for applying changes. The other two options do
  // the same.
  service_->saveSetting();
}

void QTSettingView::on_checkBoxMagnetDownCompleteAutoOpen_clicked(bool checked) {
  service_->setAutoOpenTorrentWhenMagnetDownComplete(checked);
  service_->saveSetting();
}

void QTSettingView::on_checkBoxCheckLink_clicked(bool checked) {
  service_->setCheckDownloadLink(checked);
  service_->saveSetting();
}

void QTSettingView::on_btnLogout_clicked() {
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("是否退出登录？"),
                              QMessageBox::Ok | QMessageBox::Cancel, this);
  box->button(QMessageBox::Ok)->setText(QStringLiteral("退出"));
  box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
  // The Enter key then cancels, so a hasty key press does not sign the user out.
  box->setDefaultButton(QMessageBox::Cancel);
  const int answer = box->exec();
  delete box;
  if (answer != QMessageBox::Ok) return;
  QTUserInfoHelper* user = QTUserInfoHelper::getInstance();
  user->logout();
  // The uid is read again after logout(), so the button reflects the state the helper is really
  // in.
  ui->btnLogout->setVisible(user->uid() != 0);
  fillReportText();
}

void QTSettingView::chooseStorePath() {
  auto* dialog = new QFileDialog(this, QStringLiteral("选择存储路径"), QString::fromStdString(service_->getBasePath()));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  const bool accepted = dialog->exec() == QDialog::Accepted;
  // The choice is copied out before the dialog is deleted.
  const QStringList chosen = dialog->selectedFiles();
  delete dialog;
  if (!accepted || chosen.isEmpty() || chosen.first().isEmpty()) return;
  applyStorePath(chosen.first());
}

// Takes folder as the storage path only if new downloads can be written there; otherwise it tells
// the reason, keeps the old path and returns false.
bool QTSettingView::applyStorePath(const QString& folder) {
  // Brings the path into one form before it is tested and stored: "/data/a/../b/" becomes
  // "/data/b".
  const QString cleaned = QDir::cleanPath(folder);
  const QString reason = unusableFolderReason(cleaned);
  if (!reason.isEmpty()) {
    // The three texts are filled in by a single call, so a folder name that itself contains "%2"
    // is not taken for a placeholder.
    message(QStringLiteral("存储路径未更改：%1（%2），仍使用 %3")
                .arg(cleaned, reason, QString::fromStdString(service_->getBasePath())));
    return false;
  }
  service_->setBasePath(cleaned.toStdString());
  service_->saveSetting();
  // Shows what the service now holds, not the text that was passed in.
  ui->labelStorePath->setText(QString::fromStdString(service_->getBasePath()));
  return true;
}

bool QTSettingView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == ui->labelStorePath || watched == ui->labelChooseStorePath) {
      chooseStorePath();
      return true;
    }
    // The press is consumed only when the plug-in is already loaded; in the other cases it travels
    // on to the label.
    if (watched == ui->labelDownloadPlayPlugin && pressPluginLabel()) return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Decides what a press on the plug-in label does. The checks run in order: already loaded,
// download under way, no address, no digest. Only when none applies does a download start. Returns
// true only for a loaded plug-in.
bool QTSettingView::pressPluginLabel() {
  if (player_->isPlayPluginLoaded()) {
    ui->labelDownloadPlayPlugin->setText(QString::fromUtf8(kPluginLoaded));
    message(QString::fromUtf8(kPluginLoaded));
    return true;
  }
  if (isPluginDownloading_) {
    message(QString::fromUtf8(kPluginDownloading));
    return false;
  }
  if (plugin_.archiveUrl.isEmpty()) {
    message(QStringLiteral("未设置视频播放插件下载地址，请安装系统软件包 libmpv2"));
    return false;
  }
  if (plugin_.sha256.trimmed().isEmpty()) {
    // Nothing could check the archive: it is not fetched at all.
    qWarning("Video player plug-in: no expected SHA-256 is set (PlayPlugin/sha256); nothing is fetched.");
    message(QString::fromUtf8(kPluginSetUpFailed));
    return false;
  }
  startPluginDownload();
  return false;
}

void QTSettingView::startPluginDownload() {
  // The address is also the key by which onUpdateDownloadStatus() finds this task again.
  service_->addDownload(plugin_.archiveUrl.toStdString(), kPlayPluginArchiveName);
  ui->labelDownloadPlayPlugin->setText(QString::fromUtf8(kPluginDownloading));
  pluginStatusTimer_ = new QTimer(this);
  connect(pluginStatusTimer_, &QTimer::timeout, this, &QTSettingView::onUpdateDownloadStatus);
  // The first progress appears after one second; until then the label keeps the general
  // downloading text.
  pluginStatusTimer_->start(kPluginPollMs);
  isPluginDownloading_ = true;
}

void QTSettingView::stopPluginTimer() {
  if (pluginStatusTimer_ == nullptr) return;
  pluginStatusTimer_->stop();
  // This runs inside the timer's own timeout signal, where deleting it directly would destroy the
  // sender in mid-call.
  pluginStatusTimer_->deleteLater();
  pluginStatusTimer_ = nullptr;
}

// Called once a second by the timer. A running task updates the label, while a completed or failed
// one ends the polling.
void QTSettingView::onUpdateDownloadStatus() {
  DownloadModel* task = service_->findDownload(plugin_.archiveUrl.toStdString());
  // No task under this address yet: the timer keeps running and the next tick looks again.
  if (task == nullptr) return;
  switch (task->downStatus.load()) {
    case DOWN_STATUS_RUNNING: {
      // A size that is negative counts as 0, since the cast to unsigned would make it a huge
      // number.
      const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(task->fileSize, 0));
      const uint64_t done = static_cast<uint64_t>(std::max<int64_t>(task->downSize, 0));
      // Multiplying first keeps the integer division exact enough: 3 of 12 MiB gives 25, while
      // dividing first would give 0. An unknown total shows 0.
      const uint64_t percent = total == 0 ? 0 : done * 100 / total;
      ui->labelDownloadPlayPlugin->setText(QStringLiteral("视频播放插件下载中... %1 %").arg(percent));
      break;
    }
    case DOWN_STATUS_COMPLETED:
      setUpPlugin(task->getLocalPath());
      break;
    case DOWN_STATUS_FAILED:
      // With the flag cleared, the next press on the label can start a new attempt.
      isPluginDownloading_ = false;
      message(QStringLiteral("视频播放插件下载失败."));
      ui->labelDownloadPlayPlugin->setText(QString::fromUtf8(kPluginNotLoaded));
      stopPluginTimer();
      break;
    default:  // stopped or waiting: the poll goes on
      break;
  }
}

void QTSettingView::setUpPlugin(const std::string& archivePath) {
  const QString settingUp = QStringLiteral("视频播放插件下载完成，设置中....");
  message(settingUp);
  ui->labelDownloadPlayPlugin->setText(settingUp);
  // Stopped before the set-up, so that no later tick finds the completed task and sets it up a
  // second time.
  stopPluginTimer();
  const PlayPluginSetup result =
      setUpPlayPlugin(QString::fromStdString(archivePath), plugin_.sha256, pluginFolder_);
  // Loading is tried only after the files are in place. A failure of either step gives the same
  // message and label.
  if (result == PlayPluginSetup::kInstalled && player_->loadPlayPlugin()) {
    message(QStringLiteral("视频播放插件初始化成功"));
    ui->labelDownloadPlayPlugin->setText(QString::fromUtf8(kPluginLoaded));
  } else {
    message(QString::fromUtf8(kPluginSetUpFailed));
    ui->labelDownloadPlayPlugin->setText(QString::fromUtf8(kPluginNotLoaded));
  }
  // Cleared after success and failure alike; after a failure a new press starts again with the
  // download.
  isPluginDownloading_ = false;
}

}  // namespace nimbrel
