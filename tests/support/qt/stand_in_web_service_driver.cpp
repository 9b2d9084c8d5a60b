// The stand-in web service as a program, for end-to-end runs of the application:
// it plays the app host, the forum host and the cloud host on 127.0.0.1, confirms
// every QR-code login by itself after a number of checks, and serves the user's
// avatar. With --cloud-files DIR the cloud host accepts the folder share link
// kCloudLink with the code kCloudCode, holding three files whose bytes are also
// written to DIR for comparison.
// Usage: nimbrel_stand_in_web_service [--user NAME] [--confirm-after N]
//            [--request-key K] [--reply-key K] [--cloud-files DIR]
// Prints "port=<port>" once it listens; on SIGTERM or SIGINT prints every request
// it received ("GET /path") and ends.
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/stand_in_web_service.h"

namespace {

// A round orange face on white, easy to find in a screenshot.
std::string avatarPng() {
  QImage image(128, 128, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(255, 140, 0));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(4, 4, 120, 120);
  painter.setBrush(QColor(40, 40, 40));
  painter.drawEllipse(40, 44, 14, 14);
  painter.drawEllipse(74, 44, 14, 14);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

const char* const kCloudLink = "https://share.example/s/1NimbrelCloud";
const char* const kCloudCode = "e2e4";

// Seeded bytes: the same run after run.
std::string seededBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

void setUpCloud(nimbrel::test::StandInWebService& service, const std::string& folder, int uid, const std::string& token) {
  using File = nimbrel::test::StandInCloudHost::File;
  const std::vector<File> files = {{"880001", "holiday.mp4", seededBytes(1536 * 1024 + 7, 1)},
                                   {"880002", "notes.pdf", seededBytes(300 * 1024 + 1, 2)},
                                   {"880003", "cover.jpg", seededBytes(90 * 1024, 3)}};
  for (const File& file : files) std::ofstream(folder + "/" + file.name, std::ios::binary) << file.content;
  service.cloud().setUser(uid, token);
  service.cloud().addShareLink(kCloudLink, kCloudCode, files, true);
}

}  // namespace

int main(int argc, char** argv) {
  std::string userName = "ann";
  int confirmAfter = 2;
  std::string requestKey = "forum-req-key-16";
  std::string replyKey = "forum-rep-key-16";
  std::string cloudFolder;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--user") == 0) userName = argv[i + 1];
    if (std::strcmp(argv[i], "--confirm-after") == 0) confirmAfter = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--request-key") == 0) requestKey = argv[i + 1];
    if (std::strcmp(argv[i], "--reply-key") == 0) replyKey = argv[i + 1];
    if (std::strcmp(argv[i], "--cloud-files") == 0) cloudFolder = argv[i + 1];
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before the server's threads start

  nimbrel::test::StandInWebService service(requestKey, replyKey);
  service.serveFile("/avatar/" + userName + ".png", avatarPng(), "image/png");
  nimbrel::test::StandInWebService::ForumUser user{"tok-e2e-" + userName, userName,
                                                   service.baseUrl() + "/avatar/" + userName + ".png", 77};
  service.confirmQrLoginAfter(confirmAfter, user);
  service.addForumUser(user);
  if (!cloudFolder.empty()) setUpCloud(service, cloudFolder, user.uid, user.token);
  std::printf("port=%d\n", service.port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  for (const auto& request : service.requests()) std::printf("%s %s\n", request.method.c_str(), request.path.c_str());
  return 0;
}
