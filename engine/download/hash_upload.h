#pragma once
// The report of a finished download's identity to the product resource service:
// link, name, size, whole-file SHA-1 and MD5, the hashes of the file's head, and
// whether the piece re-check ran. Each report runs on a thread of its own (hashing
// a large file never holds up the engine loop); the task never waits for it and
// never learns its outcome. Also the score report, a blocking query.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/download/blocking_service_client.h"

namespace nimbrel {

constexpr const char* kHashUploadPath = "/hash/upload";
constexpr uint64_t kHeadSha1Bytes = 131072;  // qsha1 covers this many bytes of the head
constexpr uint64_t kHeadMd5Bytes = 262144;   // qmd5 covers this many bytes of the head
constexpr size_t kHashChunkBytes = 1u << 20;  // bytes read at a time while hashing

// Hex digests (upper case) of one file.
struct FileIdentity {
  std::string sha1;      // whole file, 40 digits
  std::string md5;       // whole file, 32 digits
  std::string headSha1;  // first kHeadSha1Bytes when totalLength reaches them, else sha1
  std::string headMd5;   // first kHeadMd5Bytes when totalLength reaches them, else md5
};

// Hashes the file at path (UTF-8) in one pass of kHashChunkBytes reads.
// totalLength (bytes) decides whether the head hashes differ from the whole-file
// ones. Returns 0; -1 when the file cannot be opened or read, or when *stop (if
// given) is raised meanwhile.
[[nodiscard]] int compute_file_identity(const std::string& path, uint64_t totalLength, const std::atomic<bool>* stop,
                                        FileIdentity* identity);

// url without the "user[:password]@" part of an http, https or ftp link; other
// links unchanged.
std::string strip_url_userinfo(const std::string& url);

// What one report says.
struct HashUploadFields {
  std::string filePath;      // the finished file (UTF-8)
  std::string url;           // the task's link
  std::string name;          // the task's file name
  uint64_t totalLength = 0;  // bytes
  bool verified = false;     // the piece re-check ran to its end
};

// "cover=true&link=…&fname=…&fsize=…&sha1=…&qsha1=…&md5=…&qmd5=…&checked=0|1" with
// link (its userinfo stripped) and fname percent-encoded (every byte but letters,
// digits and "-._~").
std::string build_hash_upload_form(const HashUploadFields& fields, const FileIdentity& identity);

// The process's upload jobs.
class HashUploader {
 public:
  static HashUploader& instance();

  // Starts one report to endpoint ("host[:port]") on a new thread and returns at
  // once; first joins the threads of reports that have ended. Nothing is started
  // when endpoint is empty or after shutdown. A file that cannot be hashed sends
  // nothing; the reply and any failure are ignored.
  void upload(HashUploadFields fields, std::string endpoint);
  // Ends every report: hashing stops at its next read, a POST in flight is cut,
  // and every report thread is joined. Later uploads are refused. Any thread but
  // a report thread.
  void shutdown();
  // Reports started since the process began.
  uint64_t startedCount();
  // Reports whose threads have not been joined yet.
  size_t jobCount();
  // Reports still hashing or posting.
  size_t runningCount();
  // Seconds a report waits to connect, for each read or write, and for its whole
  // exchange with the service (tests shrink them).
  void setTimeouts(int connectSeconds, int readWriteSeconds,
                   int deadlineSeconds = BlockingServiceClient::kDefaultDeadlineSeconds);

  HashUploader() = default;
  ~HashUploader();  // shutdown()
  HashUploader(const HashUploader&) = delete;
  HashUploader& operator=(const HashUploader&) = delete;

 private:
  struct Job {
    int id = 0;
    std::thread thread;
    bool done = false;
    BlockingServiceClient* client = nullptr;  // while the POST runs
  };
  void run(Job* job, HashUploadFields fields, std::string endpoint);
  void releaseFinished();

  std::mutex mutex;  // guards jobs, nextId, started, the jobs' done and client
  std::map<int, std::unique_ptr<Job>> jobs;
  int nextId = 0;
  uint64_t started = 0;
  int connectSeconds = BlockingServiceClient::kDefaultConnectSeconds;
  int readWriteSeconds = BlockingServiceClient::kDefaultReadWriteSeconds;
  int deadlineSeconds = BlockingServiceClient::kDefaultDeadlineSeconds;
  std::atomic<bool> stopping{false};
};

// The score report: the score body (first, second) encrypted under key and
// POSTed as "application/octet-stream" to "/resource" on endpoint. Blocks its
// caller. Returns the reply body when the status is 200, else an empty string
// (also when endpoint or key is not set).
std::string reword_score(const std::string& first, const std::string& second, const std::string& endpoint,
                         const std::string& key, const std::string& clientId);

}  // namespace nimbrel
