/*
 * Runs an HTTP server on a loopback port in its own thread and answers as the web service a client
 * would talk to. handle() records each request, takes a scripted reply if one is queued for the
 * route, otherwise asks answer(), and passes the result to send(). Forum traffic is AES-encrypted
 * and base64-encoded, with one key for requests and another for replies. One mutex guards the
 * scripts, users, login state and request log; answer() and the helpers below it run with it held.
 */
#include "tests/support/stand_in_web_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace nimbrel::test {
namespace {

// The forum shares one path for its actions, which differ by the action parameter; routeOf, record
// and answer all single it out.
const char* const kForumPath = "/plugin.php";

// Encrypts or decrypts with AES-128 in ECB mode. A key that is not 16 bytes long, or a failed step
// such as bad padding on decryption, gives an empty string.
std::string runEcb(bool encrypt, const std::string& input, const std::string& key) {
  if (key.size() != 16) return std::string();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 bytes of input become 32; the extra 32 bytes leave room for
  // that. ECB uses no IV, hence the null argument below.
  std::string out(input.size() + 32, '\0');
  int written = 0;
  int finalWritten = 0;
  bool ok = EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                             reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) == 1 &&
            EVP_CipherFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return std::string();
  out.resize(static_cast<size_t>(written + finalWritten));
  return out;
}

std::string base64Encode(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, which needs the extra byte but is not in its
  // count: 5 input bytes need 8 + 1, and the result is cut back to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64Decode(const std::string& text) {
  // Base64 comes in groups of four. The check also makes the look at the last two characters below
  // valid.
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::string();
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off by hand: "QQ==" reports 3
  // bytes, has 2 padding signs and leaves 1.
  size_t padding = 0;
  if (text[text.size() - 1] == '=') ++padding;
  if (text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Leaves the object to the caller, who still has to delete it.
std::string jsonText(cJSON* object) {
  char* printed = cJSON_PrintUnformatted(object);
  std::string text = printed != nullptr ? printed : "";
  cJSON_free(printed);
  return text;
}

// Missing and non-string members both give an empty string, which is why the forum actions test
// for empty values. The result is a copy and outlives the JSON tree.
std::string stringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

std::string StandInWebService::forumEncode(const std::string& plain, const std::string& key) {
  return base64Encode(runEcb(true, plain, key));
}

// Empty on bad base64, a wrong key size or failed decryption, so callers cannot tell these from an
// empty plain text.
std::string StandInWebService::forumDecode(const std::string& text, const std::string& key) {
  std::string cipher = base64Decode(text);
  if (cipher.empty()) return std::string();
  return runEcb(false, cipher, key);
}

StandInWebService::StandInWebService(std::string forumRequestKey, std::string forumReplyKey)
    : requestKey(std::move(forumRequestKey)), replyKey(std::move(forumReplyKey)),
      server(std::make_unique<httplib::Server>()) {
  // The handler keeps a pointer to this object, so the server thread has to end before the members
  // go away; the destructor sees to that.
  auto handler = [this](const httplib::Request& in, httplib::Response& out) { handle(in, out); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  // Binding comes before the thread starts, so the port is known and a failure can be thrown from
  // the constructor.
  listenPort = server->bind_to_any_port("127.0.0.1");
  if (listenPort <= 0) throw std::runtime_error("stand-in web service: cannot listen on 127.0.0.1");
  // The constructor then waits until the server reports that it runs, so callers can connect as
  // soon as they have the object.
  thread = std::make_unique<std::thread>([this] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInWebService::~StandInWebService() {
  {
    // Setting the flag under the mutex keeps a handler from checking it, missing the notification
    // and then sleeping for its full delay.
    std::lock_guard<std::mutex> guard(mutex);
    stopped = true;
  }
  stopping.notify_all();  // delayed answers end now
  // Comes after the wake-up, since join() has to wait for handlers that are still running.
  server->stop();
  thread->join();
}

std::string StandInWebService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(listenPort); }

void StandInWebService::addForumUser(const ForumUser& user) {
  std::lock_guard<std::mutex> guard(mutex);
  users.push_back(user);
  // The user is already counted here, so the first one added without a uid gets 1001. A uid set by
  // the test is kept.
  if (users.back().uid == 0) users.back().uid = 1000 + static_cast<int>(users.size());
}

void StandInWebService::setForumPlainReply(const std::string& reply) {
  std::lock_guard<std::mutex> guard(mutex);
  plainReply = reply;
}

// Wins over a plain reply and over the real actions, and is sent without encryption, so a test can
// deliver a body that the client cannot decode.
void StandInWebService::setForumRawReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> guard(mutex);
  rawReply = std::make_pair(status, body);
}

// Replies for a route queue up and are used in order, each count times. A count of 0 or less is
// not used up, so entries queued behind it are not reached.
void StandInWebService::script(const std::string& route, const Reply& reply, int count) {
  std::lock_guard<std::mutex> guard(mutex);
  scripts[route].emplace_back(reply, count);
}

void StandInWebService::setUpdateReply(const std::string& json) {
  std::lock_guard<std::mutex> guard(mutex);
  updateReply = json;
}

// Applies to the most recently issued login id and fails while none has been issued. The client
// learns of it at its next check.
bool StandInWebService::confirmQrLogin(const ForumUser& user) {
  std::lock_guard<std::mutex> guard(mutex);
  if (lastLoginId_.empty()) return false;
  qrConfirmed[lastLoginId_] = user;
  return true;
}

// Polls are counted per login id: with 3, the first two checks say "waiting" and the third returns
// the user.
void StandInWebService::confirmQrLoginAfter(int polls, const ForumUser& user) {
  std::lock_guard<std::mutex> guard(mutex);
  qrConfirmAfter = polls;
  qrAutoUser = user;
}

std::string StandInWebService::qrCodeText(const std::string& loginId) { return "nimbrel-login:" + loginId; }

std::string StandInWebService::lastLoginId() const {
  std::lock_guard<std::mutex> guard(mutex);
  return lastLoginId_;
}

void StandInWebService::serveFile(const std::string& path, const std::string& body, const std::string& contentType) {
  std::lock_guard<std::mutex> guard(mutex);
  files[path] = {body, contentType};
}

std::vector<StandInWebService::Request> StandInWebService::requests() const {
  std::lock_guard<std::mutex> guard(mutex);
  return received;
}

namespace {

// A forum request with action=login becomes "/plugin.php?action=login"; other requests keep the
// bare path and lose their query.
std::string routeOf(const StandInWebService::Request& request) {
  auto action = request.params.find("action");
  if (request.path == kForumPath && action != request.params.end()) return request.path + "?action=" + action->second;
  return request.path;
}

}  // namespace

std::vector<StandInWebService::Request> StandInWebService::requestsTo(const std::string& route) const {
  std::vector<Request> found;
  // requests() returns a copy under the lock, so the loop runs unlocked. Matching the bare path
  // too lets "/plugin.php" collect every forum action.
  for (const Request& request : requests()) {
    if (routeOf(request) == route || request.path == route) found.push_back(request);
  }
  return found;
}

// Turns httplib's multimaps into plain maps, so the last value of a repeated name wins. Lower-case
// header names are what the cloud host and the forum lookups expect.
StandInWebService::Request StandInWebService::record(const httplib::Request& in) const {
  Request request;
  request.method = in.method;
  request.path = in.path;
  request.target = in.target;
  for (const auto& [name, value] : in.params) request.params[name] = value;
  for (const auto& [name, value] : in.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[lower] = value;
  }
  request.body = in.body;
  if (in.path == kForumPath) request.plainBody = forumDecode(in.body, requestKey);
  return request;
}

void StandInWebService::handle(const httplib::Request& in, httplib::Response& out) {
  const Request request = record(in);
  const std::string route = routeOf(request);
  Reply reply;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Logged before an answer is chosen, so scripted, delayed and 404 requests show up as well.
    received.push_back(request);
    bool scripted = false;
    // The more specific route is tried first, so a script for one forum action beats a script for
    // the whole path.
    for (const std::string& key : {route, request.path}) {
      auto found = scripts.find(key);
      if (found == scripts.end() || found->second.empty()) continue;
      auto& [next, remaining] = found->second.front();
      // Copied before pop_front, which destroys the entry that next and remaining refer to.
      reply = next;
      if (remaining > 0 && --remaining == 0) found->second.pop_front();
      scripted = true;
      break;
    }
    // Not called for a scripted reply, so that reply leaves login counts, users and tasks as they
    // were.
    if (!scripted && !answer(request, route, &reply)) {
      reply.status = 404;
      reply.body = "not found";
      reply.contentType = "text/plain";
    }
    if (reply.delayMs > 0) {
      // Waiting releases the mutex, so other requests and test calls go on meanwhile. The
      // predicate ignores spurious wake-ups and ends the wait early on shutdown.
      stopping.wait_for(lock, std::chrono::milliseconds(reply.delayMs), [this] { return stopped; });
    }
  }
  send(reply, out);
}

// Runs after the lock is released. An enciphered body goes out as text/plain whatever content type
// the reply names.
void StandInWebService::send(const Reply& reply, httplib::Response& out) {
  out.status = reply.status;
  for (const auto& [name, value] : reply.headers) out.set_header(name, value);
  out.set_content(reply.encipher ? forumEncode(reply.body, replyKey) : reply.body,
                  reply.encipher ? "text/plain" : reply.contentType);
}

bool StandInWebService::answer(const Request& request, const std::string& route, Reply* reply) {
  if (request.path == "/nimbrel/checkUpdate") {
    reply->body = updateReply;
    return true;
  }
  if (request.path == "/pc/qrCodeLoginPC") {
    lastLoginId_ = "L" + std::to_string(nextLoginId++) + "x" + std::to_string(listenPort);
    // The entry also registers the id: answerQrCheck rejects ids that have none.
    qrChecks[lastLoginId_] = 0;
    reply->body = R"({"code":0,"body":{"loginId":")" + lastLoginId_ + R"(","url":")" + qrCodeText(lastLoginId_) +
                  R"("}})";
    return true;
  }
  if (request.path == "/pc/qrCodeLoginPCCheck") {
    reply->body = answerQrCheck(request);
    return true;
  }
  if (request.path == kForumPath && request.method == "POST") {
    if (rawReply) {
      reply->status = rawReply->first;
      reply->body = rawReply->second;
      reply->contentType = "text/plain";
      return true;
    }
    const auto action = request.params.find("action");
    // A plain reply replaces the result of any action but is still encrypted like a real one.
    reply->body = plainReply ? *plainReply : answerForum(request, action == request.params.end() ? "" : action->second);
    reply->encipher = true;
    return true;
  }
  StandInCloudHost::Answer cloudAnswer;
  const bool get = request.method == "GET" || request.method == "HEAD";
  // The cloud host locks its own mutex while this one is held; it has no way back into this class,
  // so the order stays one-way.
  if (get && cloudHost.answer(baseUrl(), request.path, request.params, request.headers, &cloudAnswer)) {
    reply->status = cloudAnswer.status;
    reply->body = cloudAnswer.body;
    reply->contentType = cloudAnswer.contentType;
    return true;
  }
  // Files come last, so a served path cannot hide a route handled above.
  auto file = files.find(request.path);
  if (file != files.end() && request.method == "GET") {
    reply->body = file->second.first;
    reply->contentType = file->second.second;
    return true;
  }
  (void)route;
  return false;
}

std::string StandInWebService::userRecord(const ForumUser& user) const {
  cJSON* record = cJSON_CreateObject();
  cJSON_AddNumberToObject(record, "uid", user.uid);
  cJSON_AddStringToObject(record, "token", user.token.c_str());
  cJSON_AddStringToObject(record, "userName", user.userName.c_str());
  cJSON_AddStringToObject(record, "avatar", user.avatar.c_str());
  std::string text = jsonText(record);
  cJSON_Delete(record);
  return text;
}

// Codes in the reply: 2 for an unknown login id, 1 while waiting, 0 with the user record once
// confirmed.
std::string StandInWebService::answerQrCheck(const Request& request) {
  const auto id = request.params.find("loginId");
  if (id == request.params.end() || qrChecks.count(id->second) == 0) {
    return R"({"code":2,"body":{}})";
  }
  const int checks = ++qrChecks[id->second];
  auto confirmed = qrConfirmed.find(id->second);
  // An explicit confirmation of this id comes before the automatic user, whatever the count.
  if (confirmed != qrConfirmed.end()) return R"({"code":0,"body":)" + userRecord(confirmed->second) + "}";
  if (qrAutoUser && checks >= qrConfirmAfter) return R"({"code":0,"body":)" + userRecord(*qrAutoUser) + "}";
  return R"({"code":1,"body":{}})";
}

// Owns the parsed body. Each exit frees it once, through failure, through success or by hand, and
// nothing may read it after that.
std::string StandInWebService::answerForum(const Request& request, const std::string& action) {
  cJSON* body = cJSON_Parse(request.plainBody.c_str());
  // The message is pasted in unescaped, so it must not contain quotes or backslashes.
  auto failure = [body](int status, const char* message) {
    cJSON_Delete(body);
    return std::string(R"({"status":)") + std::to_string(status) + R"(,"message":")" + message + R"("})";
  };
  auto success = [this, body](const ForumUser& user) {
    cJSON_Delete(body);
    return R"({"status":200,"res":)" + userRecord(user) + "}";
  };
  if (!cJSON_IsObject(body)) return failure(400, "bad request");
  if (action == "getuserbyname") {
    const std::string token = stringMember(body, "token");
    auto header = request.headers.find("token");
    // The token has to arrive in both the header and the body. The empty check keeps a user
    // without a token from matching.
    if (header != request.headers.end() && header->second == token && !token.empty()) {
      for (const ForumUser& user : users) {
        if (user.token != token) continue;
        cJSON_Delete(body);
        cJSON* res = cJSON_CreateObject();
        cJSON_AddStringToObject(res, "userName", user.userName.c_str());
        cJSON_AddStringToObject(res, "avatar", user.avatar.c_str());
        std::string text = R"({"status":200,"res":)" + jsonText(res) + "}";
        cJSON_Delete(res);
        return text;
      }
    }
    return failure(401, "unknown user");
  }
  const std::string userName = stringMember(body, "userName");
  const std::string email = stringMember(body, "email");
  const std::string password = stringMember(body, "password");
  if (action == "login") {
    // The email is used when given, else the user name; either may match a user's name or email,
    // so an address sent as userName works too.
    const std::string& identity = email.empty() ? userName : email;
    for (const ForumUser& user : users) {
      // The two empty checks stop a blank identity from matching a user without an email, and a
      // blank password from logging in.
      if ((user.userName == identity || (!user.email.empty() && user.email == identity)) && user.password == password &&
          !password.empty()) {
        return success(user);
      }
    }
    return failure(500, "用户名或密码错误");
  }
  if (action == "register") {
    if (userName.empty() || email.empty() || password.empty()) return failure(400, "参数错误");
    for (const ForumUser& user : users) {
      if (user.userName == userName || user.email == email) return failure(500, "用户名或邮箱已被注册");
    }
    ForumUser user;
    // The new user is not in the list yet, hence the + 1: with two users the uid is 1003 and the
    // token "tok-1003-registered".
    user.uid = 1000 + static_cast<int>(users.size()) + 1;
    user.userName = userName;
    user.email = email;
    user.password = password;
    user.token = "tok-" + std::to_string(user.uid) + "-registered";
    // Stored so that later login and getuserbyname requests find the new account.
    users.push_back(user);
    return success(user);
  }
  return failure(404, "unknown action");
}

}  // namespace nimbrel::test
