// The piece verifier's answers: every kind of check (hashed as it was written,
// bytes in memory, parts read back from a file) is answered once, on the loop, with
// the right outcome; a verifier gone, or going while its answers are handed out,
// hands out no more of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "engine/bittorrent/piece_verifier.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

std::vector<uint8_t> pieceBytes(int piece, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(piece * 31 + i);
  return bytes;
}

void sha1Of(const std::vector<uint8_t>& bytes, uint8_t digest[20]) { SHA1(bytes.data(), bytes.size(), digest); }

// A check of piece whose bytes are known: hashed already, in memory, or read back
// from file at offset; right or not says whether the expected digest is theirs.
enum class Kind { kHashed, kMemory, kParts };
PieceVerifier::Job makeJob(int piece, Kind kind, bool right, const FileDescriptorPool::Handle& file = {},
                           uint64_t offset = 0) {
  const std::vector<uint8_t> bytes = pieceBytes(piece, 16384);
  PieceVerifier::Job job;
  job.piece = piece;
  job.generation = 7;
  sha1Of(bytes, job.expected);
  if (!right) job.expected[0] ^= 0xff;
  switch (kind) {
    case Kind::kHashed:
      job.hashed = true;
      sha1Of(bytes, job.digest);
      break;
    case Kind::kMemory: {
      auto* data = static_cast<uint8_t*>(malloc(bytes.size()));
      memcpy(data, bytes.data(), bytes.size());
      job.memory.emplace_back(data, bytes.size());
      break;
    }
    case Kind::kParts:
      job.parts.push_back(PieceVerifier::Part{file, offset, bytes.size()});
      break;
  }
  return job;
}

struct Heard {
  std::map<int, std::vector<PieceVerifier::Outcome>> outcomes;  // by piece
  int answers = 0;
  bool offLoop = false;  // an answer came on another thread
};

TEST(PieceVerifierTest, EveryKindOfCheckIsAnsweredOnceOnTheLoopWithItsOutcome) {
  test::configureEngineOnce();
  test::TempDir folder;
  // Pieces 0-39: kinds in turn, every third one expected wrong; the parts are read
  // back from one file holding each piece at 16 KiB times its number.
  const int pieces = 40;
  const std::string path = folder.file("pieces.bin");
  {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (int piece = 0; piece < pieces; ++piece) {
      const std::vector<uint8_t> bytes = pieceBytes(piece, 16384);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece) * 16384), 16384);
    }
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileDescriptorPool::Handle file = FileDescriptorPool::instance().adopt(fd, path);
  ASSERT_TRUE(file);
  auto heard = std::make_shared<Heard>();
  std::shared_ptr<PieceVerifier> verifier;
  std::thread::id loopThread;
  test::onLoop([&] {
    loopThread = std::this_thread::get_id();
    verifier = std::make_shared<PieceVerifier>(EngineManager::getInstance()->getLocalServer(),
                                               [heard, loopThread](const PieceVerifier::Answer& answer) {
                                                 heard->answers += 1;
                                                 heard->outcomes[answer.piece].push_back(answer.outcome);
                                                 if (std::this_thread::get_id() != loopThread) heard->offLoop = true;
                                                 EXPECT_EQ(answer.generation, 7u);
                                               });
    for (int piece = 0; piece < pieces; ++piece)
      verifier->submit(makeJob(piece, static_cast<Kind>(piece % 3), piece % 3 != 1 || piece % 2 == 0, file,
                               static_cast<uint64_t>(piece) * 16384));
  });
  ASSERT_TRUE(test::waitFor(
      [&] {
        int answers = 0;
        test::onLoop([&] { answers = heard->answers; });
        return answers >= pieces;
      },
      std::chrono::seconds(20)));
  size_t outstanding = 1;
  test::onLoop([&] {
    outstanding = verifier->outstanding();
    verifier.reset();
  });
  EXPECT_EQ(outstanding, 0u);
  EXPECT_FALSE(heard->offLoop);
  EXPECT_EQ(heard->answers, pieces);
  for (int piece = 0; piece < pieces; ++piece) {
    const bool right = piece % 3 != 1 || piece % 2 == 0;
    ASSERT_EQ(heard->outcomes[piece].size(), 1u) << "piece " << piece;
    EXPECT_EQ(heard->outcomes[piece][0], right ? PieceVerifier::MATCH : PieceVerifier::MISMATCH) << "piece " << piece;
  }
}

TEST(PieceVerifierTest, AVerifierGoneHandsOutNoMoreAnswers) {
  test::configureEngineOnce();
  // Gone in the turn its checks were handed over: nothing is answered (the loop is
  // past the answers' turn once a call posted after the verifier went has run: the
  // worker is joined by then and posts in order).
  {
    auto heard = std::make_shared<Heard>();
    test::onLoop([heard] {
      PieceVerifier verifier(EngineManager::getInstance()->getLocalServer(),
                             [heard](const PieceVerifier::Answer&) { heard->answers += 1; });
      for (int piece = 0; piece < 64; ++piece)
        verifier.submit(makeJob(piece, piece % 2 == 0 ? Kind::kHashed : Kind::kMemory, true));
    });
    int answers = -1;
    test::onLoop([&] { answers = heard->answers; });
    test::onLoop([&] { answers = heard->answers; });
    EXPECT_EQ(answers, 0);
  }
  // Gone while its answers are handed out (a task that stops on the first bad
  // piece): the answer that ended it is the last one heard.
  {
    auto heard = std::make_shared<Heard>();
    auto verifier = std::make_shared<std::unique_ptr<PieceVerifier>>();
    test::onLoop([heard, verifier] {
      *verifier = std::make_unique<PieceVerifier>(EngineManager::getInstance()->getLocalServer(),
                                                  [heard, verifier](const PieceVerifier::Answer& answer) {
                                                    heard->answers += 1;
                                                    if (answer.outcome == PieceVerifier::MISMATCH) verifier->reset();
                                                  });
      for (int piece = 0; piece < 64; ++piece) (*verifier)->submit(makeJob(piece, Kind::kHashed, piece != 5));
    });
    bool gone = false;
    ASSERT_TRUE(test::waitFor(
        [&] {
          test::onLoop([&] { gone = !*verifier; });
          return gone;
        },
        std::chrono::seconds(10)));
    int answers = -1;
    test::onLoop([&] { answers = heard->answers; });
    EXPECT_EQ(answers, 6);
  }
}

}  // namespace
}  // namespace nimbrel
