#pragma once
// The cloud host of the stand-in web service: share links it can parse, the cloud
// tasks they become, and the tasks' files, served only to requests that carry the
// request headers the host hands out with each file. Routes (all GET, envelope
// {"code", "body"}):
//   /pcs/parseShareLink?from=pc&uid&link&pwd   body.code -98 (choose files of a
//                                             folder), 200 (done at once) or 0
//   /pcs/selectFiles?uid&link&files=[fs_id..] a folder task of the chosen files
//   /pcs/tasks?from=pc&uid&token              the user's tasks
//   /pcs/subtasks?from=pc&uid&hash            the files of a task
//   /pcs/delete?from=pc&uid&taskid&id         a task (id empty) or one of its files
//   /pcs/deletes?from=pc&uid&taskids=[hash..] several tasks
//   /cloudfile/<hash>/<id>                    a file's bytes (Range requests too)
// Thread-safe: tests script it while the server answers.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel::test {

class StandInCloudHost {
 public:
  // One file of a share link, and of the cloud tasks made from it.
  struct File {
    std::string fsId;     // its id in the netdisk
    std::string name;
    std::string content;  // the bytes served once the cloud has fetched the file
    int status = 200;     // cloud state: 0 queued, 1 fetching, 200 ready, other failed
    int32_t dltime = 7 * 24 * 3600 * 1000;  // milliseconds until the cloud copy expires
  };
  struct Task {
    std::string hash;
    std::string name;
    std::string link;
    std::string pwd;
    bool isdir = false;
    std::vector<std::pair<int, File>> files;  // id -> file
  };
  // An answer of a route: status and body.
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  // The user whose tasks these are: list requests with another uid or token get
  // {"code":401}. Unset (uid 0): any caller.
  void setUser(int uid, const std::string& token);
  // A share link the host accepts with pwd: a folder (the user picks files) when
  // folder is set, else one file that becomes a task at once; instant: the cloud
  // holds the content already (body.code 200).
  void addShareLink(const std::string& link, const std::string& pwd, const std::vector<File>& files, bool folder,
                    bool instant = false);
  // A task as if added earlier; returns its hash.
  std::string addTask(const std::string& name, const std::vector<File>& files, bool isdir);
  // Forgets a task; false when there is none.
  bool removeTask(const std::string& hash);
  // Replaces the files of a task (ids from 1); false when there is no such task.
  bool setTaskFiles(const std::string& hash, const std::vector<File>& files);
  // Changes the cloud state of file id of a task; false when there is none.
  bool setFileStatus(const std::string& hash, int id, int status);

  std::vector<Task> tasks() const;
  // The request headers handed out with every file; a file is served only to
  // requests carrying all of them.
  static std::map<std::string, std::string> downloadHeaders();

  // Answers path (decoded) with params for a host at baseUrl; false for paths that
  // are not the cloud host's. headers: the request's, names in lower case.
  bool answer(const std::string& baseUrl, const std::string& path, const std::map<std::string, std::string>& params,
              const std::map<std::string, std::string>& headers, Answer* out);

 private:
  std::string taskJson(const Task& task, const std::string& baseUrl) const;
  std::string fileJson(const Task& task, int id, const File& file, const std::string& baseUrl) const;
  Task* findTask(const std::string& hash);
  std::string newHash();

  mutable std::mutex mutex;
  int userUid = 0;
  std::string userToken;
  struct ShareLink {
    std::string pwd;
    std::vector<File> files;
    bool folder = false;
    bool instant = false;
  };
  std::map<std::string, ShareLink> shareLinks;
  std::vector<Task> taskList;
  int nextHash = 1;
};

}  // namespace nimbrel::test
