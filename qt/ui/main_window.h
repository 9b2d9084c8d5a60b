#pragma once

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <vector>

#include "qt/web/cloud_task.h"

class QListWidgetItem;
class QMessageBox;
class QMenu;
class QNetworkAccessManager;
class QTimer;
class Ui_MainWindow;

namespace nimbrel {

class DownloadModel;
class DownloadService;
class MyEvent;
class QTNetdiskDownloadSubDetailView;
class QTSettingView;
class CompletionSound;
class VideoPlayerService;

// The application's only top-level window: the user area and five categories on the
// left (downloading, completed, recycle bin, cloud download, settings), a tool bar and
// one task list on the right, redrawn from the download service every 1000 ms, and a
// tray icon whose menu shows the window again or quits. A selection in the list belongs
// to the tasks selected (their keys), whatever rows they move to. Closing the window
// hides it to the tray; where no system tray exists, closing quits as the tray's quit
// does. Interface thread only.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // service: the download service the lists show (not owned; must outlive the window).
  explicit MainWindow(DownloadService* service, QWidget* parent = nullptr);
  ~MainWindow() override;

  DownloadService* service() const { return service_; }
  // Icon of a category row: its base + "_selected.png" or ".png"; "" outside 0 to 4.
  static QString categoryIconPath(int row, bool selected);

  // Clipboard texts the clipboard watcher must not act on.
  void addHandledClipboardText(const QString& text);
  const QList<QString>& handledClipboardTexts() const { return handledClipboardTexts_; }
  // Clipboard detection: a text not looked at before in this run that starts with
  // "ftp://", "thunder://", "ed2k://" or "magnet" opens the add-link dialog with it; one
  // holding a share link of the share-domain setting opens the add-cloud dialog with
  // the link and its extraction code. Every text is looked at once per run. Does
  // nothing while the option checkDownloadLink is off.
  void detectLinkInText(const QString& text);

  // The update prompt for an update object of the update check: a link at the bottom
  // right and a question whether to go to the download address. Shown only when the
  // object holds both "updateInfo" and "downloadurl" and the address is an http or
  // https URL; the texts are shown as plain text, never as markup.
  void showUpdatePrompt(const QJsonObject& update);

  int currentCategory() const { return currentCategory_; }
  bool isShown() const { return isShown_; }
  Ui_MainWindow* form() const { return ui; }
  QSystemTrayIcon* tray() const { return trayIcon; }
  QMenu* menuOfTray() const { return trayMenu; }
  QTSettingView* settingsPage() const { return settingView; }
  CompletionSound* completionSound() const { return completionSound_; }
  // The player the window plays videos with (the process's VideoPlayerService unless
  // a test gives another; not owned).
  void setVideoPlayerForTesting(VideoPlayerService* player);
  QTimer* listTimer() const { return listTimer_; }
  // Whether closing goes to the tray: the tray icon is shown and a system tray exists.
  // Tests may decide it (-1 asks the system again).
  bool closesToTray() const;
  void setTrayAvailableForTesting(int available) { trayAvailableOverride_ = available; }

  // Redraws the user area (avatar and name) from the user record; downloads the
  // avatar when no local copy is stored.
  void refreshUserArea();
  // A circular copy of source, 2 * radius pixels square; null for a null source.
  static QPixmap makeRoundedPixmap(const QPixmap& source, int radius);

  // Covers the window with the sub-task view of a torrent task of the service; a
  // pointer that is no longer one of the service's records opens nothing. The view
  // closes itself.
  void showTorrentSubTaskView(DownloadModel* task);

  // The cloud page (category 3). Asks the cloud host for the signed-in user's cloud
  // tasks; the reply redraws the page while it is current.
  void requestCloudTasks();
  // Redraws the cloud rows from tasks, reusing rows by position; only on the cloud page.
  void rebuildCloudTaskList(const QList<CloudTask>& tasks);
  // The hashes of the selected cloud rows, in row order.
  QStringList selectedCloudHashes() const;
  // Deletes the cloud tasks of hashes in one request; nothing for none.
  void deleteCloudTasks(const QStringList& hashes);
  // Set by a bulk-delete reply: the next list tick reloads the cloud list.
  bool isCloudRefreshPending() const { return cloudRefreshPending; }
  // The open cloud task detail panel, or null.
  QTNetdiskDownloadSubDetailView* cloudDetailView() const;

 public slots:
  void handleMessage(const QString& message);
  // Redraws the current local list at once.
  void slot_updateListView();
  void forceQuit();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private slots:
  void on_btnAddDownLink_clicked();
  void on_btnOpenTorrent_clicked();
  void on_btnStartAll_clicked();
  void on_btnStopAll_clicked();
  void on_listWidgetLeft_currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
  void on_listWidget_itemSelectionChanged();
  void on_btnDeleteAll_clicked();
  void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
  void showWindow();
  // The avatar download.
  void requestFinished(QNetworkReply* reply);
  // The clipboard's text changed.
  void processClipboardChange();
  // Replies of the cloud list and the bulk delete.
  void slot_networkRequestFinish2(const QString& url, const int code, const QByteArray& data);
  // The reply of a cloud task's delete ("/pcs/delete") whose row went while it was
  // asked about: tells the outcome and reloads the cloud list.
  void slot_cloudDeleteFinished(const QString& url, const int code, const QByteArray& data);

 private:
  static void onDownloadFinished(void* owner, DownloadModel* record);
  static void onUserInfoChanged(void* window);
  static void onUpdateInfo(void* window, const QJsonObject* update, const QJsonObject* config);
  // Whether task still is one of the service's records (a posted event's record may
  // have been deleted for good since).
  bool isKnownTask(const DownloadModel* task) const;
  void playVideo(DownloadModel* task);
  void onTaskFinished(DownloadModel* task);
  void initUserArea();
  void releaseUserArea();
  // The sign-in dialog, modal, for a signed-out user.
  void openLoginDialog();
  void showAvatar(const QPixmap& picture);
  void updateToolButtons();
  void removeAllRows();
  // Frees the rows from row first on, with their widgets.
  void removeRowsFrom(int first);
  // The key of the task a row shows: a local task's url, "cloud:" and a cloud task's
  // hash; empty for a row without a task.
  QString rowKey(int row) const;
  // Takes the selection (and the current row) as the keys of the rows' tasks.
  void rememberSelection();
  // After the rows were bound anew: selects the rows of the remembered keys; keys
  // whose tasks left the list are forgotten.
  void restoreSelection();
  // Grows (with makeRow's widgets) or shrinks the task list to n rows, keeping the
  // first rows; leaves the list's updates off when the count changed. Called while
  // rebindingRows_ is set (rows removed change the selection).
  void matchRowCount(int n, const std::function<QWidget*()>& makeRow);
  // The tasks of the selected rows, in row order.
  std::vector<DownloadModel*> selectedTasks();
  bool confirm(const QString& title, const QString& text);
  // Carries out the cloud requests of a posted MyEvent; false for other subtypes.
  bool handleCloudEvent(MyEvent* event);
  // Loads the cloud list when a bulk-delete reply asked for it; each list tick.
  void runPendingCloudRefresh();
  // A message naming the damaged databases the service kept aside at start-up and
  // the records it could still read from them; once. It stays until the user closes
  // it, beside whatever else is open.
  void tellOfDamagedDatabases();
  // Each list tick: once the task list has failed to be saved
  // TaskListWriter::kFailedTriesBeforeTelling times in a row, a message saying why and
  // how many changes wait in memory, kept up to date; once they are saved, it says so.
  // The user closes it.
  void tellOfUnsavedTaskList();

  bool isShown_ = false;
  Ui_MainWindow* ui;
  QSystemTrayIcon* trayIcon;
  QTSettingView* settingView;
  QMenu* trayMenu;
  int currentCategory_ = -1;
  std::vector<DownloadModel*> taskList;
  QSet<QString> selectedKeys_;
  QString currentKey_;
  bool rebindingRows_ = false;  // rows are being bound anew: selection changes are not the user's
  QList<QString> handledClipboardTexts_;

  DownloadService* service_;
  QTimer* listTimer_;
  bool quitting_ = false;
  int trayAvailableOverride_ = -1;
  QNetworkAccessManager* avatarNetwork_ = nullptr;
  QPointer<QNetworkReply> avatarReply_;
  QByteArray avatarBody_;  // what avatarReply_ brought so far
  bool cloudRefreshPending = false;
  QPointer<QTNetdiskDownloadSubDetailView> cloudDetailView_;
  QPointer<QMessageBox> unsavedTaskListMessage_;
  CompletionSound* completionSound_;
  VideoPlayerService* player_;
};

}  // namespace nimbrel
