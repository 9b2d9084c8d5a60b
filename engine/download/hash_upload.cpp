/*
 * Computes SHA-1 and MD5 digests of a whole file and of its leading bytes, then posts them as a
 * form on a thread per upload. HashUploader::upload starts the thread; run hashes the file, builds
 * the form and sends it with a blocking client. Job records, timeouts and the client pointers are
 * shared under one mutex, while the stopping flag is also read without it, between file reads.
 * Threads are joined by the next upload or by shutdown. Separately, reword_score sends an
 * encrypted body on the caller's thread and returns the reply.
 */
#include "engine/download/hash_upload.h"

#include <event2/http.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/common/aes_codec.h"
#include "engine/common/engine_log.h"
#include "engine/common/resource_query_body.h"
#include "engine/download/blocking_service_client.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

std::string upperHex(const unsigned char* bytes, unsigned int length) {
  // High four bits first: byte 0x3F gives "3" and then "F".
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

// One running digest; the head is taken from a copy so the whole-file digest goes on.
class Digest {
 public:
  // ok is sticky: once any step fails, update does nothing more and both snapshot and finish
  // return an empty string, so callers need to check only the final text.
  explicit Digest(const EVP_MD* kind) : context(EVP_MD_CTX_new()) {
    ok = context && EVP_DigestInit_ex(context, kind, nullptr) == 1;
  }
  ~Digest() { EVP_MD_CTX_free(context); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, size_t length) { ok = ok && EVP_DigestUpdate(context, data, length) == 1; }
  // The digest of what was fed so far, without ending this one.
  std::string snapshot() {
    // Finalizing ends a context, so it is done on a copy and the original can take further
    // updates.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    std::string text;
    if (copy && ok && EVP_MD_CTX_copy_ex(copy, context) == 1) text = finishInto(copy);
    EVP_MD_CTX_free(copy);
    return text;
  }
  // Ends the running digest, so it must be the last call on this object.
  std::string finish() { return ok ? finishInto(context) : std::string(); }

 private:
  static std::string finishInto(EVP_MD_CTX* source) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(source, value, &length) != 1) return "";
    return upperHex(value, length);
  }
  EVP_MD_CTX* context;
  bool ok = false;
};

std::string encodeUri(const std::string& text) {
  // The 0 keeps spaces as %20 instead of plus signs. The result is allocated with malloc, hence
  // the free below.
  char* encoded = evhttp_uriencode(text.data(), static_cast<ev_ssize_t>(text.size()), 0);
  if (!encoded) return "";
  std::string result(encoded);
  free(encoded);
  return result;
}

bool startsWithScheme(const std::string& url, const char* scheme) {
  size_t length = strlen(scheme);
  if (url.size() < length) return false;
  // Only the URL side is lowered, so scheme must be given in lower case. The cast keeps tolower
  // from receiving a negative char.
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

}  // namespace

int compute_file_identity(const std::string& path, uint64_t totalLength, const std::atomic<bool>* stop,
                          FileIdentity* identity) {
  int fd = ::open(to_local_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Digest sha1(EVP_sha1());
  Digest md5(EVP_md5());
  std::string headSha1, headMd5;
  std::vector<unsigned char> buffer(kHashChunkBytes);
  uint64_t done = 0;
  int result = 0;
  for (;;) {
    // Checked before each read, so a stop request waits for one chunk at most and not for the
    // whole file.
    if (stop && stop->load()) {
      result = -1;
      break;
    }
    // Reads end exactly at the head boundaries, so each head digest is a snapshot.
    size_t want = buffer.size();
    // With 100 bytes left to a boundary and a larger buffer, want becomes 100. A short read is
    // harmless: the remaining distance is worked out again on the next pass, so done cannot step
    // over a boundary.
    for (uint64_t boundary : {kHeadSha1Bytes, kHeadMd5Bytes})
      if (done < boundary && boundary - done < want) want = static_cast<size_t>(boundary - done);
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -1;
      break;
    }
    if (n == 0) break;
    sha1.update(buffer.data(), static_cast<size_t>(n));
    md5.update(buffer.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
    if (done == kHeadSha1Bytes && totalLength >= kHeadSha1Bytes) headSha1 = sha1.snapshot();
    if (done == kHeadMd5Bytes && totalLength >= kHeadMd5Bytes) headMd5 = md5.snapshot();
  }
  ::close(fd);
  if (result != 0) return -1;
  identity->sha1 = sha1.finish();
  identity->md5 = md5.finish();
  if (identity->sha1.empty() || identity->md5.empty()) return -1;
  // No snapshot was taken when the file or totalLength is shorter than the head, so the whole-file
  // digest stands in for it.
  identity->headSha1 = headSha1.empty() ? identity->sha1 : headSha1;
  identity->headMd5 = headMd5.empty() ? identity->md5 : headMd5;
  return 0;
}

std::string strip_url_userinfo(const std::string& url) {
  if (!startsWithScheme(url, "http://") && !startsWithScheme(url, "https://") && !startsWithScheme(url, "ftp://"))
    return url;
  size_t authority = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < authority || end == authority) return url;
  return url.substr(0, authority) + url.substr(at + 1);
}

std::string build_hash_upload_form(const HashUploadFields& fields, const FileIdentity& identity) {
  // Only the link and the name are escaped; the digests are plain hex and the rest are digits.
  return "cover=true&link=" + encodeUri(strip_url_userinfo(fields.url)) + "&fname=" + encodeUri(fields.name) +
         "&fsize=" + std::to_string(fields.totalLength) + "&sha1=" + identity.sha1 + "&qsha1=" + identity.headSha1 +
         "&md5=" + identity.md5 + "&qmd5=" + identity.headMd5 + "&checked=" + (fields.verified ? "1" : "0");
}

HashUploader& HashUploader::instance() {
  static HashUploader uploader;
  return uploader;
}

HashUploader::~HashUploader() { shutdown(); }

void HashUploader::setTimeouts(int connect, int readWrite, int deadline) {
  std::lock_guard<std::mutex> lock(mutex);
  connectSeconds = connect;
  readWriteSeconds = readWrite;
  deadlineSeconds = deadline;
}

uint64_t HashUploader::startedCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return started;
}

size_t HashUploader::jobCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return jobs.size();
}

size_t HashUploader::runningCount() {
  std::lock_guard<std::mutex> lock(mutex);
  size_t running = 0;
  // Finished jobs stay in the map until joined, so this can be lower than jobCount.
  for (auto& entry : jobs) running += entry.second->done ? 0 : 1;
  return running;
}

void HashUploader::releaseFinished() {
  std::vector<std::unique_ptr<Job>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->second->done) {
        finished.push_back(std::move(it->second));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A thread whose job is done only has its return left.
  for (auto& job : finished) job->thread.join();
}

void HashUploader::upload(HashUploadFields fields, std::string endpoint) {
  // Called before the mutex is taken, because it locks the mutex itself.
  releaseFinished();
  if (endpoint.empty() || stopping) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Tested again under the mutex: shutdown may have emptied the map since the first test, and a
  // job added after that would not be joined by it.
  if (stopping) return;
  auto job = std::make_unique<Job>();
  job->id = ++nextId;
  Job* running = job.get();
  try {
    // The new thread needs the mutex to set done, so the job is in the map before it can count as
    // finished.
    running->thread = std::thread(&HashUploader::run, this, running, std::move(fields), std::move(endpoint));
  } catch (const std::system_error& error) {
    engine_logf("hash upload: cannot start a thread: %s", error.what());
    return;
  }
  started += 1;
  jobs[running->id] = std::move(job);
}

void HashUploader::run(Job* job, HashUploadFields fields, std::string endpoint) {
  FileIdentity identity;
  if (compute_file_identity(fields.filePath, fields.totalLength, &stopping, &identity) == 0) {
    BlockingServiceClient client(endpoint, "hash upload");
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Timeouts are copied here, so a later setTimeouts does not affect this upload.
      client.setTimeouts(connectSeconds, readWriteSeconds, deadlineSeconds);
      job->client = &client;
      // Covers a shutdown that ran before the client was registered and so could not stop it.
      if (stopping) client.stop();
    }
    (void)client.post(kHashUploadPath, "application/x-www-form-urlencoded", build_hash_upload_form(fields, identity));
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared under the mutex before client is destroyed, so shutdown cannot call stop on a dead
    // object.
    job->client = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex);
  job->done = true;
}

void HashUploader::shutdown() {
  std::map<int, std::unique_ptr<Job>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (auto& entry : jobs)
      if (entry.second->client) entry.second->client->stop();
    // The jobs are moved out and joined without the mutex, since run needs it to finish. stopping
    // stays set, so later uploads are refused.
    ending.swap(jobs);
  }
  for (auto& entry : ending)
    if (entry.second->thread.joinable()) entry.second->thread.join();
}

std::string reword_score(const std::string& first, const std::string& second, const std::string& endpoint,
                         const std::string& key, const std::string& clientId) {
  // AES-128 takes a key of exactly 16 bytes.
  if (endpoint.empty() || key.size() != 16) return "";
  std::vector<uint8_t> plain = build_score_report_body(first, second, clientId);
  int cipherLength = 0;
  uint8_t* cipher = aes128_ecb_encrypt(plain.data(), static_cast<int>(plain.size()), &cipherLength,
                                       reinterpret_cast<const uint8_t*>(key.data()));
  if (!cipher) return "";
  std::string body(reinterpret_cast<const char*>(cipher), static_cast<size_t>(cipherLength));
  free(cipher);
  BlockingServiceClient client(endpoint, "score report");
  BlockingPostResult reply = client.post(kResourcePath, "application/octet-stream", body);
  // An empty result stands for any failure, and also for a 200 reply without a body.
  return reply.status == 200 ? reply.body : "";
}

}  // namespace nimbrel
