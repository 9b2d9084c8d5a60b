#pragma once
// A file served by the stand-in server (plain or TLS) with correct range answers,
// or with one fault: the troubles of real servers that a download must wait out,
// cut off or give up on. The first request of a download (the link's probe) is
// answered right unless the fault is about that first answer; the faults marked
// "count" hit that many answers after it, and the file is served right again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/engine/download/http_test_helpers.h"
#include "tests/engine/download/stand_in_server.h"

namespace nimbrel::test {

enum class Fault {
  kNone,
  kCappedRanges,        // every answer stops after `total` bytes (a server that caps its ranges)
  kUnavailableFor,      // 503 to the requests after the first, for `duration` from the second on
  kUnavailable,         // 503 to every request after the first
  kStatus,              // `status` to every request after the first
  kOtherTotal,          // the answers after the first name a total one byte longer
  kRedirect,            // the requests after the first are redirected to `location`
  kLyingTotal,          // the first answer names `total` as the length; later requests get 404
  kEmptyBody,           // the answers after the first have the right head and no body
  kEndlessHeaderLines,  // count: header lines without end
  kEndlessHeaderLine,   // count: one header line without end
  kCutBodyKeepOpen,     // count: the head and 1000 body bytes, then silence on the open connection
  kDripHead,            // count: the head, a byte every 50 ms
  kDripBody,            // count: the head, then the body a byte every 50 ms
  kPastLength,          // count: bytes without end after the body
  kCutInHalf,           // every answer, the first too: a 206 without a length holding the first half
                        // of the bytes asked for, ended by the server's close
};

struct FaultPlan {
  Fault fault = Fault::kNone;
  int count = 1;
  int status = 404;
  int64_t total = 0;
  std::string location;
  std::chrono::milliseconds duration{0};
};

// What the server did, for the test to wait on.
struct FaultLog {
  std::atomic<int> faultyAnswers{0};
  std::atomic<int> goodAnswers{0};
  std::atomic<int64_t> firstAnswerMs{-1};  // steady clock, milliseconds
  std::atomic<int64_t> outageFromMs{-1};   // kUnavailableFor: the second request's arrival
  // Faulty answers without end (endless, dripped, held open) that ended because the
  // client hung up.
  std::atomic<int> hangUps{0};
};

namespace fault_detail {

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::string statusAnswer(int status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " Fault\r\nContent-Length: 0\r\n" + extra + "\r\n";
}

// Sends text forever (until the client hangs up or the server stops).
inline void sendWithoutEnd(int fd, const std::string& start, const std::string& repeated) {
  if (!StandInServer::sendAll(fd, start)) return;
  while (StandInServer::sendAll(fd, repeated)) {
  }
}

// Sends text a byte every 50 ms until the client hangs up (after that, it waits for
// the hang-up).
inline void drip(int fd, const std::string& text) {
  for (char c : text) {
    if (!StandInServer::sendAll(fd, std::string(1, c))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StandInServer::waitForHangUp(fd);
}

}  // namespace fault_detail

inline StandInServer::Handler faultyFileServer(std::string content, FaultPlan plan,
                                               std::shared_ptr<FaultLog> log = std::make_shared<FaultLog>()) {
  using namespace fault_detail;
  auto counted = std::make_shared<std::atomic<int>>(0);
  return [content, plan, log, counted](int number, const std::string& head, int fd) {
    int64_t first = 0, last = 0;
    if (!StandInServer::requestedRange(head, &first, &last)) return false;
    if (plan.fault == Fault::kCappedRanges) last = std::min(last, first + plan.total - 1);
    if (plan.fault == Fault::kCutInHalf) {
      log->faultyAnswers++;
      last = std::min<int64_t>(last, static_cast<int64_t>(content.size()) - 1);
      StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                     "-" + std::to_string(last) + "/" + std::to_string(content.size()) + "\r\n\r\n" +
                                     content.substr(static_cast<size_t>(first),
                                                    static_cast<size_t>((last - first + 1) / 2)));
      return false;
    }
    // The probe's answer stops after 4 MiB (as from a server that caps its answers):
    // the rest of the file is for the range requests after it, where the faults are.
    if (number == 1) last = std::min<int64_t>(last, first + 4194304 - 1);
    std::string good = partialAnswer(content, first, last);
    if (number == 1) {
      log->firstAnswerMs = nowMs();
      log->goodAnswers++;
      if (plan.fault == Fault::kLyingTotal)
        return StandInServer::sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-5/" +
                                              std::to_string(plan.total) + "\r\nContent-Length: 6\r\n\r\n" +
                                              content.substr(0, 6));
      return StandInServer::sendAll(fd, good);
    }
    bool faulty = false;
    switch (plan.fault) {
      case Fault::kNone:
      case Fault::kCappedRanges:
        break;
      case Fault::kUnavailableFor: {
        // The outage starts with the first request after the probe, however late
        // a loaded machine sends it.
        int64_t unset = -1;
        log->outageFromMs.compare_exchange_strong(unset, nowMs());
        faulty = nowMs() - log->outageFromMs.load() < plan.duration.count();
        break;
      }
      case Fault::kUnavailable:
      case Fault::kStatus:
      case Fault::kOtherTotal:
      case Fault::kRedirect:
      case Fault::kLyingTotal:
      case Fault::kEmptyBody:
        faulty = true;
        break;
      default:
        faulty = counted->fetch_add(1) < plan.count;
        break;
    }
    if (!faulty) {
      log->goodAnswers++;
      return StandInServer::sendAll(fd, good);
    }
    log->faultyAnswers++;
    switch (plan.fault) {
      case Fault::kUnavailableFor:
      case Fault::kUnavailable:
        return StandInServer::sendAll(fd, statusAnswer(503));
      case Fault::kStatus:
        return StandInServer::sendAll(fd, statusAnswer(plan.status));
      case Fault::kLyingTotal:
        return StandInServer::sendAll(fd, statusAnswer(404));
      case Fault::kOtherTotal: {
        std::string longer = content + "x";
        return StandInServer::sendAll(fd, partialAnswer(longer, first, last));
      }
      case Fault::kRedirect:
        return StandInServer::sendAll(fd, statusAnswer(302, "Location: " + plan.location + "\r\n"));
      case Fault::kEmptyBody: {
        std::string head = good.substr(0, good.find("\r\n\r\n") + 2);
        head = head.substr(0, head.find("Content-Length:")) + "Content-Length: 0\r\n\r\n";
        return StandInServer::sendAll(fd, head);
      }
      case Fault::kEndlessHeaderLines:
        sendWithoutEnd(fd, "HTTP/1.1 206 Partial Content\r\n", "X-Filler: abcdefghijklmnopqrstuvwxyz\r\n");
        log->hangUps++;
        return false;
      case Fault::kEndlessHeaderLine:
        sendWithoutEnd(fd, "HTTP/1.1 206 Partial Content\r\nX-Filler: ", std::string(4096, 'a'));
        log->hangUps++;
        return false;
      case Fault::kCutBodyKeepOpen:
        if (StandInServer::sendAll(fd, good.substr(0, good.find("\r\n\r\n") + 4 + 1000)))
          StandInServer::waitForHangUp(fd);
        log->hangUps++;
        return false;
      case Fault::kDripHead:
        drip(fd, good.substr(0, good.find("\r\n\r\n") + 4));
        log->hangUps++;
        return false;
      case Fault::kDripBody: {
        size_t bodyAt = good.find("\r\n\r\n") + 4;
        if (StandInServer::sendAll(fd, good.substr(0, bodyAt))) drip(fd, good.substr(bodyAt));
        log->hangUps++;
        return false;
      }
      case Fault::kPastLength:
        sendWithoutEnd(fd, good, std::string(65536, 'z'));
        log->hangUps++;
        return false;
      case Fault::kNone:
      case Fault::kCappedRanges:
      case Fault::kCutInHalf:
        break;
    }
    return false;
  };
}

}  // namespace nimbrel::test
