/*
 * Runs opentracker on loopback for a given set of torrents and lets a test see a swarm as a client
 * would. The constructor writes the whitelist and configuration, picks a port and starts the
 * child; waitReady should succeed before look is called. look announces through curl and finds its
 * values in the reply by text search, without a full bencode parser.
 */
#include "tests/support/open_tracker.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/bt_peers.h"

namespace nimbrel::test {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  // With a signed char, bytes from 0x80 up would be sign-extended and print as more than two
  // digits.
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof digits, "%02X", c);
    out += digits;
  }
  return out;
}

std::string percent(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof digits, "%%%02X", c);
    out += digits;
  }
  return out;
}

// The integer after key in a bencoded dictionary text; -1 when absent.
int integerAfter(const std::string& body, const std::string& key) {
  // The length prefix keeps similar keys apart: "8:completei" does not occur in
  // "10:incompletei5e". atoi then stops at the closing "e".
  std::string marker = std::to_string(key.size()) + ":" + key + "i";
  size_t at = body.find(marker);
  if (at == std::string::npos) return -1;
  return atoi(body.c_str() + at + marker.size());
}

}  // namespace

OpenTracker::OpenTracker(const std::vector<std::string>& infoHashes) {
  // The tracker is told to run as nobody, so other users need access to the folder and its files.
  chmod(folder.path().c_str(), 0755);
  {
    // The inner block closes the list, and so flushes it, before the tracker starts.
    std::ofstream list(folder.file("whitelist.txt"));
    for (const std::string& hash : infoHashes) list << hex(hash) << "\n";
    std::ofstream(folder.file("opentracker.conf")) << "access.whitelist whitelist.txt\n";
  }
  chmod(folder.file("whitelist.txt").c_str(), 0644);
  chmod(folder.file("opentracker.conf").c_str(), 0644);
  listenPort = freePortOn("127.0.0.1");
  std::string port = std::to_string(listenPort);
  child = std::make_unique<LineProcess>(std::vector<std::string>{
      "/usr/bin/opentracker", "-i", "127.0.0.1", "-p", port, "-P", port, "-f", folder.file("opentracker.conf"), "-d",
      folder.path(), "-u", "nobody"});
}

bool OpenTracker::waitReady(std::chrono::milliseconds timeout) {
  return child->running() && waitFor([this] { return acceptsConnections("127.0.0.1", listenPort); }, timeout);
}

OpenTracker::View OpenTracker::look(const std::string& infoHash) const {
  View view;
  // This is a real announce with left=1, so the tracker may count the caller itself as an
  // incomplete peer.
  std::string command = "curl -sS --noproxy '*' --max-time 10 -w '\\n%{http_code}' '" + announceUrl() +
                        "?info_hash=" + percent(infoHash) +
                        "&peer_id=-XX0000-lookinglooki&port=1&uploaded=0&downloaded=0&left=1&compact=1' 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  // curl appends a newline and the HTTP status, so the last newline is the split even if the body
  // contains others.
  size_t split = output.rfind('\n');
  if (split == std::string::npos) return view;
  view.status = atoi(output.c_str() + split + 1);
  std::string body = output.substr(0, split);
  view.complete = integerAfter(body, "complete");
  view.incomplete = integerAfter(body, "incomplete");
  size_t at = body.find("5:peers");
  // A digit after "5:peers" is the length of a compact string; the list form starts with "l" and
  // is skipped.
  if (at != std::string::npos && at + 7 < body.size() && isdigit(static_cast<unsigned char>(body[at + 7]))) {
    size_t colon = body.find(':', at + 7);
    size_t length = static_cast<size_t>(atoi(body.c_str() + at + 7));
    std::string peers = body.substr(colon + 1, length);
    for (size_t i = 0; i + 6 <= peers.size(); i += 6) {
      const auto* p = reinterpret_cast<const unsigned char*>(peers.data() + i);
      char address[16];
      snprintf(address, sizeof address, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
      view.peers.emplace_back(address, (p[4] << 8) | p[5]);
    }
  }
  return view;
}

}  // namespace nimbrel::test
