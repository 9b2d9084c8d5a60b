#pragma once
// A stand-in for the product resource service, on 127.0.0.1, for tests.
//
// It listens on a few free ports (one per endpoint a test configures), decrypts
// every POST body to "/resource" under the key the test chose, decodes it
// independently of the engine's codec (a resource query, a magnet request or a
// score report, told apart by the kind byte), records it, and answers from a
// script: a reply record (encrypted here), raw bytes, a magnet reply, an empty
// 200, another status, or no answer at all. Form posts to "/hash/upload" are
// recorded apart and answered 200. Runs its own event loop on its own thread;
// every public method is thread-safe.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::test {

// One query as the stand-in decoded it.
struct SeenQuery {
  std::string host;     // the Host header
  std::string uri;      // path and query string
  int listenPort = 0;   // the port that received it
  bool decrypted = false;
  bool wellFormed = false;  // every field present and nothing left over
  uint8_t marker = 0;
  std::string version, zero, token, empty, clientId;
  std::string address;  // four bytes as sent
  uint8_t taskType = 0;  // the kind byte: 1 to 3 a resource query, 4 magnet, 5 score report
  std::string name;
  uint64_t totalLength = 0;
  std::string url;
  std::string hash;     // raw hash bytes (a magnet request's info-hash too)
  uint32_t fileIndex = 0;
  std::string second;   // a score report's second text
};

// One form post to "/hash/upload".
struct SeenUpload {
  std::string host;         // the Host header
  std::string contentType;  // the Content-Type header
  std::string body;         // as sent
  std::map<std::string, std::string> fields;  // the form, percent-decoded
};

// One scripted answer.
struct StubAnswer {
  enum Kind { Record, Raw, Status, Silence } kind = Record;
  std::string bytes;  // Record: plaintext to encrypt; Raw: body sent as is (may be empty)
  int status = 200;

  static StubAnswer record(std::string plain) { return {Record, std::move(plain), 200}; }
  static StubAnswer raw(std::string body) { return {Raw, std::move(body), 200}; }
  static StubAnswer empty() { return {Raw, "", 200}; }
  static StubAnswer withStatus(int code) { return {Status, "", code}; }
  // The request is read and never answered (the client's time-out ends it).
  static StubAnswer silence() { return {Silence, "", 0}; }
  // 'B' followed by torrent encrypted under magnetKey.
  static StubAnswer magnet(const std::string& torrent, const std::string& magnetKey);
};

// 16 random bytes: a key for one stand-in.
inline std::string randomKey() {
  std::random_device device;
  std::string key(16, '\0');
  for (char& c : key) c = static_cast<char>(device() & 0xFF);
  return key;
}

// AES-128-ECB with PKCS#7 through OpenSSL directly; mode 1 encrypts. Returns false
// when OpenSSL refuses (bad padding, not whole blocks). Without padding, whole blocks
// only go through the cipher as they are.
inline bool stubCipher(const std::string& key, int mode, const std::string& in, std::string* out,
                       bool padding = true) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  out->assign(in.size() + 32, '\0');
  int written = 0, tail = 0;
  bool ok = EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.data()), nullptr, mode) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out->data()), &written,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out->data()) + written, &tail) == 1;
  EVP_CIPHER_CTX_free(context);
  out->resize(ok ? written + tail : 0);
  return ok;
}

inline StubAnswer StubAnswer::magnet(const std::string& torrent, const std::string& magnetKey) {
  std::string cipher;
  stubCipher(magnetKey, 1, torrent, &cipher);
  return raw("B" + cipher);
}

class ResourceServiceStub {
 public:
  ResourceServiceStub(std::string key, int portCount) : key(std::move(key)) {
    evthread_use_pthreads();
    base = event_base_new();
    http = evhttp_new(base);
    evhttp_set_allowed_methods(http, EVHTTP_REQ_POST | EVHTTP_REQ_GET);
    for (int i = 0; i < portCount; ++i) {
      evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, "127.0.0.1", 0);
      sockaddr_in address{};
      socklen_t length = sizeof address;
      getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&address), &length);
      ports.push_back(ntohs(address.sin_port));
    }
    evhttp_set_gencb(http, &ResourceServiceStub::onRequest, this);
    // Each connection's socket is closed by its bufferevent, after its events are
    // removed; evhttp's own close comes first, and the removal then names a
    // number another thread may already have reused.
    evhttp_set_bevcb(http, &ResourceServiceStub::newBufferevent, nullptr);
    // The loop clears a break request when it starts, so the constructor waits
    // until the loop runs: a stub destroyed at once still stops.
    timeval now{0, 0};
    event_base_once(base, -1, EV_TIMEOUT, &ResourceServiceStub::onRunning, this, &now);
    thread = std::thread([this] { event_base_dispatch(base); });
    std::unique_lock<std::mutex> lock(mutex);
    runningCondition.wait(lock, [this] { return running; });
  }

  ~ResourceServiceStub() {
    event_base_loopbreak(base);
    thread.join();
    evhttp_free(http);
    event_base_free(base);
  }

  int port(int index) const { return ports.at(index); }

  // Answers are used in order; when none is left, fallback is used.
  void script(std::vector<StubAnswer> answers) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& answer : answers) queue.push_back(std::move(answer));
  }
  void setFallback(StubAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    fallback = std::move(answer);
  }

  std::vector<SeenQuery> seen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queries;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queries.size();
  }
  std::vector<SeenUpload> uploads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return uploadList;
  }
  size_t uploadCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return uploadList.size();
  }

  // Decodes a query body: marker, texts, address, type, name, size, URL, hash, index.
  static void decode(const std::string& plain, SeenQuery* query) {
    size_t offset = 0;
    bool ok = true;
    auto take = [&](size_t count) {
      if (!ok || plain.size() - offset < count) {
        ok = false;
        return std::string();
      }
      std::string part = plain.substr(offset, count);
      offset += count;
      return part;
    };
    auto u32 = [&] {
      std::string b = take(4);
      uint32_t v = 0;
      for (size_t i = 0; i < b.size(); ++i) v |= uint32_t{static_cast<uint8_t>(b[i])} << (8 * i);
      return v;
    };
    auto text = [&] { return take(u32()); };
    std::string marker = take(1);
    query->marker = marker.empty() ? 0 : static_cast<uint8_t>(marker[0]);
    query->version = text();
    query->zero = text();
    query->token = text();
    query->empty = text();
    query->clientId = text();
    query->address = take(4);
    std::string type = take(1);
    query->taskType = type.empty() ? 0 : static_cast<uint8_t>(type[0]);
    if (query->taskType == 4 || query->taskType == 5) {
      // Magnet request: the info-hash bytes. Score report: the second text.
      (query->taskType == 4 ? query->hash : query->second) = text();
      query->wellFormed = ok && offset == plain.size();
      return;
    }
    query->name = text();
    std::string size = take(8);
    for (size_t i = 0; i < size.size(); ++i) query->totalLength |= uint64_t{static_cast<uint8_t>(size[i])} << (8 * i);
    query->url = text();
    query->hash = text();
    query->fileIndex = u32();
    query->wellFormed = ok && offset == plain.size();
  }

 private:
  static bufferevent* newBufferevent(event_base* base, void*) {
    return bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  }

  static void onRunning(evutil_socket_t, short, void* argument) {
    auto* self = static_cast<ResourceServiceStub*>(argument);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->running = true;
    self->runningCondition.notify_all();
  }

  static std::string header(evhttp_request* request, const char* name) {
    const char* value = evhttp_find_header(evhttp_request_get_input_headers(request), name);
    return value ? value : "";
  }

  static std::string bodyOf(evhttp_request* request) {
    evbuffer* input = evhttp_request_get_input_buffer(request);
    std::string body(evbuffer_get_length(input), '\0');
    evbuffer_copyout(input, body.data(), body.size());
    return body;
  }

  void recordUpload(evhttp_request* request) {
    SeenUpload upload;
    upload.host = header(request, "Host");
    upload.contentType = header(request, "Content-Type");
    upload.body = bodyOf(request);
    evkeyvalq form{};
    // evhttp_parse_query_str initialises the list itself.
    if (evhttp_parse_query_str(upload.body.c_str(), &form) == 0) {
      for (evkeyval* field = form.tqh_first; field; field = field->next.tqe_next)
        upload.fields[field->key] = field->value;
    }
    evhttp_clear_headers(&form);
    {
      std::lock_guard<std::mutex> lock(mutex);
      uploadList.push_back(std::move(upload));
    }
    evhttp_send_reply(request, 200, "OK", nullptr);
  }

  static void onRequest(evhttp_request* request, void* argument) {
    auto* self = static_cast<ResourceServiceStub*>(argument);
    if (std::string(evhttp_request_get_uri(request)).rfind("/hash/upload", 0) == 0) {
      self->recordUpload(request);
      return;
    }
    SeenQuery query;
    query.host = header(request, "Host");
    query.uri = evhttp_request_get_uri(request);
    evhttp_connection* connection = evhttp_request_get_connection(request);
    if (connection) {
      // The local port of the accepted socket.
      evutil_socket_t fd = bufferevent_getfd(evhttp_connection_get_bufferevent(connection));
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) query.listenPort = ntohs(local.sin_port);
    }
    std::string cipher = bodyOf(request);
    std::string plain;
    query.decrypted = stubCipher(self->key, 0, cipher, &plain);
    if (query.decrypted) decode(plain, &query);

    StubAnswer answer;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->queries.push_back(query);
      if (!self->queue.empty()) {
        answer = self->queue.front();
        self->queue.pop_front();
      } else {
        answer = self->fallback;
      }
    }
    if (answer.kind == StubAnswer::Silence) return;  // freed with the server
    if (answer.kind == StubAnswer::Status) {
      evhttp_send_reply(request, answer.status, "Scripted", nullptr);
      return;
    }
    std::string body = answer.bytes;
    if (answer.kind == StubAnswer::Record) stubCipher(self->key, 1, answer.bytes, &body);
    evbuffer* output = evbuffer_new();
    evbuffer_add(output, body.data(), body.size());
    evhttp_send_reply(request, 200, "OK", output);
    evbuffer_free(output);
  }

  std::string key;
  event_base* base = nullptr;
  evhttp* http = nullptr;
  std::vector<int> ports;
  std::thread thread;
  mutable std::mutex mutex;
  std::condition_variable runningCondition;
  bool running = false;  // guarded by mutex
  std::deque<StubAnswer> queue;
  StubAnswer fallback = StubAnswer::withStatus(503);
  std::vector<SeenQuery> queries;
  std::vector<SeenUpload> uploadList;
};

}  // namespace nimbrel::test
