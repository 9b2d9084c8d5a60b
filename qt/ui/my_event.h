#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QJsonObject>

#include "qt/web/cloud_task.h"

namespace nimbrel {

class DownloadModel;  // the download service's record of one download

// What a posted MyEvent asks the main window to do.
enum MyEventType {
  ShowSubTaskDetail = 1,    // task: open the torrent sub-task view
  PlayVideo = 2,            // task: play the video
  DownloadFinished = 3,     // task: a download completed
  ShowCloudTaskDetail = 4,  // cloudTask: open the cloud task detail
  AddCloudDownload = 5,     // open the add-cloud dialog
  RefreshCloudTasks = 6,    // reload the cloud task list
  SelectCloudFiles = 7,     // json: choose files of a share link (8 is handled like 7)
};

// A request to the main window, posted (never sent) so that rows, dialogs and other
// threads reach it only through its event queue. Qt deletes the event after delivery;
// the task record is not owned and must outlive the delivery.
class MyEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 1);  // 1001

  explicit MyEvent(int subType = 0) : QEvent(kType), subType(subType) {}

  DownloadModel* task = nullptr;
  CloudTask cloudTask;
  QJsonObject json;
  int subType = 0;
};

// Posts a new event of subType carrying task to receiver, normal priority.
inline void postMyEvent(QObject* receiver, int subType, DownloadModel* task = nullptr) {
  auto* event = new MyEvent(subType);
  event->task = task;
  QCoreApplication::postEvent(receiver, event, Qt::NormalEventPriority);
}

}  // namespace nimbrel
