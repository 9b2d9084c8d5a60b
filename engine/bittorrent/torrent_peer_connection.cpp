#include "engine/bittorrent/torrent_peer_connection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "engine/bittorrent/torrent_download_task.h"
#include "engine/common/engine_clock.h"
#include "engine/common/engine_log.h"
#include "engine/common/net_helpers.h"
#include "engine/common/piece_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/engine_manager.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

DownloadLocalServer* loopServer() { return EngineManager::getInstance()->getLocalServer(); }

int64_t unixSeconds() { return now_us() / 1000000; }

// Payload sizes of the messages that have a fixed one; -1 for any size.
int fixedPayload(uint8_t id) {
  switch (id) {
    case PEER_CHOKE:
    case PEER_UNCHOKE:
    case PEER_INTERESTED:
    case PEER_NOT_INTERESTED:
    case PEER_HAVE_ALL:
    case PEER_HAVE_NONE:
      return 0;
    case PEER_HAVE:
    case PEER_SUGGEST_PIECE:
    case PEER_ALLOWED_FAST:
      return 4;
    case PEER_REQUEST:
    case PEER_CANCEL:
    case PEER_REJECT_REQUEST:
      return 12;
    case PEER_PORT:
      return 2;
    default:
      return -1;
  }
}

// Small messages (requests, haves) go out at once instead of waiting for the
// acknowledgement of earlier data.
void setNoDelay(int fd) {
  int on = 1;
  if (fd >= 0) (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The kernel leaves quick acknowledgement mode on its own; set again after reads.
void setQuickAck(int fd) {
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

TorrentPeerConnection::TorrentPeerConnection(TorrentDownloadTask* task, DownloadResource* resource,
                                             const ConnectionTimersFactory& makeTimers)
    : BasePeerConnection(resource, RESOURCE_TYPE_BITTORRENT, makeTimers), task(task) {
  createTime = unixSeconds();
  if (resource) {
    resource->lastAttemptTime = createTime;
    host = resource->host;
    port = resource->port;
  }
  if (task && task->getPeerId()) memcpy(peerId, task->getPeerId(), kPeerIdLength);
  if (task && task->getInfoHash()) memcpy(infoHash, task->getInfoHash(), kInfoHashLength);
  identityPort = port;
  if (task) evidenceId = task->evidenceIdOf(host, identityPort);
  handle = loopServer()->addHandle(this);
  output = evbuffer_new();
}

TorrentPeerConnection::TorrentPeerConnection(TorrentDownloadTask* task, DownloadResource* resource,
                                             int acceptedSocket, const ConnectionTimersFactory& makeTimers)
    : BasePeerConnection(resource, RESOURCE_TYPE_BITTORRENT, makeTimers), task(task), fd(acceptedSocket) {
  incoming = true;
  createTime = unixSeconds();
  if (resource) {
    host = resource->host;
    port = resource->port;
  }
  if (task && task->getPeerId()) memcpy(peerId, task->getPeerId(), kPeerIdLength);
  if (task && task->getInfoHash()) memcpy(infoHash, task->getInfoHash(), kInfoHashLength);
  // The source port changes with every connect: the peer is named by its address
  // and the port it listens on once it said which (settleIdentity).
  handle = loopServer()->addHandle(this);
  output = evbuffer_new();
  if (fd >= 0) {
    setNoDelay(fd);
    setUpSocket(true, kIncomingReadTimeout);
  }
}

TorrentPeerConnection::~TorrentPeerConnection() {
  if (handle) loopServer()->removeHandle(this);
  releaseSocket();
  if (output) evbuffer_free(output);
  if (peerBitfield) bitfield_free(peerBitfield);
  // The records belong to the children's pickers; they are not given back here.
  requests.clear();
}

void TorrentPeerConnection::releaseSocket() {
  if (readEvent) event_free(readEvent);
  if (writeEvent) event_free(writeEvent);
  readEvent = writeEvent = nullptr;
  writeScheduled = false;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void TorrentPeerConnection::setUpSocket(bool reading, int readTimeoutSeconds) {
  event_base* base = loopServer()->getEventBase();
  readEvent = event_new(base, fd, EV_READ | EV_PERSIST, readCallback, handle);
  writeEvent = event_new(base, fd, EV_WRITE | EV_PERSIST, writeCallback, handle);
  if (reading && readEvent) {
    // The time-out restarts whenever the socket becomes readable.
    timeval timeout{readTimeoutSeconds, 0};
    event_add(readEvent, &timeout);
  }
}

int TorrentPeerConnection::connect() {
  if (closed || fd >= 0 || !resource) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (resource->isIPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    memcpy(&v6->sin6_addr, resource->ipv6, 16);
    v6->sin6_port = htons(resource->port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = resource->ipv4;
    v4->sin_port = htons(resource->port);
    length = sizeof(sockaddr_in);
  }
  fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      (policy_connect(fd, reinterpret_cast<sockaddr*>(&address), length, "bittorrent peer") != 0 &&
       errno != EINPROGRESS)) {
    if (fd >= 0 && suggests_address_change(errno)) mark_local_addresses_stale();
    releaseSocket();
    closed = true;
    return -1;
  }
  setNoDelay(fd);
  setUpSocket(false, kOutgoingReadTimeout);
  if (!readEvent || !writeEvent) {
    releaseSocket();
    closed = true;
    return -1;
  }
  // The connect completes (or fails) when the socket becomes writable.
  timeval timeout{kOutgoingReadTimeout, 0};
  event_add(writeEvent, &timeout);
  writeScheduled = true;
  return 0;
}

// ---- libevent callbacks -----------------------------------------------------

TorrentPeerConnection* TorrentPeerConnection::fromCell(void* argument) {
  auto* cell = static_cast<HandleCell*>(argument);
  if (!loopServer()->hasHandle(cell)) return nullptr;
  auto* self = static_cast<TorrentPeerConnection*>(cell->object);
  if (!BaseObject::isAlive(self) || self->closed || !self->task || !self->task->isAlive()) return nullptr;
  return self;
}

void TorrentPeerConnection::readCallback(int, short events, void* cell) {
  TorrentPeerConnection* self = fromCell(cell);
  if (!self) return;
  if (events & EV_TIMEOUT) {
    self->close();  // nothing from the peer for too long
    return;
  }
  self->onReadable();
}

void TorrentPeerConnection::writeCallback(int, short events, void* cell) {
  TorrentPeerConnection* self = fromCell(cell);
  if (!self) return;
  if (!self->connected && !self->incoming) {
    if (events & EV_TIMEOUT) {
      self->close();  // the connect did not complete in time
      return;
    }
    self->finishConnect();
    return;
  }
  if (!self->flushOutput()) return;
  self->serveQueue();
}

void TorrentPeerConnection::finishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    if (suggests_address_change(error)) mark_local_addresses_stale();
    close();
    return;
  }
  event_del(writeEvent);
  writeScheduled = false;
  timeval timeout{kOutgoingReadTimeout, 0};
  event_add(readEvent, &timeout);
  onConnected();
}

void TorrentPeerConnection::onConnected() {
  connected = true;
  if (resource) resource->state = 2;
  task->scheduleIfRunning(this);
  if (closed) return;
  uint8_t handshake[kHandshakeLength];
  build_handshake(handshake, infoHash, peerId, TorrentDownloadTask::dhtPort() != 0);
  (void)evbuffer_add(output, handshake, sizeof handshake);
  handshakeSent = true;
  (void)flushOutput();
}

// ---- input ------------------------------------------------------------------

void TorrentPeerConnection::processInput(const uint8_t* data, size_t length) {
  while (!closed && length > 0) {
    size_t part = std::min(length, PeerInputBuffer::kReadBytes);
    if (!input.append(data, part)) {
      close();  // more unparsed bytes than any message can hold
      return;
    }
    data += part;
    length -= part;
    parseInput();
  }
  if (!closed) (void)flushOutput();
}

void TorrentPeerConnection::onReadable() {
  size_t taken = 0;
  const uint64_t firstMessage = messagesHandled;
  while (!closed && taken < kReadBytesPerTurn && messagesHandled - firstMessage < kMessagesPerTurn) {
    if (task->diskBusy()) {
      // The peer's bytes wait in the socket (and the peer, once it is full) until the
      // disk caught up.
      pauseReading();
      break;
    }
    bool drained = false;
    ssize_t got = input.receive(fd, &drained);
    if (got > 0) {
      taken += static_cast<size_t>(got);
      parseInput();
      if (closed) return;
      // What the bytes asked for (requests, pieces served) leaves within the turn,
      // and carries the acknowledgement. With nothing to send it is acknowledged at
      // once: a peer that waits for the acknowledgement before its next small
      // segment does not wait out a delayed one.
      if (evbuffer_get_length(output) > 0) {
        if (!flushOutput()) return;
      } else {
        setQuickAck(fd);
      }
      // Fewer bytes than there was room for: the socket was empty. Its next bytes
      // wake the loop again, without a read here that finds nothing.
      if (drained) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close();  // end of stream or a socket error
    return;
  }
  if (!closed) (void)flushOutput();
}

void TorrentPeerConnection::parseInput() {
  if (parsing) return;  // a message handler fed more input: the outer loop parses it
  parsing = true;
  while (!closed) {
    if (!handshakeDone) {
      handshakeLength += static_cast<int>(
          input.take(handshakeBuffer + handshakeLength, static_cast<size_t>(kHandshakeLength - handshakeLength)));
      if (handshakeLength < kHandshakeLength) break;
      acceptHandshake();
      continue;
    }
    const uint8_t* body = nullptr;
    uint32_t length = 0;
    PeerInputBuffer::Result result = input.next(&body, &length);
    if (result == PeerInputBuffer::TOO_LONG) {
      close();
      break;
    }
    if (result != PeerInputBuffer::MESSAGE) break;
    ++messagesHandled;
    handleMessage(body, length);
  }
  parsing = false;
}

void TorrentPeerConnection::acceptHandshake() {
  if (memcmp(handshakeBuffer + kHandshakeInfoHashOffset, infoHash, kInfoHashLength) != 0) {
    close();
    return;
  }
  const PieceBitfield* own = task->getBitfield();
  if (!own) {  // a torrent without pieces has nothing to exchange
    close();
    return;
  }
  handshakeDone = true;
  memcpy(remotePeerId, handshakeBuffer + kHandshakePeerIdOffset, kPeerIdLength);
  uint16_t dht = TorrentDownloadTask::dhtPort();
  if (incoming && !handshakeSent) {
    uint8_t handshake[kHandshakeLength];
    build_handshake(handshake, infoHash, peerId, dht != 0);
    (void)evbuffer_add(output, handshake, sizeof handshake);
    handshakeSent = true;
  }
  peerBitfield = bitfield_create(own->bitCount, own->pieceLength, own->totalLength);
  if (!peerBitfield) {
    close();
    return;
  }
  sendBitfield();
  peerEnableDht_ = (handshakeBuffer[kReservedDhtByte] & kReservedDhtBit) != 0;
  if (peerEnableDht_ && dht != 0) sendPort(dht);
  peerEnableExtension_ = (handshakeBuffer[kReservedExtensionByte] & kReservedExtensionBit) != 0;
  if (peerEnableExtension_) (void)sendExtensionHandshake();
}

void TorrentPeerConnection::handleMessage(const uint8_t* body, uint32_t length) {
  if (length == 0) return;  // keep-alive
  uint8_t id = body[0];
  const uint8_t* payload = body + 1;
  uint32_t size = length - 1;
  int expected = fixedPayload(id);
  if (expected >= 0 && size != static_cast<uint32_t>(expected)) {
    close();  // a message of a known kind with the wrong size: the stream cannot be trusted
    return;
  }
  switch (id) {
    case PEER_CHOKE:
      onChoke();
      break;
    case PEER_UNCHOKE:
      onUnchoke();
      break;
    case PEER_INTERESTED:
      peerInterested_ = true;
      if (!amUnchoking_) sendUnchoke();
      break;
    case PEER_NOT_INTERESTED:
      peerInterested_ = false;
      break;
    case PEER_HAVE:
      onHave(read_u32_be(payload));
      break;
    case PEER_BITFIELD:
      onBitfield(payload, size);
      break;
    case PEER_REQUEST:
      onRequest(read_u32_be(payload), read_u32_be(payload + 4), read_u32_be(payload + 8));
      break;
    case PEER_PIECE:
      onPiece(payload, size);
      break;
    case PEER_CANCEL:
      onCancel(read_u32_be(payload), read_u32_be(payload + 4), read_u32_be(payload + 8));
      break;
    case PEER_PORT:
      // Handed to the DHT, which pings the peer's node, once a DHT runs.
      if (uint16_t dhtPort = static_cast<uint16_t>((payload[0] << 8) | payload[1]))
        TorrentDownloadTask::onPeerDhtPort(resource, dhtPort);
      break;
    case PEER_SUGGEST_PIECE:
    case PEER_ALLOWED_FAST:
      onSuggest(read_u32_be(payload));
      break;
    case PEER_HAVE_ALL:
      onHaveAll();
      break;
    case PEER_HAVE_NONE:
      amInterested_ = false;
      break;
    case PEER_REJECT_REQUEST:
      onReject(read_u32_be(payload), read_u32_be(payload + 4), read_u32_be(payload + 8));
      break;
    case PEER_EXTENDED:
      onExtended(payload, size);
      break;
    default:
      break;  // unknown ids are skipped
  }
}

// ---- interest ---------------------------------------------------------------

void TorrentPeerConnection::updateInterest() {
  if (task->isInteresting(peerBitfield)) {
    if (!amInterested_) sendInterested();
  } else {
    amInterested_ = false;
  }
}

void TorrentPeerConnection::onChoke() {
  int64_t now = now_us();
  chokeTimes.push_back(now);
  if (chokeTimes.size() > kMaxChokes) {
    chokeTimes.pop_front();
    if (now - chokeTimes.front() < kChokeWindowSeconds * 1000000) {
      close();  // a peer that keeps flapping costs more than it gives
      return;
    }
  }
  peerUnchoking_ = false;
  if (passPending && timers) {
    timers->cancel(ConnectionTimers::POLL_TIMER);
    passPending = false;
  }
  cancelRequests();
}

void TorrentPeerConnection::onUnchoke() {
  if (peerUnchoking_) return;
  peerUnchoking_ = true;
  // Right after a choke the requests wait a tick: a choke and unchoke pair costs
  // nothing more than the timer.
  if (!chokeTimes.empty() && now_us() - chokeTimes.back() < 1000000) {
    if (!passPending && timers) {
      passPending = true;
      timers->arm(ConnectionTimers::POLL_TIMER, 1);
    }
    return;
  }
  requestPass();
}

void TorrentPeerConnection::onHave(uint32_t piece) {
  if (piece >= static_cast<uint32_t>(peerBitfield->bitCount)) return;  // not a piece of this torrent
  if (bitfield_get(peerBitfield, static_cast<int32_t>(piece)) == 1) return;
  (void)bitfield_set(peerBitfield, static_cast<int32_t>(piece), 1);
  task->notePeerPiece(&peerViews, static_cast<int32_t>(piece));
  if (!task->wantsPiece(static_cast<int32_t>(piece))) return;
  if (!amInterested_) sendInterested();
  if (peerUnchoking_ && room() > 0) requestPass();
}

void TorrentPeerConnection::onBitfield(const uint8_t* bits, uint32_t length) {
  if (length != static_cast<uint32_t>(peerBitfield->byteLength)) return;  // wrong size: ignored
  (void)bitfield_load(peerBitfield, bits, peerBitfield->byteLength);
  // Spare bits past the last piece mean nothing.
  int spare = peerBitfield->byteLength * 8 - peerBitfield->bitCount;
  if (spare > 0) peerBitfield->bits[peerBitfield->byteLength - 1] &= static_cast<uint8_t>(0xFF << spare);
  peerViews.clear();
  updateInterest();
}

void TorrentPeerConnection::onHaveAll() {
  (void)bitfield_set_all(peerBitfield);
  peerViews.clear();
  updateInterest();
}

void TorrentPeerConnection::onSuggest(uint32_t piece) {
  if (piece >= static_cast<uint32_t>(peerBitfield->bitCount)) return;
  int index = static_cast<int>(piece);
  if (suggestedPieces.size() >= kMaxSuggestedPieces) return;
  if (std::find(suggestedPieces.begin(), suggestedPieces.end(), index) != suggestedPieces.end()) return;
  suggestedPieces.push_back(index);
  if (peerUnchoking_ && amInterested_ && activeCount == 0) wake();
}

// ---- requesting -------------------------------------------------------------

void TorrentPeerConnection::pauseReading() {
  if (readingPaused || !readEvent) return;
  event_del(readEvent);
  readingPaused = true;
  // Requests are not late, and the peer's rate is not sampled, while this side
  // does not read their answers.
  timers->cancel(ConnectionTimers::REQUEST_TIMER);
  tickArmed = false;
}

void TorrentPeerConnection::resumeReading() {
  if (closed) return;
  if (!readingPaused || fd < 0 || !readEvent) {
    // Reading went on, but a pass that met the full disk asked for nothing: with
    // every answer in, no byte from the peer would run the next one.
    if (passWaitsForDisk) requestPass();
    return;
  }
  readingPaused = false;
  timeval timeout{incoming ? kIncomingReadTimeout : kOutgoingReadTimeout, 0};
  event_add(readEvent, &timeout);
  tickBytes = 0;
  stalledTicks = 0;
  if (!outstanding.empty()) armRequestTick();
  requestPass();
}

int TorrentPeerConnection::poll() {
  passPending = false;
  requestPass();
  return 0;
}

int TorrentPeerConnection::canRetry() { return task->isInteresting(peerBitfield) ? 1 : 0; }

int TorrentPeerConnection::room() const {
  int free = window - static_cast<int>(activeCount);
  int total = static_cast<int>(kMaxBlocksInFlight) - static_cast<int>(outstanding.size());
  return std::max(0, std::min(free, total));
}

bool TorrentPeerConnection::settleIdentity() {
  if (evidenceId != 0) return true;
  if (task->isBanned(host, identityPort)) {
    close();  // a peer dropped for bad pieces, come back
    return false;
  }
  evidenceId = task->evidenceIdOf(host, identityPort);
  return true;
}

void TorrentPeerConnection::requestPass() {
  if (closed || !handshakeDone || !amInterested_ || !peerUnchoking_) return;
  if (!settleIdentity()) return;
  // Asked again once the disk drained.
  passWaitsForDisk = task->diskBusy();
  if (passWaitsForDisk) return;
  if (activeCount == 0 && !task->isInteresting(peerBitfield)) {
    sendNotInterested();
    if (peerInterested_ || !outstanding.empty()) return;  // still served by this side
    // Neither side wants anything of the other.
    if (resource) {
      resource->usable = false;
      resource->disabledAt = unixSeconds();
    }
    close();
    return;
  }
  int wanted = room();
  if (wanted <= 0) return;
  // The buffer of the last pass, taken for this one (a pass run from within
  // this one makes its own).
  std::vector<PickedBlock> picked = std::move(pickedBuffer);
  picked.clear();
  picked.reserve(static_cast<size_t>(wanted));
  (void)task->pickBlocks(serial, evidenceId, peerBitfield, &peerViews, &held, suggestedPieces, wanted, &picked);
  size_t before = activeCount;
  // Blocks picked one after the other that lie next to each other in one 16 KiB
  // stretch of a piece (small files' blocks, in stream order) go out as one request.
  std::vector<WireKey> joined = std::move(joinBuffer);
  joined.clear();
  for (const PickedBlock& block : picked) {
    if (closed) return;
    WireKey key;
    bool fresh = false;
    if (!addBlockRequest(block.slot, block.block, &key, &fresh)) {
      // No request can be made for it: given back at once.
      auto slot = held.find(block.slot);
      if (slot != held.end()) slot->second.erase(block.block);
      task->releaseRequest(block.slot, block.block);
      continue;
    }
    if (!fresh) continue;
    if (!joined.empty()) {
      const WireKey& last = joined.back();
      bool beside = key.piece == last.piece && key.begin == last.begin + last.length &&
                    key.begin / TorrentLayout::kBlockLength == joined.front().begin / TorrentLayout::kBlockLength;
      if (!beside) {
        sendJoinedRequest(joined);
        joined.clear();
      }
    }
    joined.push_back(key);
  }
  if (!joined.empty() && !closed) sendJoinedRequest(joined);
  joinBuffer = std::move(joined);
  pickedBuffer = std::move(picked);
  if (before == 0 && activeCount > 0) stalledTicks = 0;
  if (activeCount > 0) armRequestTick();
}

bool TorrentPeerConnection::wireKeyOf(int slot, int block, WireKey* key) const {
  ByteSpan span = task->requestSpan(slot, block);
  const PieceBitfield* own = task->getBitfield();
  if (span.length == 0 || !own) return false;
  uint64_t pieceLength = static_cast<uint64_t>(own->pieceLength);
  *key = {static_cast<uint32_t>(span.offset / pieceLength), static_cast<uint32_t>(span.offset % pieceLength),
          static_cast<uint32_t>(span.length)};
  return true;
}

bool TorrentPeerConnection::addBlockRequest(int slot, int block, WireKey* key, bool* fresh) {
  *fresh = false;
  if (!wireKeyOf(slot, block, key)) return false;
  auto existing = outstanding.find(*key);
  if (existing != outstanding.end()) {
    // Asked before and given up on after a time-out: the peer may still send it.
    if (existing->second.active) return true;
    existing->second.active = true;
    activeCount += 1;
    return true;
  }
  outstanding.emplace(*key, Outstanding{slot, block, true, *key});
  task->noteRequestSent(slot, block, this);
  activeCount += 1;
  *fresh = true;
  return true;
}

void TorrentPeerConnection::sendJoinedRequest(const std::vector<WireKey>& keys) {
  const WireKey& first = keys.front();
  WireKey wire{first.piece, first.begin, keys.back().begin + keys.back().length - first.begin};
  if (keys.size() > 1)
    for (const WireKey& key : keys) {
      auto entry = outstanding.find(key);
      if (entry != outstanding.end()) entry->second.wire = wire;
    }
  requestsSent += 1;
  uint8_t payload[12];
  write_u32_be(payload, wire.piece);
  write_u32_be(payload + 4, wire.begin);
  write_u32_be(payload + 8, wire.length);
  sendMessage(PEER_REQUEST, payload, sizeof payload);
}

std::vector<TorrentPeerConnection::WireKey> TorrentPeerConnection::blocksOfWire(const WireKey& wire) const {
  std::vector<WireKey> keys;
  for (auto it = outstanding.lower_bound(WireKey{wire.piece, wire.begin, 0});
       it != outstanding.end() && it->first.piece == wire.piece && it->first.begin < wire.begin + wire.length; ++it)
    if (it->second.wire == wire) keys.push_back(it->first);
  return keys;
}

void TorrentPeerConnection::sendCancel(const WireKey& key) {
  uint8_t payload[12];
  write_u32_be(payload, key.piece);
  write_u32_be(payload + 4, key.begin);
  write_u32_be(payload + 8, key.length);
  sendMessage(PEER_CANCEL, payload, sizeof payload);
}

void TorrentPeerConnection::removeRequest(std::map<WireKey, Outstanding>::iterator entry, bool giveBack) {
  Outstanding request = entry->second;
  outstanding.erase(entry);
  task->noteRequestEnded(request.slot, request.block, this);
  if (!request.active) return;
  activeCount -= 1;
  auto slot = held.find(request.slot);
  if (slot != held.end()) {
    slot->second.erase(request.block);
    if (slot->second.empty()) held.erase(slot);
  }
  if (giveBack) task->releaseRequest(request.slot, request.block);
}

void TorrentPeerConnection::wake() {
  if (closed || !handshakeDone || !amInterested_ || !peerUnchoking_ || passPending || room() <= 0 || !timers) return;
  passPending = true;
  timers->arm(ConnectionTimers::POLL_TIMER, 0);
}

void TorrentPeerConnection::armRequestTick() {
  if (tickArmed || closed || !timers) return;
  tickArmed = true;
  timers->arm(ConnectionTimers::REQUEST_TIMER, 1);
}

void TorrentPeerConnection::onRequestTimeout() {
  tickArmed = false;
  if (closed) return;
  bool delivered = tickBytes > 0;
  // The rate is sampled only while blocks were asked for.
  if (activeCount > 0 || delivered) {
    rate = rateKnown ? (rate + tickBytes) / 2 : tickBytes;
    rateKnown = true;
    int cap = static_cast<int>(std::min<uint64_t>(kMaxBlocksInFlight, rate * kQueueSeconds / TorrentLayout::kBlockLength));
    window = std::min(window, std::max(cap, kMinWindow));
  }
  tickBytes = 0;
  // Requests given up on that fill the whole pipeline leave no room to ask the peer
  // again: the silence counts as if they were still asked for.
  if (activeCount > 0 || (!outstanding.empty() && room() == 0)) {
    stalledTicks = delivered ? 0 : stalledTicks + 1;
    int limit = kSilentTimeoutTicks;
    if (rate > 0)
      limit = static_cast<int>(std::clamp<uint64_t>(2 * TorrentLayout::kBlockLength / rate + 1, kSilentTimeoutTicks,
                                                    kMaxTimeoutTicks));
    if (stalledTicks >= limit) {
      timeOutRequests();
      if (closed) return;
    }
  }
  if (!outstanding.empty()) armRequestTick();
}

void TorrentPeerConnection::timeOutRequests() {
  stalledTicks = 0;
  window = 1;
  for (auto& entry : outstanding) {
    Outstanding& request = entry.second;
    if (!request.active) continue;
    request.active = false;
    task->releaseRequest(request.slot, request.block);
  }
  activeCount = 0;
  held.clear();
  if (++timeoutsWithoutBlock >= 2) {
    close();  // a peer that answers nothing at all
    return;
  }
  // The blocks go to other peers at once.
  task->wakeIdleConnections();
}

void TorrentPeerConnection::onPiece(const uint8_t* body, uint32_t size) {
  if (size <= 8) {
    close();
    return;
  }
  uint32_t piece = read_u32_be(body), begin = read_u32_be(body + 4), length = size - 8;
  const WireKey wire{piece, begin, length};
  const uint8_t* data = body + 8;
  bool answered = false;
  uint64_t taken = 0;
  // Each block it asks for, at its place in the answer.
  for (const WireKey& key : blocksOfWire(wire)) {
    auto entry = outstanding.find(key);
    if (entry == outstanding.end()) continue;
    answered = true;
    taken += key.length;
    takeBlock(entry, data + (key.begin - begin), key.length);
    if (closed) return;
  }
  // Blocks of it that this side stopped waiting for still count.
  for (auto it = recentlyCancelled.begin(); taken < length && it != recentlyCancelled.end();) {
    if (!(it->wire == wire)) {
      ++it;
      continue;
    }
    Cancelled request = *it;
    it = recentlyCancelled.erase(it);
    answered = true;
    taken += request.key.length;
    takeLateBlock(request, data + (request.key.begin - begin), request.key.length);
    if (closed) return;
  }
  if (!answered) {
    unmatchedBlocks += 1;  // never asked for, or sent twice: dropped
    if (unmatchedBlocks > kMaxUnrequestedBlocks) {
      engine_logf("torrent peer %s:%u: closed after %" PRIu64 " blocks nobody asked for", host.c_str(), static_cast<unsigned>(port),
                  unmatchedBlocks);
      if (resource) {
        resource->usable = false;
        resource->disabledAt = unixSeconds();
      }
      close();
    }
    return;
  }
  // Slow start: one block more in flight for every block received, up to the cap.
  if (window < static_cast<int>(kMaxBlocksInFlight) &&
      (!rateKnown || window < static_cast<int>(rate * kQueueSeconds / TorrentLayout::kBlockLength)))
    window += 1;
  if (room() >= std::max(1, window / 4)) requestPass();
}

void TorrentPeerConnection::takeBlock(std::map<WireKey, Outstanding>::iterator entry, const uint8_t* data,
                                      uint32_t length) {
  int slot = entry->second.slot, block = entry->second.block;
  bool wasActive = entry->second.active;
  downsz += length;
  tickBytes += length;
  timeoutsWithoutBlock = 0;
  if (resource) resource->delivered = true;
  if (task->writeBlock(slot, block, data, static_cast<int>(length)) != 0) {
    removeRequest(entry, true);
    return;
  }
  removeRequest(entry, false);
  if (task->markPieceDone(slot, block, evidenceId)) {
    task->addDownloadedBytes(static_cast<int>(length));
    task->onBlockArrived(slot, block, this);
  } else if (wasActive) {
    // Dropped (a copy came first, or the child is gone): the request is over.
    task->releaseRequest(slot, block);
  }
}

void TorrentPeerConnection::takeLateBlock(const Cancelled& request, const uint8_t* data, uint32_t length) {
  downsz += length;
  tickBytes += length;
  timeoutsWithoutBlock = 0;
  if (resource) resource->delivered = true;
  // A copy that came first from another peer, or a file that went, drops it.
  if (task->writeBlock(request.slot, request.block, data, static_cast<int>(length)) != 0) return;
  if (task->markPieceDone(request.slot, request.block, evidenceId)) {
    task->addDownloadedBytes(static_cast<int>(length));
    task->onBlockArrived(request.slot, request.block, this);
  }
}

void TorrentPeerConnection::rememberCancelled(const WireKey& key, const Outstanding& request) {
  recentlyCancelled.push_back(Cancelled{key, request.slot, request.block, request.wire});
  if (recentlyCancelled.size() > kMaxRecentlyCancelled) recentlyCancelled.pop_front();
}

void TorrentPeerConnection::onReject(uint32_t piece, uint32_t begin, uint32_t length) {
  std::vector<WireKey> blocks = blocksOfWire(WireKey{piece, begin, length});
  if (blocks.empty()) return;
  for (const WireKey& key : blocks) {
    auto entry = outstanding.find(key);
    if (entry != outstanding.end()) removeRequest(entry, true);
  }
  // The block is asked for again (of any peer) on the next tick, not at once: a
  // peer cannot make this side pick in answer to every reject.
  if (!passPending && timers) {
    passPending = true;
    timers->arm(ConnectionTimers::POLL_TIMER, 1);
  }
}

void TorrentPeerConnection::cancelRequests() {
  bool gaveBack = activeCount > 0;
  for (auto& entry : outstanding) {
    task->noteRequestEnded(entry.second.slot, entry.second.block, this);
    if (entry.second.active) task->releaseRequest(entry.second.slot, entry.second.block);
    // Blocks already on their way still come.
    rememberCancelled(entry.first, entry.second);
  }
  outstanding.clear();
  held.clear();
  activeCount = 0;
  if (gaveBack) task->wakeIdleConnections();
}

void TorrentPeerConnection::forgetRequestsOf(int slot) {
  bool any = false;
  for (auto it = outstanding.begin(); it != outstanding.end();) {
    if (it->second.slot != slot) {
      ++it;
      continue;
    }
    if (it->second.active) activeCount -= 1;
    task->noteRequestEnded(slot, it->second.block, this);
    rememberCancelled(it->first, it->second);
    it = outstanding.erase(it);
    any = true;
  }
  held.erase(slot);
  if (any) wake();
}

void TorrentPeerConnection::dropDuplicate(int slot, int block) {
  WireKey key;
  if (outstanding.empty() || !wireKeyOf(slot, block, &key)) return;
  auto entry = outstanding.find(key);
  if (entry == outstanding.end()) return;
  const WireKey wire = entry->second.wire;
  rememberCancelled(key, entry->second);
  removeRequest(entry, false);
  // The request goes once none of the blocks it asks for is waited for.
  if (blocksOfWire(wire).empty()) sendCancel(wire);
  wake();
}

// ---- serving ----------------------------------------------------------------

bool TorrentPeerConnection::outputFull() const {
  return fd < 0 || evbuffer_get_length(output) >= kUploadHighWater;
}

void TorrentPeerConnection::onRequest(uint32_t piece, uint32_t begin, uint32_t length) {
  const PieceBitfield* own = task->getBitfield();
  if (!own || piece >= static_cast<uint32_t>(own->bitCount) || bitfield_get(own, static_cast<int32_t>(piece)) != 1)
    return;  // only verified pieces are served
  if (length == 0 || length > kMaxServedLength) return;
  ByteSpan span = task->getLayout().pieceSpan(static_cast<int32_t>(piece));
  if (static_cast<uint64_t>(begin) + length > span.length) return;
  Upload upload{piece, begin, length};
  if (uploadQueue.empty() && !outputFull()) {
    (void)serve(upload);
  } else if (uploadQueue.size() < kMaxQueuedUploads) {
    uploadQueue.push_back(upload);
  }
}

void TorrentPeerConnection::onCancel(uint32_t piece, uint32_t begin, uint32_t length) {
  for (auto it = uploadQueue.begin(); it != uploadQueue.end(); ++it) {
    if (it->piece == piece && it->begin == begin && it->length == length) {
      uploadQueue.erase(it);
      return;
    }
  }
}

bool TorrentPeerConnection::serve(const Upload& upload) {
  size_t total = 13 + static_cast<size_t>(upload.length);
  evbuffer_iovec space;
  // The block is read from disk straight into the socket's output.
  if (evbuffer_reserve_space(output, static_cast<ev_ssize_t>(total), &space, 1) != 1 || space.iov_len < total)
    return false;
  auto* bytes = static_cast<uint8_t*>(space.iov_base);
  write_u32_be(bytes, upload.length + 9);
  bytes[4] = PEER_PIECE;
  write_u32_be(bytes + 5, upload.piece);
  write_u32_be(bytes + 9, upload.begin);
  if (task->readBlock(static_cast<int>(upload.piece), upload.begin, bytes + 13, static_cast<int>(upload.length)) != 0)
    return false;  // nothing is committed
  space.iov_len = total;
  if (evbuffer_commit_space(output, &space, 1) != 0) return false;
  uploadsz += upload.length;
  task->addUploadedBytes(static_cast<int>(upload.length));
  scheduleWrite();
  return true;
}

void TorrentPeerConnection::serveQueue() {
  while (!closed && !uploadQueue.empty() && !outputFull()) {
    Upload next = uploadQueue.front();
    uploadQueue.pop_front();
    (void)serve(next);
  }
}

// ---- output -----------------------------------------------------------------

void TorrentPeerConnection::sendMessage(uint8_t id, const uint8_t* payload, size_t length) {
  if (fd < 0 || closed) return;
  uint8_t header[5];
  write_u32_be(header, static_cast<uint32_t>(length + 1));
  header[4] = id;
  (void)evbuffer_add(output, header, sizeof header);
  if (length > 0) (void)evbuffer_add(output, payload, length);
  scheduleWrite();
}

void TorrentPeerConnection::scheduleWrite() {
  // While parsing, the output is flushed once the input is done.
  if (writeScheduled || parsing || fd < 0 || closed || (!connected && !incoming)) return;
  if (writeEvent && event_add(writeEvent, nullptr) == 0) writeScheduled = true;
}

bool TorrentPeerConnection::flushOutput() {
  if (fd < 0 || closed || (!connected && !incoming)) return true;
  while (evbuffer_get_length(output) > 0) {
    int written = evbuffer_write(output, fd);
    if (written > 0) continue;
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close();
    return false;
  }
  if (evbuffer_get_length(output) > 0) {
    if (!writeScheduled && writeEvent && event_add(writeEvent, nullptr) == 0) writeScheduled = true;
  } else if (writeScheduled) {
    event_del(writeEvent);
    writeScheduled = false;
  }
  return true;
}

void TorrentPeerConnection::sendBitfield() {
  const PieceBitfield* own = task->getBitfield();
  if (!own) return;
  sendMessage(PEER_BITFIELD, own->bits, static_cast<size_t>(own->byteLength));
  bitfieldSent = true;
}

void TorrentPeerConnection::sendHave(uint32_t piece) {
  if (!bitfieldSent) return;  // the bitfield, sent later, names the piece
  uint8_t payload[4];
  write_u32_be(payload, piece);
  sendMessage(PEER_HAVE, payload, sizeof payload);
}

void TorrentPeerConnection::sendInterested() {
  amInterested_ = true;
  sendMessage(PEER_INTERESTED, nullptr, 0);
}

void TorrentPeerConnection::sendNotInterested() {
  if (!amInterested_) return;
  amInterested_ = false;
  sendMessage(PEER_NOT_INTERESTED, nullptr, 0);
}

void TorrentPeerConnection::sendUnchoke() {
  amUnchoking_ = true;
  sendMessage(PEER_UNCHOKE, nullptr, 0);
}

void TorrentPeerConnection::sendKeepAlive() {
  if (fd < 0 || closed) return;
  uint8_t zero[4] = {};
  (void)evbuffer_add(output, zero, sizeof zero);
  scheduleWrite();
}

void TorrentPeerConnection::sendPort(uint16_t dhtPort) {
  uint8_t payload[2] = {static_cast<uint8_t>(dhtPort >> 8), static_cast<uint8_t>(dhtPort)};
  sendMessage(PEER_PORT, payload, sizeof payload);
}

// ---- closing ----------------------------------------------------------------

void TorrentPeerConnection::close() {
  if (closed) return;

  onClosed();
  closed = true;
}

void TorrentPeerConnection::onClosed() {
  if (closed || !isAlive() || !task) return;
  closed = true;
  if (handle) {
    loopServer()->removeHandle(this);
    handle = nullptr;
  }
  BasePeerConnection::onClosed();
  bool gaveBack = activeCount > 0;
  for (const auto& entry : outstanding) {
    task->noteRequestEnded(entry.second.slot, entry.second.block, this);
    if (entry.second.active) task->releaseRequest(entry.second.slot, entry.second.block);
  }
  outstanding.clear();
  held.clear();
  activeCount = 0;
  peerViews.clear();
  uploadQueue.clear();
  releaseSocket();
  if (resource) resource->state = 0;
  if (gaveBack) task->wakeIdleConnections();
  if (connected) {
    task->onConnectionClosed(this);
  } else {
    if (resource) {
      resource->failures += 1;
      resource->lastFailureTime = unixSeconds();
    }
    task->onConnectionFailed(this);
  }
}

}  // namespace nimbrel
