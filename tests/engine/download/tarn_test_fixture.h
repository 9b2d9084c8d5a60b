#pragma once
// What the Tarn tests share: the engine configured for a resource-service stand-in
// on loopback, replies that name stand-in Tarn peers, and a task whose own link is
// dead so that everything it gets comes from the peers.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/common/engine_config.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/tarn_peer_connection.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/engine/download/tarn_stand_in_peer.h"
#include "tests/support/resource_reply_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

constexpr char kTarnClientId[] = "TARNTESTCLIENT01";
constexpr char kTarnBlob[] = "the-file's-peer-blob";
constexpr uint32_t kTarnPeerValue = 0x0a0b0c0d;

inline const std::string& tarnServiceKey() {
  static const std::string key = [] {
    std::random_device device;
    std::string value(16, '\0');
    for (char& c : value) c = static_cast<char>('A' + device() % 26);
    return value;
  }();
  return key;
}

// The process's resource-service stand-in; the first call also configures the
// engine to ask it (and only it).
inline ResourceServiceStub& tarnService() {
  static ResourceServiceStub service(tarnServiceKey(), 2);
  static const bool configured = [] {
    static TempDir data;
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(data.path());
    config->setClientId(kTarnClientId);
    config->resourceServiceKey = tarnServiceKey();
    config->btFallbackAddress = "127.0.0.1:" + std::to_string(service.port(0));
    config->btServiceHost = "127.0.0.1:" + std::to_string(service.port(0));
    config->btMirrorHost = "127.0.0.1:" + std::to_string(service.port(1));
    service.setFallback(StubAnswer::empty());
    return true;
  }();
  (void)configured;
  return service;
}

// Peer options for file that expect the hello this engine sends.
inline TarnPeerOptions tarnPeerOptions(const std::string& file) {
  TarnPeerOptions options;
  options.file = file;
  options.blob = kTarnBlob;
  options.clientId = kTarnClientId;
  options.peerValue = kTarnPeerValue;
  return options;
}

// Hash pieces of the Tarn replies' piece hashes.
constexpr int kTarnHashPiece = 1 << 20;

// A reply with the blobs, the size, one Tarn entry per port on 127.0.0.1 and,
// when hashedFile is given, that file's piece hashes (peers are used only for
// pieces the hashes cover).
inline std::string tarnReply(uint64_t size, const std::vector<int>& ports, const std::string& hashedFile = "") {
  ReplyBuilder reply;
  reply.head("blob-a", kTarnBlob, static_cast<int64_t>(size), static_cast<uint32_t>(ports.size()));
  for (int port : ports) reply.tarn(127, 0, 0, 1, static_cast<uint32_t>(port), kTarnPeerValue);
  if (!hashedFile.empty()) {
    std::vector<uint8_t> hashes = pieceHashesOf(hashedFile, kTarnHashPiece);
    reply.hashes(kTarnHashPiece, std::string(hashes.begin(), hashes.end()));
  }
  return reply.str();
}

// Starts a URL task for a link nothing answers, after scripting reply as the
// service's next answer. Returns the task id.
inline int startDeadLinkTask(const std::string& reply, const std::string& folder, const std::string& name) {
  tarnService().script({StubAnswer::record(reply)});
  EngineManager* manager = EngineManager::getInstance();
  int id = manager->addUrlTask("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/" + name, folder, name,
                               "");
  manager->startTask(id);
  return id;
}

// True when both files hold the same bytes (without printing them when they differ).
inline bool sameFile(const std::string& a, const std::string& b) {
  FILE* left = fopen(a.c_str(), "rb");
  FILE* right = fopen(b.c_str(), "rb");
  bool same = left && right;
  std::vector<char> one(1 << 20), two(1 << 20);
  while (same) {
    size_t n = fread(one.data(), 1, one.size(), left);
    size_t m = fread(two.data(), 1, two.size(), right);
    same = n == m && memcmp(one.data(), two.data(), n) == 0;
    if (n == 0) break;
  }
  if (left) fclose(left);
  if (right) fclose(right);
  return same;
}

// The task with id, on the loop thread; null when it is gone.
inline DownloadTask* findDownloadTask(int id) {
  return dynamic_cast<DownloadTask*>(EngineManager::getInstance()->findTask(id));
}

// The task's open Tarn connections, on the loop thread.
inline std::vector<TarnPeerConnection*> tarnConnections(int id) {
  std::vector<TarnPeerConnection*> found;
  if (DownloadTask* task = findDownloadTask(id))
    for (BasePeerConnection* connection : task->getConnections())
      if (auto* tarn = dynamic_cast<TarnPeerConnection*>(connection)) found.push_back(tarn);
  return found;
}

// The task's one Tarn source, on the loop thread; null without one.
inline DownloadResource* tarnSource(int id) {
  if (DownloadTask* task = findDownloadTask(id))
    for (DownloadResource* source : task->getResources())
      if (source->type == RESOURCE_TYPE_TARN) return source;
  return nullptr;
}

}  // namespace nimbrel::test
