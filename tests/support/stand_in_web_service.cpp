#include "tests/support/stand_in_web_service.h"

#include <cjson/cJSON.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace nimbrel::test {
namespace {

const char* const kUserPath = "/plugin.php";

std::string runEcb(bool encrypt, const std::string& input, const std::string& key) {
  if (key.size() != 16) return std::string();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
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
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::string();
  std::string out(3 * text.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::string();
  size_t padding = 0;
  if (text[text.size() - 1] == '=') ++padding;
  if (text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string jsonText(cJSON* object) {
  char* printed = cJSON_PrintUnformatted(object);
  std::string text = printed != nullptr ? printed : "";
  cJSON_free(printed);
  return text;
}

std::string stringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

std::string StandInWebService::forumEncode(const std::string& plain, const std::string& key) {
  return base64Encode(runEcb(true, plain, key));
}

std::string StandInWebService::forumDecode(const std::string& text, const std::string& key) {
  std::string cipher = base64Decode(text);
  if (cipher.empty()) return std::string();
  return runEcb(false, cipher, key);
}

StandInWebService::StandInWebService(std::string forumRequestKey, std::string forumReplyKey)
    : requestKey(std::move(forumRequestKey)), replyKey(std::move(forumReplyKey)),
      server(std::make_unique<httplib::Server>()) {
  server->Post(kUserPath, [this](const httplib::Request& in, httplib::Response& out) {
    Request request;
    request.method = in.method;
    request.path = in.path;
    for (const auto& [name, value] : in.params) request.params[name] = value;
    for (const auto& [name, value] : in.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[lower] = value;
    }
    request.body = in.body;
    request.plainBody = forumDecode(in.body, requestKey);
    std::lock_guard<std::mutex> guard(mutex);
    received.push_back(request);
    if (rawReply) {
      out.status = rawReply->first;
      out.set_content(rawReply->second, "text/plain");
      return;
    }
    const std::string plain = plainReply ? *plainReply : answerUserRequest(request);
    out.set_content(forumEncode(plain, replyKey), "text/plain");
  });
  listenPort = server->bind_to_any_port("127.0.0.1");
  if (listenPort <= 0) throw std::runtime_error("stand-in web service: cannot listen on 127.0.0.1");
  thread = std::make_unique<std::thread>([this] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInWebService::~StandInWebService() {
  server->stop();
  thread->join();
}

std::string StandInWebService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(listenPort); }

void StandInWebService::addForumUser(const ForumUser& user) {
  std::lock_guard<std::mutex> guard(mutex);
  users.push_back(user);
}

void StandInWebService::setForumPlainReply(const std::string& reply) {
  std::lock_guard<std::mutex> guard(mutex);
  plainReply = reply;
}

void StandInWebService::setForumRawReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> guard(mutex);
  rawReply = std::make_pair(status, body);
}

std::vector<StandInWebService::Request> StandInWebService::requests() const {
  std::lock_guard<std::mutex> guard(mutex);
  return received;
}

std::string StandInWebService::answerUserRequest(const Request& request) {
  cJSON* reply = cJSON_CreateObject();
  cJSON* body = cJSON_Parse(request.plainBody.c_str());
  const bool wanted = request.params.count("action") != 0 && request.params.at("action") == "getuserbyname";
  const std::string token = body != nullptr ? stringMember(body, "token") : "";
  const ForumUser* found = nullptr;
  auto header = request.headers.find("token");
  if (wanted && header != request.headers.end() && header->second == token) {
    for (const ForumUser& user : users) {
      if (!token.empty() && user.token == token) found = &user;
    }
  }
  if (found != nullptr) {
    cJSON_AddNumberToObject(reply, "status", 200);
    cJSON* res = cJSON_AddObjectToObject(reply, "res");
    cJSON_AddStringToObject(res, "userName", found->userName.c_str());
    cJSON_AddStringToObject(res, "avatar", found->avatar.c_str());
  } else {
    cJSON_AddNumberToObject(reply, "status", 401);
    cJSON_AddStringToObject(reply, "message", "unknown user");
  }
  std::string text = jsonText(reply);
  cJSON_Delete(reply);
  cJSON_Delete(body);
  return text;
}

}  // namespace nimbrel::test
