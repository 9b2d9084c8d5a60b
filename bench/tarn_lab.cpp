// nimbrel-tarn-lab FILE [PEERS]: serves FILE from PEERS (default 1) stand-in Tarn
// peers on loopback, with a stand-in resource service whose reply names them, for
// the Tarn download benchmark (bench/e2e_tarn.sh). The reply carries FILE's piece
// hashes, without which the engine takes nothing from Tarn peers. Prints one line,
//   "service PORT MIRROR_PORT KEY",
// the endpoints and key to give the engine, then runs until its standard input
// closes; at the end it prints "served BYTES" on standard error.
#include <cinttypes>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/download/resource_service_stub.h"
#include "tests/engine/download/tarn_stand_in_peer.h"
#include "tests/support/resource_reply_builder.h"

namespace {

constexpr uint32_t kHashPiece = 1 << 20;

// The first 8 bytes of the SHA-1 of every kHashPiece bytes of path, read piece by
// piece; empty when the file cannot be read.
std::string pieceHashes(const char* path) {
  std::string hashes;
  FILE* file = fopen(path, "rb");
  if (!file) return hashes;
  std::vector<unsigned char> piece(kHashPiece);
  size_t n;
  while ((n = fread(piece.data(), 1, piece.size(), file)) > 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(piece.data(), n, digest, &length, EVP_sha1(), nullptr);
    hashes.append(reinterpret_cast<const char*>(digest), 8);
  }
  fclose(file);
  return hashes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::test;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s FILE [PEERS]\n", argv[0]);
    return 2;
  }
  int count = argc == 3 ? atoi(argv[2]) : 1;
  if (count < 1) count = 1;
  const std::string blob = "lab-peer-blob";
  std::vector<std::unique_ptr<TarnStandInPeer>> peers;
  for (int i = 0; i < count; ++i) {
    TarnPeerOptions options;
    options.file = argv[1];
    options.blob = blob;
    peers.push_back(std::make_unique<TarnStandInPeer>(options));
    if (!peers.back()->ready()) {
      fprintf(stderr, "nimbrel-tarn-lab: cannot serve %s\n", argv[1]);
      return 1;
    }
  }
  std::string key = "LABKEY0123456789";
  ResourceServiceStub service(key, 2);
  ReplyBuilder reply;
  reply.head("lab", blob, static_cast<int64_t>(peers.front()->fileSize()), static_cast<uint32_t>(count));
  for (const auto& peer : peers) reply.tarn(127, 0, 0, 1, static_cast<uint32_t>(peer->port()), 1);
  reply.hashes(kHashPiece, pieceHashes(argv[1]));
  // Every query gets the reply, so that each download of a benchmark finds the peers.
  service.setFallback(StubAnswer::record(reply.str()));
  printf("service %d %d %s\n", service.port(0), service.port(1), key.c_str());
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  uint64_t served = 0;
  for (const auto& peer : peers) served += peer->bytesServed();
  fprintf(stderr, "served %" PRIu64 "\n", served);
  return 0;
}
