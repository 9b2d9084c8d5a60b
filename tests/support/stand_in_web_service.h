#pragma once
// A stand-in for the product web service, on 127.0.0.1 at a free port, for tests.
// One server plays every host (tests point each host setting at baseUrl()):
// - app host: "/nimbrel/checkUpdate", "/pc/qrCodeLoginPC", "/pc/qrCodeLoginPCCheck"
//   in the envelope {"code", "body"}, and files such as avatars (serveFile);
// - forum host: "/plugin.php" with action login, register and getuserbyname, in the
//   forum body form (AES-128-ECB with PKCS#7, then Base64) both ways;
// - cloud host: "/pcs/..." and the cloud files (see StandInCloudHost, cloud()).
// Any route can be scripted (status, raw or enciphered body, headers, delay), and
// every request is logged. Further hosts are more routes on this server: add them
// in answer() beside the others.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stand_in_cloud_host.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbrel::test {

class StandInWebService {
 public:
  // A user of the forum and of the QR-code login.
  struct ForumUser {
    std::string token;
    std::string userName;
    std::string avatar;  // URL
    int uid = 0;         // 0: given one when added
    std::string password{};
    std::string email{};
  };

  struct Request {
    std::string method;
    std::string path;                            // decoded
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> params;   // query parameters, decoded
    std::map<std::string, std::string> headers;  // names in lower case; empty values are not kept
    std::string body;
    std::string plainBody;  // deciphered forum body; "" when it did not decipher
  };

  // A scripted answer.
  struct Reply {
    int status = 200;
    std::string body;
    bool encipher = false;  // send body in the forum body form (reply key)
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;  // e.g. {"Location", "/elsewhere"}
    int delayMs = 0;                             // wait before answering
  };

  // forumRequestKey and forumReplyKey: 16 bytes each.
  StandInWebService(std::string forumRequestKey, std::string forumReplyKey);
  ~StandInWebService();
  StandInWebService(const StandInWebService&) = delete;
  StandInWebService& operator=(const StandInWebService&) = delete;

  int port() const { return listenPort; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // Forum users answer login (by user name or e-mail, with the password),
  // getuserbyname (by token, header "token" equal to the body's "token") and
  // QR-code logins. Registration adds users too.
  void addForumUser(const ForumUser& user);
  // Replaces every forum answer: plainReply is enciphered with the reply key.
  void setForumPlainReply(const std::string& plainReply);
  // Replaces every forum answer by this status and raw body, sent as they are.
  void setForumRawReply(int status, const std::string& body);

  // The next `count` requests of route get reply (count < 0: every later one);
  // scripts of one route are used in the order given. route is a request path
  // ("/pc/qrCodeLoginPC"), or for the forum "/plugin.php?action=<action>".
  void script(const std::string& route, const Reply& reply, int count = 1);

  // The update check's answer (default {"code":0,"body":{}}).
  void setUpdateReply(const std::string& json);
  // Confirms the QR code shown last: the next check of its loginId answers
  // {"code":0,"body":<user record of user>}; until then checks answer {"code":1}.
  // False when no QR code was asked for yet.
  bool confirmQrLogin(const ForumUser& user);
  // Confirms every QR code by itself at its polls-th check.
  void confirmQrLoginAfter(int polls, const ForumUser& user);
  // The "url" of the QR codes handed out, and the last loginId handed out.
  static std::string qrCodeText(const std::string& loginId);
  std::string lastLoginId() const;

  // The cloud host's share links, tasks and files.
  StandInCloudHost& cloud() { return cloudHost; }

  // Serves body at path (GET), e.g. an avatar image.
  void serveFile(const std::string& path, const std::string& body, const std::string& contentType);

  std::vector<Request> requests() const;
  // The logged requests whose route (see script) or path is route.
  std::vector<Request> requestsTo(const std::string& route) const;

  // The forum body form, independent of the product's code.
  static std::string forumEncode(const std::string& plain, const std::string& key);
  // "" when text does not decipher.
  static std::string forumDecode(const std::string& text, const std::string& key);

 private:
  void handle(const httplib::Request& in, httplib::Response& out);
  Request record(const httplib::Request& in) const;
  // The built-in answers; false when nothing answers the route.
  bool answer(const Request& request, const std::string& route, Reply* reply);
  std::string answerForum(const Request& request, const std::string& action);
  std::string answerQrCheck(const Request& request);
  std::string userRecord(const ForumUser& user) const;
  void send(const Reply& reply, httplib::Response& out);

  const std::string requestKey;
  const std::string replyKey;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<std::thread> thread;
  int listenPort = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping;
  bool stopped = false;
  std::vector<ForumUser> users;
  std::optional<std::string> plainReply;
  std::optional<std::pair<int, std::string>> rawReply;
  std::map<std::string, std::deque<std::pair<Reply, int>>> scripts;
  std::string updateReply = R"({"code":0,"body":{}})";
  int nextLoginId = 1;
  std::string lastLoginId_;
  std::map<std::string, int> qrChecks;  // loginId -> checks so far
  std::map<std::string, ForumUser> qrConfirmed;
  int qrConfirmAfter = 0;
  std::optional<ForumUser> qrAutoUser;
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> body, type
  std::vector<Request> received;
  StandInCloudHost cloudHost;
};

}  // namespace nimbrel::test
