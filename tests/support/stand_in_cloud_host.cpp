/*
 * Plays a cloud download host in memory: share links become tasks, and tasks own copies of files
 * whose bytes can be fetched. answer() picks a route by path and turns the task list into JSON
 * through taskJson and fileJson, while the scripting methods change that same list between
 * requests. The public methods that touch state take the mutex once, and the private helpers
 * expect it to be held already. A file's status drives both the progress shown in the lists and
 * whether its bytes are served.
 */
#include "tests/support/stand_in_cloud_host.h"

#include <cjson/cJSON.h>

#include <algorithm>

namespace nimbrel::test {
namespace {

// Shared by fileJson, which builds down_url from it, and answer(), which recognises the path by
// it, so the two cannot drift apart.
const char* const kFilePrefix = "/cloudfile/";

// Takes ownership of item and deletes it, so the caller must not touch the tree afterwards. A
// failed print gives an empty string.
std::string printed(cJSON* item) {
  char* text = cJSON_PrintUnformatted(item);
  std::string result = text != nullptr ? text : "";
  cJSON_free(text);
  cJSON_Delete(item);
  return result;
}

// body is pasted in unescaped and must already be JSON: envelope(1, "{}") gives
// {"code":1,"body":{}}.
std::string envelope(int code, const std::string& body) {
  return R"({"code":)" + std::to_string(code) + R"(,"body":)" + body + "}";
}

// A missing parameter and an empty one look the same to callers; /pcs/delete relies on this for
// id.
std::string param(const std::map<std::string, std::string>& params, const char* name) {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

// The strings of a JSON array text; false when it is not an array of strings.
bool stringArray(const std::string& text, std::vector<std::string>* out) {
  // Malformed text parses to null, which is not an array, has nothing to loop over and may be
  // passed to cJSON_Delete, so it simply yields false.
  cJSON* array = cJSON_Parse(text.c_str());
  bool ok = cJSON_IsArray(array);
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, array) {
    // A non-string item does not end the loop, so out may hold some strings even when the result
    // is false; use it only after true.
    if (!cJSON_IsString(item)) ok = false;
    else out->push_back(item->valuestring);
  }
  cJSON_Delete(array);
  return ok;
}

// Progress is derived from the status: ready counts in full, fetching counts as half rounded down
// (5 bytes give 2), and other states count as 0.
uint64_t fetchedBytes(const StandInCloudHost::File& file) {
  if (file.status == 200) return file.content.size();
  if (file.status == 1) return file.content.size() / 2;
  return 0;
}

}  // namespace

void StandInCloudHost::setUser(int uid, const std::string& token) {
  std::lock_guard<std::mutex> guard(mutex);
  userUid = uid;
  userToken = token;
}

// Adding the same link again replaces its entry. Tasks made from it earlier keep their own copies
// of the files.
void StandInCloudHost::addShareLink(const std::string& link, const std::string& pwd, const std::vector<File>& files,
                                    bool folder, bool instant) {
  std::lock_guard<std::mutex> guard(mutex);
  shareLinks[link] = ShareLink{pwd, files, folder, instant};
}

// Call with the mutex held. The counter only goes up (h1c0ffee, h2c0ffee), so the hash of a
// removed task is not handed out again.
std::string StandInCloudHost::newHash() { return "h" + std::to_string(nextHash++) + "c0ffee"; }

std::string StandInCloudHost::addTask(const std::string& name, const std::vector<File>& files, bool isdir) {
  std::lock_guard<std::mutex> guard(mutex);
  Task task;
  task.hash = newHash();
  task.name = name;
  task.isdir = isdir;
  int id = 1;
  // Ids start at 1 in each task and are stored beside the file, so they stay the same when a
  // neighbour is deleted.
  for (const File& file : files) task.files.emplace_back(id++, file);
  taskList.push_back(task);
  return task.hash;
}

bool StandInCloudHost::removeTask(const std::string& hash) {
  std::lock_guard<std::mutex> guard(mutex);
  Task* task = findTask(hash);
  if (task == nullptr) return false;
  // findTask returned a pointer into the vector, so subtracting data() gives the index to erase.
  // This holds because the lock has been kept since the lookup.
  taskList.erase(taskList.begin() + (task - taskList.data()));
  return true;
}

bool StandInCloudHost::setTaskFiles(const std::string& hash, const std::vector<File>& files) {
  std::lock_guard<std::mutex> guard(mutex);
  Task* task = findTask(hash);
  if (task == nullptr) return false;
  task->files.clear();
  int id = 1;
  for (const File& file : files) task->files.emplace_back(id++, file);
  return true;
}

// The next listing and the next download see the change at once, since both read the status afresh
// for each request.
bool StandInCloudHost::setFileStatus(const std::string& hash, int id, int status) {
  std::lock_guard<std::mutex> guard(mutex);
  Task* task = findTask(hash);
  if (task == nullptr) return false;
  for (auto& [fileId, file] : task->files) {
    if (fileId != id) continue;
    file.status = status;
    return true;
  }
  return false;
}

std::vector<StandInCloudHost::Task> StandInCloudHost::tasks() const {
  std::lock_guard<std::mutex> guard(mutex);
  return taskList;
}

std::map<std::string, std::string> StandInCloudHost::downloadHeaders() {
  return {{"Cookie", "cloud-session=5e55i0n-c10ud"}, {"X-Cloud-Sign", "s1gn-7f3a"}};
}

// Does not lock, because its callers already hold the non-recursive mutex. The pointer is valid
// only until taskList gains or loses an element.
StandInCloudHost::Task* StandInCloudHost::findTask(const std::string& hash) {
  for (Task& task : taskList) {
    if (task.hash == hash) return &task;
  }
  return nullptr;
}

std::string StandInCloudHost::fileJson(const Task& task, int id, const File& file, const std::string& baseUrl) const {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddNumberToObject(object, "id", id);
  cJSON_AddNumberToObject(object, "status", file.status);
  cJSON_AddStringToObject(object, "fname", file.name.c_str());
  cJSON_AddNumberToObject(object, "downloadSpeed", file.status == 1 ? 102400 : 0);
  // cJSON keeps numbers as doubles, hence the casts; sizes stay exact up to 2^53.
  cJSON_AddNumberToObject(object, "downloadLength", static_cast<double>(fetchedBytes(file)));
  cJSON_AddNumberToObject(object, "fsize", static_cast<double>(file.content.size()));
  // Unfinished files carry their address too: the client must not fetch them early.
  const std::string url = baseUrl + kFilePrefix + task.hash + "/" + std::to_string(id);
  cJSON_AddStringToObject(object, "down_url", url.c_str());
  cJSON_AddNumberToObject(object, "dltime", file.dltime);
  cJSON* headers = cJSON_AddObjectToObject(object, "headers");
  for (const auto& [name, value] : downloadHeaders()) cJSON_AddStringToObject(headers, name.c_str(), value.c_str());
  return printed(object);
}

// Sums the sizes over all files, then adds the first file as a nested object. With a ready file of
// 10 bytes and a fetching one of 6, totalSize is 16, downSize is 10 + 3 = 13, and downSpeed is
// non-zero as 13 < 16.
std::string StandInCloudHost::taskJson(const Task& task, const std::string& baseUrl) const {
  uint64_t total = 0;
  uint64_t fetched = 0;
  for (const auto& [id, file] : task.files) {
    total += file.content.size();
    fetched += fetchedBytes(file);
  }
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "name", task.name.c_str());
  cJSON_AddStringToObject(object, "link", task.link.c_str());
  cJSON_AddStringToObject(object, "pwd", task.pwd.c_str());
  cJSON_AddStringToObject(object, "hash", task.hash.c_str());
  cJSON_AddBoolToObject(object, "isdir", task.isdir);
  cJSON_AddNumberToObject(object, "count", static_cast<double>(task.files.size()));
  cJSON_AddNumberToObject(object, "dltime", task.files.empty() ? 0 : task.files.front().second.dltime);
  cJSON_AddNumberToObject(object, "totalSize", static_cast<double>(total));
  cJSON_AddNumberToObject(object, "downSize", static_cast<double>(fetched));
  cJSON_AddNumberToObject(object, "downSpeed", fetched < total ? 102400 : 0);
  std::string text = printed(object);
  if (!task.files.empty()) {
    // Drops the closing brace so that the already printed file object can be appended as one more
    // member, then closes the object again.
    text.pop_back();
    text += R"(,"file":)" + fileJson(task, task.files.front().first, task.files.front().second, baseUrl) + "}";
  }
  return text;
}

// Holds the lock for the whole request, so each reply shows one consistent state. True means the
// path was handled, even when the answer is a refusal; false leaves the path to the caller.
bool StandInCloudHost::answer(const std::string& baseUrl, const std::string& path,
                              const std::map<std::string, std::string>& params,
                              const std::map<std::string, std::string>& headers, Answer* out) {
  std::lock_guard<std::mutex> guard(mutex);
  // The uid is compared as text, so "07" does not match user 7.
  const bool userKnown = userUid == 0 || param(params, "uid") == std::to_string(userUid);
  if (path == "/pcs/parseShareLink") {
    auto found = shareLinks.find(param(params, "link"));
    if (!userKnown || found == shareLinks.end() || found->second.pwd != param(params, "pwd")) {
      // The refusal lives in the envelope's code; the HTTP status stays at its default of 200.
      out->body = envelope(1, R"({"message":"share link not found"})");
      return true;
    }
    const ShareLink& share = found->second;
    if (share.folder) {
      cJSON* body = cJSON_CreateObject();
      // A folder creates no task yet: the client gets the file list and has to come back through
      // /pcs/selectFiles with the fs_id values it wants.
      cJSON_AddNumberToObject(body, "code", -98);
      cJSON_AddStringToObject(body, "link", found->first.c_str());
      cJSON* files = cJSON_AddArrayToObject(body, "files");
      for (const File& file : share.files) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "fs_id", file.fsId.c_str());
        cJSON_AddStringToObject(entry, "server_filename", file.name.c_str());
        cJSON_AddNumberToObject(entry, "size", static_cast<double>(file.content.size()));
        cJSON_AddItemToArray(files, entry);
      }
      out->body = envelope(0, printed(body));
      return true;
    }
    // A share that is not a folder uses just its first file; with no files it becomes a nameless,
    // empty task.
    Task task{newHash(), share.files.empty() ? "" : share.files.front().name, found->first, share.pwd, false, {}};
    if (!share.files.empty()) task.files.emplace_back(1, share.files.front());
    taskList.push_back(task);
    // instant changes the reply code alone. Whether the file can be downloaded still depends on
    // its own status.
    out->body = envelope(0, share.instant ? R"({"code":200})" : R"({"code":0})");
    return true;
  }
  if (path == "/pcs/selectFiles") {
    std::vector<std::string> chosen;
    auto found = shareLinks.find(param(params, "link"));
    if (!userKnown || found == shareLinks.end() || !stringArray(param(params, "files"), &chosen) || chosen.empty()) {
      out->body = envelope(1, "{}");
      return true;
    }
    // The task is named after the last segment of the link: "a/b" gives "b". Without a slash,
    // rfind returns npos, and npos + 1 wraps to 0, so the whole link is the name.
    Task task{newHash(), found->first.substr(found->first.rfind('/') + 1), found->first, found->second.pwd, true, {}};
    int id = 1;
    // Ids follow the order of the share, not of the request: choosing [f3, f1] from f1, f2, f3
    // gives f1 id 1 and f3 id 2. Unknown or repeated choices add nothing.
    for (const File& file : found->second.files) {
      if (std::find(chosen.begin(), chosen.end(), file.fsId) != chosen.end()) task.files.emplace_back(id++, file);
    }
    if (task.files.empty()) {
      out->body = envelope(1, "{}");
      return true;
    }
    taskList.push_back(task);
    out->body = envelope(0, "{}");
    return true;
  }
  if (path == "/pcs/tasks") {
    if (!userKnown || (userUid != 0 && param(params, "token") != userToken)) {
      out->body = envelope(401, "[]");
      return true;
    }
    std::string body = "[";
    // The opening bracket makes the size 1, so a comma is written only from the second entry on.
    for (const Task& task : taskList) body += (body.size() > 1 ? "," : "") + taskJson(task, baseUrl);
    out->body = envelope(0, body + "]");
    return true;
  }
  if (path == "/pcs/subtasks") {
    const Task* task = userKnown ? findTask(param(params, "hash")) : nullptr;
    if (task == nullptr) {
      out->body = envelope(1, "[]");
      return true;
    }
    std::string body = "[";
    for (const auto& [id, file] : task->files) body += (body.size() > 1 ? "," : "") + fileJson(*task, id, file, baseUrl);
    out->body = envelope(0, body + "]");
    return true;
  }
  if (path == "/pcs/delete") {
    // The taskid parameter carries a task's hash, the same value the listings report as "hash".
    Task* task = userKnown ? findTask(param(params, "taskid")) : nullptr;
    const std::string id = param(params, "id");
    bool removed = false;
    if (task != nullptr && id.empty()) {
      taskList.erase(taskList.begin() + (task - taskList.data()));
      removed = true;
    } else if (task != nullptr) {
      // Removing a file leaves the other ids as they were, and a task that loses its last file
      // stays in the list.
      auto& files = task->files;
      auto file = std::find_if(files.begin(), files.end(), [&](const auto& entry) { return std::to_string(entry.first) == id; });
      removed = file != files.end();
      if (removed) files.erase(file);
    }
    out->body = envelope(removed ? 0 : 1, "{}");
    return true;
  }
  if (path == "/pcs/deletes") {
    std::vector<std::string> hashes;
    if (!userKnown || !stringArray(param(params, "taskids"), &hashes)) {
      out->body = envelope(1, "{}");
      return true;
    }
    // Hashes that match no task are ignored, so the reply is a success even if nothing was
    // removed.
    taskList.erase(std::remove_if(taskList.begin(), taskList.end(),
                                  [&](const Task& task) {
                                    return std::find(hashes.begin(), hashes.end(), task.hash) != hashes.end();
                                  }),
                   taskList.end());
    out->body = envelope(0, "{}");
    return true;
  }
  if (path.rfind(kFilePrefix, 0) == 0) {
    // "/cloudfile/h1c0ffee/2" leaves "h1c0ffee/2", which splits at the slash into the hash and the
    // file id.
    const std::string rest = path.substr(std::char_traits<char>::length(kFilePrefix));
    const size_t slash = rest.find('/');
    const Task* task = slash == std::string::npos ? nullptr : findTask(rest.substr(0, slash));
    const File* file = nullptr;
    if (task != nullptr) {
      for (const auto& [id, entry] : task->files) {
        if (std::to_string(id) == rest.substr(slash + 1)) file = &entry;
      }
    }
    // Checked before the headers, so an unfinished file gives 404 whatever the request carries.
    // This route answers with real HTTP statuses instead of an envelope.
    if (file == nullptr || file->status != 200) {
      *out = Answer{404, "no such file", "text/plain"};
      return true;
    }
    for (const auto& [name, value] : downloadHeaders()) {
      std::string lower = name;
      // The caller passes header names in lower case, so the mixed-case names handed out must be
      // lowered before the lookup. tolower needs the unsigned char cast for negative chars.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto sent = headers.find(lower);
      if (sent == headers.end() || sent->second != value) {
        *out = Answer{403, "forbidden", "text/plain"};
        return true;
      }
    }
    *out = Answer{200, file->content, "application/octet-stream"};
    return true;
  }
  return false;
}

}  // namespace nimbrel::test
