#pragma once

#include <QWidget>
#include <functional>

#include "qt/ui/play_plugin_setup.h"

class QTimer;
class Ui_QTSettingView;

namespace nimbrel {

class DownloadService;
class VideoPlayerService;

// The settings page of the main window: the download folder and the three download
// options of the download service, sign-out, a text for problem reports, and the
// video player plug-in, which a press on its label fetches as an ordinary download
// of the service when the player library is not loaded, checks against its expected
// SHA-256, unpacks into the data folder and loads. Interface thread only.
class QTSettingView : public QWidget {
  Q_OBJECT

 public:
  // service and player: not owned, must outlive the page. Messages go to the parent
  // as pop-ups. The plug-in settings and the data folder come from Config.ini and
  // the data-folder rules unless set below.
  QTSettingView(DownloadService* service, VideoPlayerService* player, QWidget* parent);
  ~QTSettingView() override;

  Ui_QTSettingView* form() const { return ui; }
  bool isPluginDownloading() const { return isPluginDownloading_; }
  QTimer* pluginStatusTimer() const { return pluginStatusTimer_; }

  // The player whose library the page shows and loads (not owned).
  void setVideoPlayer(VideoPlayerService* player) { player_ = player; }
  void setPlayPluginSettings(const PlayPluginSettings& settings);
  const PlayPluginSettings& playPluginSettings() const { return plugin_; }
  // Where the plug-in is unpacked (the player library looks for it there).
  void setPluginFolder(const QString& folder) { pluginFolder_ = folder; }
  // The number group shown on the support line; "" hides the line.
  void setSupportGroup(const QString& group);
  // The product website's base URL; "" shows no website line.
  void setWebsiteBaseUrl(const QString& baseUrl);

  // The folder chooser: the standard dialog (folders only) titled "选择存储路径",
  // opened in the current download folder. Then the choice is checked and taken.
  void chooseStorePath();
  // Takes folder as the download folder when it exists and is writable, stores the
  // settings and shows it; otherwise tells why in a pop-up and keeps the old folder.
  // Returns whether the folder was taken.
  bool applyStorePath(const QString& folder);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void on_checkBoxDownloadCompleteNotify_clicked(bool checked);
  void on_checkBoxMagnetDownCompleteAutoOpen_clicked(bool checked);
  void on_checkBoxCheckLink_clicked(bool checked);
  void on_btnLogout_clicked();
  // The 1000 ms poll of the plug-in download.
  void onUpdateDownloadStatus();

 private:
  // A press on the plug-in label; true when the press is consumed.
  bool pressPluginLabel();
  void startPluginDownload();
  void stopPluginTimer();
  void setUpPlugin(const std::string& archivePath);
  void fillReportText();
  void fillPluginNotice();
  void message(const QString& text);

  Ui_QTSettingView* ui;
  DownloadService* service_;
  VideoPlayerService* player_;
  PlayPluginSettings plugin_;
  QString pluginFolder_;
  bool isPluginDownloading_ = false;
  QTimer* pluginStatusTimer_ = nullptr;
};

}  // namespace nimbrel
