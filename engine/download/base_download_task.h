#pragma once
// The liveness marker and the base of every download task.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/download/task_types.h"

namespace nimbrel {

class DownloadLocalServer;

// Carried by every engine object that libevent callbacks reach. A callback checks
// isAlive() before it touches the object. This is a consistency check: what keeps
// callbacks away from dead objects is that every object deletes its own events and
// that connections are reached through registered handle cells.
class BaseObject {
 public:
  static constexpr uint64_t kAliveMagic = (uint64_t{0x01234567} << 32) | 0x89ABCDE0u;

  BaseObject() : aliveMagic(kAliveMagic) {}
  virtual ~BaseObject() { aliveMagic = 0; }
  BaseObject(const BaseObject&) = delete;
  BaseObject& operator=(const BaseObject&) = delete;

  bool isAlive() const {
    return static_cast<uint32_t>(aliveMagic) == 0x89ABCDE0u &&
           static_cast<uint32_t>(aliveMagic >> 32) == 0x01234567u;
  }
  // For callbacks that only hold an untyped pointer.
  static bool isAlive(const BaseObject* object) { return object && object->isAlive(); }

 protected:
  uint64_t aliveMagic;
};

// Identity and state of one task, and the operations through which the engine
// manager and the local HTTP server drive every kind of task. Everything runs on
// the engine loop thread except getStatus, which the manager also calls on the
// download service's thread under its task mutex; members that getStatus reports
// are therefore written under that mutex (see EngineManager::taskMutex).
class BaseDownloadTask {
 public:
  BaseDownloadTask(int id, std::string name, std::string savePath, int type, std::string token);
  virtual ~BaseDownloadTask();
  BaseDownloadTask(const BaseDownloadTask&) = delete;
  BaseDownloadTask& operator=(const BaseDownloadTask&) = delete;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void pause() = 0;
  // Fills status; 0 on success, -1 on failure.
  virtual int getStatus(TaskStatus* status) = 0;
  virtual DownloadRanges getDownloadedRanges() = 0;
  // Bytes; 0 while unknown.
  virtual uint64_t getTotalLength() = 0;
  virtual int getErrorCode() = 0;

  int getId() const { return id; }
  int getType() const { return type; }
  const std::string& getName() const { return name; }
  const std::string& getSavePath() const { return savePath; }
  TaskInfo* getTaskInfo() const { return taskInfo.get(); }
  // Takes ownership of the command record the task was created from.
  void setTaskInfo(std::unique_ptr<TaskInfo> record) { taskInfo = std::move(record); }

 protected:
  int id;
  std::string name;
  std::string savePath;
  bool stopped = false;
  int type;
  int speed = 0;
  std::string token;
  std::unique_ptr<TaskInfo> taskInfo;
  int state = TASK_STATE_NEW;
  bool checkStarted = false;
};

}  // namespace nimbrel
