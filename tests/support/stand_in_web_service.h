#pragma once
// A stand-in for the product web service, on 127.0.0.1 at a free port, for tests.
// It serves the forum host's user request (getuserbyname) in the forum body form
// (AES-128-ECB with PKCS#7, then Base64) and records every request it receives.
// Further hosts (app, cloud) can be added as more routes on the same server.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace nimbrel::test {

class StandInWebService {
 public:
  struct ForumUser {
    std::string token;
    std::string userName;
    std::string avatar;
  };

  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> params;   // query parameters
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string plainBody;  // deciphered forum body; "" when it did not decipher
  };

  // forumRequestKey and forumReplyKey: 16 bytes each.
  StandInWebService(std::string forumRequestKey, std::string forumReplyKey);
  ~StandInWebService();
  StandInWebService(const StandInWebService&) = delete;
  StandInWebService& operator=(const StandInWebService&) = delete;

  int port() const { return listenPort; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // getuserbyname answers {"status":200,"res":{"userName","avatar"}} for a known
  // token (header "token" equal to the body's "token"), else {"status":401,...}.
  void addForumUser(const ForumUser& user);
  // Replaces the forum's answer: plainReply is enciphered with the reply key.
  void setForumPlainReply(const std::string& plainReply);
  // Replaces the forum's answer by this status and raw body, sent as they are.
  void setForumRawReply(int status, const std::string& body);

  std::vector<Request> requests() const;

  // The forum body form, independent of the product's code.
  static std::string forumEncode(const std::string& plain, const std::string& key);
  // "" when text does not decipher.
  static std::string forumDecode(const std::string& text, const std::string& key);

 private:
  std::string answerUserRequest(const Request& request);

  const std::string requestKey;
  const std::string replyKey;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<std::thread> thread;
  int listenPort = 0;
  mutable std::mutex mutex;
  std::vector<ForumUser> users;
  std::optional<std::string> plainReply;
  std::optional<std::pair<int, std::string>> rawReply;
  std::vector<Request> received;
};

}  // namespace nimbrel::test
