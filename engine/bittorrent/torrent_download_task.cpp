// The torrent task's life: reading the .torrent file, the children and their three
// running childSlots, the selection, the combined status.
#include "engine/download/service_request.h"
#include "engine/bittorrent/torrent_download_task.h"

#include <atomic>
#include <event2/event.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include "engine/bittorrent/dht_manager.h"
#include "engine/bittorrent/incoming_peer_listener.h"
#include "engine/bittorrent/piece_verifier.h"
#include "engine/bittorrent/torrent_file_task.h"
#include "engine/bittorrent/torrent_file_writer.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "engine/bittorrent/torrent_registry.h"
#include "engine/common/bencode_view.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"
#include "engine/common/file_utils.h"
#include "engine/common/piece_bitfield.h"
#include "engine/common/torrent_info.h"
#include "engine/common/utils.h"
#include "engine/download/download_bitfield.h"
#include "engine/download/download_local_server.h"
#include "engine/download/download_resource.h"
#include "engine/download/download_task.h"
#include "engine/download/engine_manager.h"
#include "engine/download/save_batch.h"
#include "platform/path.h"

namespace nimbrel {
namespace {

// Largest .torrent file read, bytes.
constexpr std::streamsize kMaxTorrentFileBytes = 64 * 1024 * 1024;

event_base* loopBase() { return EngineManager::getInstance()->getLocalServer()->getEventBase(); }

void childFinishedCallback(void* parent, DownloadTask* child) {
  static_cast<TorrentDownloadTask*>(parent)->onChildFinished(child);
}

void childPieceDoneCallback(void* parent, int childId, int fileIndex, uint64_t fileStart, int piece) {
  static_cast<TorrentDownloadTask*>(parent)->onChildPieceDone(childId, fileIndex, fileStart, piece);
}

void childPiecesWrittenCallback(void* parent, DownloadTask* child, int firstPiece, int count) {
  static_cast<TorrentDownloadTask*>(parent)->onChildPiecesWritten(child, firstPiece, count);
}

bool childVerifiedCallback(void* parent, DownloadTask* child) {
  return static_cast<TorrentDownloadTask*>(parent)->isChildVerified(child);
}

void childReceivedCallback(void* parent, DownloadTask* child) {
  static_cast<TorrentDownloadTask*>(parent)->onChildReceived(child);
}

uint64_t childCheckedBytesCallback(void* parent, DownloadTask* child, uint64_t offset, uint64_t wanted) {
  return static_cast<TorrentDownloadTask*>(parent)->checkedBytes(child, offset, wanted);
}

void childStatusCallback(void* parent, DownloadTask*, const TaskStatus& before, const TaskStatus& after) {
  static_cast<TorrentDownloadTask*>(parent)->onChildStatus(before, after);
}

// Byte-wise ascending order of the last path part.
bool fileNameLess(const TorrentInfoFile* a, const TorrentInfoFile* b) {
  static const std::string none;
  const std::string& x = a->path.empty() ? none : a->path.back();
  const std::string& y = b->path.empty() ? none : b->path.back();
  return x < y;
}

TorrentDownloadTask::DhtPortFunction installedDhtPort = nullptr;
TorrentDownloadTask::DhtPingFunction installedDhtPing = nullptr;

void installTorrentHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    EngineManager::setTorrentHooks(
        [](BaseDownloadTask* task, int fileIndex, TaskStatus* status) {
          return static_cast<TorrentDownloadTask*>(task)->getSubTaskStatus(fileIndex, status);
        },
        [](BaseDownloadTask* task, const std::vector<int>& fileIndexes) {
          (void)static_cast<TorrentDownloadTask*>(task)->updateIndex(fileIndexes);
        },
        [](BaseDownloadTask* task, int fileIndex) -> BaseDownloadTask* {
          return static_cast<TorrentDownloadTask*>(task)->getSubTask(fileIndex);
        });
  });
}

}  // namespace

BaseDownloadTask* makeTorrentTask(const TaskInfo& record) {
  installTorrentHooks();
  return new TorrentDownloadTask(record.id, record.name, record.savePath, record.torrentPath, record.fileIndexes,
                                 record.token, record.singleFileName);
}

void TorrentDownloadTask::setDhtHooks(DhtPortFunction port, DhtPingFunction ping) {
  installedDhtPort = port;
  installedDhtPing = ping;
}

uint16_t TorrentDownloadTask::dhtPort() { return installedDhtPort ? installedDhtPort() : 0; }

void TorrentDownloadTask::onPeerDhtPort(const DownloadResource* peer, uint16_t port) {
  if (installedDhtPing && peer) installedDhtPing(peer, port);
}

TorrentDownloadTask::TorrentDownloadTask(int id, std::string name, std::string savePath, std::string torrentPath,
                                         std::vector<int> fileIndexes, std::string token,
                                         std::string singleFileName)
    : BaseDownloadTask(id, std::move(name), std::move(savePath), TASK_TYPE_TORRENT, std::move(token)),
      torrentPath(std::move(torrentPath)),
      singleFileName(std::move(singleFileName)),
      fileIndexes(std::move(fileIndexes)) {}

TorrentDownloadTask::~TorrentDownloadTask() {
  if (DHTManager* dht = DHTManager::existingInstance()) dht->removeTorrent(this);
  TorrentRegistry::getInstance()->removeTorrent(this);
  stopAnnouncing();
  if (peerWakeTimer) event_free(peerWakeTimer);
  peerWakeTimer = nullptr;  // nothing below may arm it again
  if (failureTimer) event_free(failureTimer);
  failureTimer = nullptr;
  verifier.reset();
  for (TorrentPeerConnection* connection : connections) delete connection;
  // Children still listed were never handed to a deletion timer (stop did not run).
  if (finishedTimer) event_free(finishedTimer);
  finishedTimer = nullptr;
  for (auto& entry : selectedFiles) delete entry.second.task;
  for (DownloadTask* child : sideChildren) delete child;
  writer.reset();
  if (bitfield) bitfield_free(bitfield);
  for (DownloadResource* resource : resources) delete resource;
}

std::mutex& TorrentDownloadTask::statusMutex() {
  TaskInfo* info = getTaskInfo();
  return info && info->manager ? info->manager->getTaskMutex() : ownStatusMutex;
}

void TorrentDownloadTask::setState(int newState) {
  std::lock_guard<std::mutex> lock(statusMutex());
  state = newState;
  TaskInfo* info = getTaskInfo();
  if (info && info->manager) info->manager->noteStatusChangedLocked(id, true);
}

int TorrentDownloadTask::currentState() {
  std::lock_guard<std::mutex> lock(statusMutex());
  return state;
}

int TorrentDownloadTask::fail() {
  setState(TASK_STATE_STOPPED);
  return -1;
}

// ---- start ------------------------------------------------------------------

int TorrentDownloadTask::loadTorrent() {
  std::ifstream file(to_local_path(torrentPath), std::ios::binary | std::ios::ate);
  if (!file) {
    engine_logf("torrent %d: cannot open %s", id, torrentPath.c_str());
    return -1;
  }
  std::streamsize size = file.tellg();
  if (size < 0 || size > kMaxTorrentFileBytes) {
    engine_logf("torrent %d: %s is not a file of at most %lld bytes", id, torrentPath.c_str(),
                static_cast<long long>(kMaxTorrentFileBytes));
    return -1;
  }
  std::string content(static_cast<size_t>(size), '\0');
  file.seekg(0);
  if (!file.read(&content[0], size)) return -1;
  try {
    const BencodeView view(content);
    torrentInfo = std::make_unique<TorrentInfo>(view);
  } catch (const std::exception& error) {
    engine_logf("torrent %d: %s is not a usable .torrent file: %s", id, torrentPath.c_str(), error.what());
    torrentInfo.reset();
    return -1;
  }
  std::string reason;
  if (check_torrent_info(*torrentInfo, &reason) != 0) {
    engine_logf("torrent %d: %s", id, reason.c_str());
    torrentInfo.reset();
    return -1;
  }
  // Children store 16 KiB blocks lined up with the pieces: a piece must be made of
  // whole blocks.
  if (torrentInfo->pieceLength % static_cast<int32_t>(TorrentLayout::kBlockLength) != 0) {
    engine_logf("torrent %d: piece length %d is not a multiple of 16 KiB", id, torrentInfo->pieceLength);
    torrentInfo.reset();
    return -1;
  }
  if (torrentInfo->infoHash.size() != 2 * kInfoHashLength ||
      !hex_decode(infoHash, torrentInfo->infoHash.c_str(), 2 * kInfoHashLength)) {
    torrentInfo.reset();
    return -1;
  }
  return 0;
}

void TorrentDownloadTask::start() { (void)startTorrent(); }

int TorrentDownloadTask::startTorrent() {
  if (started || stopped) return currentState() == TASK_STATE_STOPPED ? -1 : 0;
  if (fileIndexes.empty()) return fail();
  if (loadTorrent() != 0) return fail();
  // A selection naming no file of this torrent (a stored selection of another
  // metainfo) would leave a task without children running for ever.
  size_t fileCount = torrentInfo->files.size();
  if (std::none_of(fileIndexes.begin(), fileIndexes.end(),
                   [fileCount](int index) { return index >= 0 && static_cast<size_t>(index) < fileCount; }))
    return fail();
  setState(TASK_STATE_RUNNING);
  singleFile = torrentInfo->files.size() == 1;
  make_peer_id(peerId);
  std::vector<uint64_t> lengths;
  lengths.reserve(torrentInfo->files.size());
  for (const TorrentInfoFile& file : torrentInfo->files) lengths.push_back(static_cast<uint64_t>(file.length));
  layout = TorrentLayout(lengths, static_cast<uint32_t>(torrentInfo->pieceLength));
  if (layout.pieceCount() > 0) {
    bitfield = bitfield_create(layout.pieceCount(), torrentInfo->pieceLength,
                               static_cast<int64_t>(layout.totalLength()));
    if (!bitfield) return fail();
  }
  pieceChecks.assign(static_cast<size_t>(layout.pieceCount()), PIECE_OPEN);
  pendingFiles.reset(layout.fileCount());
  started = true;
  writer = std::make_unique<TorrentFileWriter>(EngineManager::getInstance()->getLocalServer());
  writer->setDrainedHandler([this] { onWriterDrained(); });
  writer->setPieceGeometry(static_cast<uint32_t>(torrentInfo->pieceLength), layout.totalLength());
  saves = std::make_unique<SaveBatch>(loopBase());
  verifier = std::make_unique<PieceVerifier>(
      EngineManager::getInstance()->getLocalServer(),
      [this](const PieceVerifier::Answer& answer) {
        if (answer.outcome == PieceVerifier::UNREADABLE && answer.generation == generation && !stopped)
          noteUnreadablePart(answer.piece, answer.failedPart, answer.error);
        onCheckAnswer(answer.piece, answer.generation, answer.outcome);
      });

  diskPaths = torrent_file_paths(torrentInfo->files);
  std::vector<const TorrentInfoFile*> sorted;
  sorted.reserve(torrentInfo->files.size());
  for (const TorrentInfoFile& file : torrentInfo->files) sorted.push_back(&file);
  std::stable_sort(sorted.begin(), sorted.end(), fileNameLess);
  std::vector<bool> selected(torrentInfo->files.size(), false);
  for (int index : fileIndexes)
    if (index >= 0 && static_cast<size_t>(index) < selected.size()) selected[static_cast<size_t>(index)] = true;
  std::vector<int> selection;
  uint64_t selectedBytes = 0;
  for (const TorrentInfoFile* file : sorted) {
    if (!selected[static_cast<size_t>(file->index)]) continue;
    selection.push_back(file->index);
    selectedBytes += static_cast<uint64_t>(file->length);
  }
  // The free space is asked once for the whole selection; only when it falls short
  // (or a file is over a size limit) does each file ask for itself as it starts.
  roomForSelection = file_system_can_hold(join_path(to_local_path(savePath), ""), selectedBytes);
  refreshLayout(selection);
  roomForSelection = false;

  // The DHT manager serves the torrent (DHT, UDP trackers, incoming peers).
  DHTManager::getInstance()->addTorrent(this);
  startAnnouncing();
  schedulePeers();
  return 0;
}

// ---- children ---------------------------------------------------------------

DownloadTask* TorrentDownloadTask::makeChildTask(int fileIndex, uint64_t start, uint64_t length, bool side) {
  std::string folder, name;
  if (side) {
    folder = sidePartFolder();
    name = std::to_string(fileIndex) + "-" + std::to_string(start) + ".part";
  } else if (singleFile && !singleFileName.empty()) {
    // The download's own name for the torrent's only file (the child sanitises it).
    folder = savePath;
    name = singleFileName;
  } else {
    // Sanitised (nothing leaves the save folder) and distinct from the other files'.
    const std::vector<std::string>& parts = diskPaths[static_cast<size_t>(fileIndex)];
    name = parts.back();
    size_t folderLength = savePath.size();
    for (size_t i = 0; i + 1 < parts.size(); ++i) folderLength += 1 + parts[i].size();
    folder.reserve(folderLength);
    folder = savePath;
    for (size_t i = 0; i + 1 < parts.size(); ++i) append_path(&folder, parts[i]);
  }
  // Each folder is made once for all its files; one that cannot be made fails the
  // child when it starts, with the reason.
  std::string localFolder = to_local_path(folder);
  auto made = madeFolders.find(localFolder);
  bool emptied = false;
  if (made == madeFolders.end() && make_dirs_for_path(localFolder.c_str(), &emptied) == 0)
    made = madeFolders.emplace(localFolder, emptied).first;
  ChildGrid grid{{start, length}};
  std::string link;
  link.reserve(6 + torrentInfo->infoHash.size() + 11);
  link.append("bt://").append(torrentInfo->infoHash).append("/").append(std::to_string(fileIndex));
  auto* child = new TorrentFileTask(side ? -1 : fileIndex, std::move(name), std::move(folder), length, std::move(link),
                                    fileIndex, grid.firstOffset(), start, torrentInfo->infoHash, token, writer.get(),
                                    this, saves.get());
  // Status reads of the child go under the same lock as the task's own.
  child->shareStatusMutex(&statusMutex());
  child->setParent(childFinishedCallback, childPieceDoneCallback, this);
  if (made != madeFolders.end()) child->setFolderMade(made->second);
  child->setParentChecks(childPiecesWrittenCallback, childVerifiedCallback);
  child->setParentCheckedBytes(childCheckedBytesCallback);
  child->setParentReceived(childReceivedCallback);
  return child;
}

int TorrentDownloadTask::listSlot(int fileIndex, uint64_t start, uint64_t length, bool side, DownloadTask* task) {
  if (length == 0) return 0;
  ChildSlot slot{nextSlot++, fileIndex, ChildGrid{{start, length}}, side, task};
  childSlots.push_back(slot);
  slotOffsets.resize(static_cast<size_t>(nextSlot), kNoSlot);
  slotOffsets[static_cast<size_t>(slot.slot)] = start;
  if (task) slotOfChild[task] = slot.slot;
  slotsChanged();
  generation += 1;
  return slot.slot;
}

DownloadTask* TorrentDownloadTask::materialise(int fileIndex) {
  auto it = selectedFiles.find(fileIndex);
  if (it == selectedFiles.end() || it->second.finished) return nullptr;
  if (it->second.task) return it->second.task;
  uint64_t start = layout.fileOffset(fileIndex);
  DownloadTask* child = makeChildTask(fileIndex, start, it->second.length, false);
  if (it->second.spaceChecked) child->setSpaceChecked();
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    it->second.task = child;
    countChildLocked(child);
  }
  // The file's slot was listed when it was selected: a gap that no check spans
  // until now, so the piece checks in flight stay good.
  if (it->second.length > 0) {
    if (ChildSlot* slot = editable(findSlotOfFile(fileIndex, start))) {
      slot->task = child;
      slotOfChild[child] = slot->slot;
      slotsChanged();
    }
  }
  return child;
}

void TorrentDownloadTask::addChild(int fileIndex) {
  const TorrentInfoFile& file = torrentInfo->files[static_cast<size_t>(fileIndex)];
  uint64_t length = static_cast<uint64_t>(file.length);
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    totalLength += length;
    SelectedFile& record = selectedFiles[fileIndex];
    record.length = length;
    record.spaceChecked = roomForSelection;
    noteStatusLocked();
  }
  // Listed out of order; refreshLayout sorts the slots once all are in.
  (void)listSlot(fileIndex, layout.fileOffset(fileIndex), length, false, nullptr);
  // An empty file is written at once and takes no running place.
  if (length == 0) {
    DownloadTask* child = materialise(fileIndex);
    child->completeEmptyFile();
    if (child->getState() == TASK_STATE_COMPLETE) noteChildComplete(child);
    return;
  }
  pendingFiles.pushBack(fileIndex);
}

namespace {
std::atomic<uint64_t> runningBytesBesideTheThree{TorrentDownloadTask::kRunningBytesBesideTheThree};
}  // namespace

void TorrentDownloadTask::setRunningBytesBesideTheThree(uint64_t bytes) { runningBytesBesideTheThree.store(bytes); }

bool TorrentDownloadTask::hasRunningPlaceFor(uint64_t length) const {
  if (static_cast<int>(runningChildren.size()) >= kMaxRunningFiles) return false;
  if (length <= TorrentLayout::kBlockLength) return true;
  int large = 0;
  uint64_t runningBytes = 0;
  for (DownloadTask* file : runningChildren) {
    uint64_t fileLength = file->getTotalLength();
    runningBytes += fileLength;
    if (fileLength > TorrentLayout::kBlockLength) large += 1;
  }
  if (large < kMaxRunningChildren) return true;
  return length <= kMostBytesOfAFileBesideTheThree && runningBytes + length <= runningBytesBesideTheThree.load();
}

uint64_t TorrentDownloadTask::pendingLength(int fileIndex) const {
  auto it = selectedFiles.find(fileIndex);
  return it == selectedFiles.end() ? 0 : it->second.length;
}

void TorrentDownloadTask::startChild(DownloadTask* child) {
  // The paths of the files about to be made are claimed in batches, so that
  // thousands of small files are not each a flush of the engine database, and
  // ahead of need: the next batch goes when this file, or the one half a batch
  // behind it in line, has no claim under way. The files of a batch get their
  // children now (a file without one has no claim).
  auto awaitsClaim = [this](int fileIndex) {
    auto record = selectedFiles.find(fileIndex);
    if (record == selectedFiles.end() || record->second.finished) return false;
    return !record->second.task || record->second.task->awaitsPathClaim();
  };
  // The file half a batch behind is looked at every eighth of a batch of starts.
  bool probe = ++startsSinceClaimProbe >= std::max<size_t>(claimBatchSize / 8, 1);
  std::vector<int32_t> line;
  if (probe) {
    startsSinceClaimProbe = 0;
    line = pendingFiles.firstInLine(claimBatchSize / 2);
  }
  if (child->awaitsPathClaim() || (!line.empty() && awaitsClaim(line.back()))) {
    // A batch is claimBatchSize claims: the file starting is one only when its own
    // claim is not under way yet.
    std::vector<DownloadTask*> claimBatch;
    if (child->awaitsPathClaim()) claimBatch.push_back(child);
    line = pendingFiles.firstInLine(2 * claimBatchSize);
    for (size_t i = 0; i < line.size() && claimBatch.size() < claimBatchSize; ++i) {
      if (!awaitsClaim(line[i])) continue;
      DownloadTask* next = materialise(line[i]);
      if (next && next->awaitsPathClaim()) claimBatch.push_back(next);
    }
    if (DownloadTask::claimPathsAhead(claimBatch) > 0)
      claimBatchSize = std::min(2 * claimBatchSize, kMostFilesClaimedTogether);
  }
  child->start();
}

void TorrentDownloadTask::onChildFinished(DownloadTask* child) {
  if (stopped || !child) return;
  // A file that ended (not one that only gave its place away) holds no piece.
  if (auto record = selectedFiles.find(child->getFileIndex());
      child->isStopped() && record != selectedFiles.end() && record->second.task == child)
    releaseSidePieces(child->getFileIndex());
  auto it = std::find(runningChildren.begin(), runningChildren.end(), child);
  if (it != runningChildren.end()) runningChildren.erase(it);
  slotsChanged();
  // A file that failed (it is stopped already; one stopped by this task is not).
  if (child->getState() == TASK_STATE_STOPPED && child->getFailureCode() != 0) noteChildFailed(child);
  if (child->isStopped() && child->getState() == TASK_STATE_COMPLETE) noteChildComplete(child);
  fillRunningPlaces();
  // Trackers hear of the completion now, not at their next turn.
  if (runningChildren.empty() && pendingFiles.empty()) announceCompleted();
}

void TorrentDownloadTask::onChildReceived(DownloadTask* child) { yieldRunningPlace(child); }

void TorrentDownloadTask::yieldRunningPlace(DownloadTask* child) {
  if (std::find(runningChildren.begin(), runningChildren.end(), child) == runningChildren.end()) return;
  // Only side stretches can hold bytes that no file asks for once this one stops.
  if (!sideChildren.empty()) {
    if (const ChildSlot* own = findSlotOfTask(child)) checkWaiters.push_back(own->slot);
  }
  onChildFinished(child);
}

void TorrentDownloadTask::onWriteFailed(DownloadTask* child) {
  admitChild(child);
  if (!stopped) wakeIdleConnections();
}

void TorrentDownloadTask::fillRunningPlaces() {
  // A file that fails as it starts finishes inside startChild: the loop below
  // goes on with the places it left.
  if (fillingPlaces) return;
  fillingPlaces = true;
  bool admitted = false;
  while (!pendingFiles.empty() && hasRunningPlaceFor(pendingLength(pendingFiles.front()))) {
    int index = pendingFiles.front();
    pendingFiles.popFront();
    DownloadTask* next = materialise(index);
    if (!next) continue;  // finished meanwhile
    pullPieceNeighbours(index);
    holdSidePieces(index);
    runningChildren.push_back(next);
    slotsChanged();
    // A file taken back in line after failed checks is running already.
    if (!next->isStarted()) startChild(next);
    admitted = true;
  }
  fillingPlaces = false;
  if (admitted) wakeIdleConnections();
}

void TorrentDownloadTask::holdSidePieces(int fileIndex) {
  auto record = selectedFiles.find(fileIndex);
  const uint64_t length = layout.fileLength(fileIndex);
  if (sideChildren.empty() || length == 0 || record == selectedFiles.end() || record->second.holdsPieces) return;
  record->second.holdsPieces = true;
  auto [first, last] = layout.piecesOverlapping({layout.fileOffset(fileIndex), length});
  sidePieceHolders[first] += 1;
  if (last != first) sidePieceHolders[last] += 1;
  slotsChanged();
}

void TorrentDownloadTask::releaseSidePieces(int fileIndex) {
  auto record = selectedFiles.find(fileIndex);
  if (record == selectedFiles.end() || !record->second.holdsPieces) return;
  record->second.holdsPieces = false;
  auto [first, last] = layout.piecesOverlapping({layout.fileOffset(fileIndex), layout.fileLength(fileIndex)});
  for (int32_t piece : {first, last}) {
    auto holders = sidePieceHolders.find(piece);
    if (holders != sidePieceHolders.end() && --holders->second <= 0) sidePieceHolders.erase(holders);
    if (last == first) break;
  }
  slotsChanged();
}

void TorrentDownloadTask::pullPieceNeighbours(int fileIndex) {
  const uint64_t pieceLength = layout.getPieceLength();
  auto small = [&](int32_t file) {
    uint64_t length = layout.fileLength(file);
    return length > 0 && length < pieceLength;
  };
  if (!small(fileIndex) || pendingFiles.empty()) return;
  // Through every piece that a small file shares with the next: the files of a run
  // of small files come in stream order, and the files in line ahead stay in line
  // as the run starts (the claims made ahead follow the line).
  std::vector<int32_t> reached{fileIndex};
  while (!reached.empty()) {
    const int32_t file = reached.back();
    reached.pop_back();
    auto [first, last] = layout.piecesOverlapping({layout.fileOffset(file), layout.fileLength(file)});
    for (int32_t piece : {first, last}) {
      if (piece < 0 || static_cast<size_t>(piece) >= neighboursPulled.size() ||
          neighboursPulled[static_cast<size_t>(piece)])
        continue;
      neighboursPulled[static_cast<size_t>(piece)] = true;
      for (int32_t neighbour : layout.filesOverlapping(layout.pieceSpan(piece))) {
        if (neighbour == file || !small(neighbour)) continue;
        pendingFiles.pullForward(neighbour);
        reached.push_back(neighbour);
      }
    }
  }
}

void TorrentDownloadTask::noteChildComplete(DownloadTask* child) {
  if (std::find(finishedChildren.begin(), finishedChildren.end(), child) != finishedChildren.end()) return;
  finishedChildren.push_back(child);
  if (!finishedTimer) finishedTimer = evtimer_new(loopBase(), finishedTimerCallback, this);
  timeval now{0, 0};
  if (finishedTimer && !evtimer_pending(finishedTimer, nullptr)) evtimer_add(finishedTimer, &now);
}

void TorrentDownloadTask::finishedTimerCallback(int, short, void* task) {
  static_cast<TorrentDownloadTask*>(task)->dropFinishedChildren();
}

void TorrentDownloadTask::dropFinishedChildren() {
  std::vector<DownloadTask*> finished;
  finished.swap(finishedChildren);
  if (stopped) return;
  for (DownloadTask* child : finished) {
    auto record = selectedFiles.find(child->getFileIndex());
    if (record == selectedFiles.end() || record->second.task != child) continue;  // dropped meanwhile
    // Its stop ended (state saved) and the writer holds nothing of it.
    auto* owner = dynamic_cast<TorrentFileTask*>(child);
    bool writing = writer && owner && writer->pendingRuns(owner) > 0;
    if (!child->isStopped() || child->getState() != TASK_STATE_COMPLETE || writing) continue;
    {
      std::lock_guard<std::mutex> lock(statusMutex());
      if (!child->hasEnded()) {
        finishedChildren.push_back(child);  // its stop is still on the call stack
        continue;
      }
    }
    FileDescriptorPool::Handle file = child->fileForReading();
    if (!file) continue;  // kept as it is: its pieces are read through it
    FileDescriptorPool::instance().release(file);
    {
      // The file's part of the totals stays as the child last reported it.
      std::lock_guard<std::mutex> lock(statusMutex());
      record->second.finalStatus = child->publishedStatusLocked();
      child->setParentStatusLocked(nullptr);
      record->second.task = nullptr;
      record->second.finished = true;
    }
    record->second.file = std::move(file);
    auto slot = slotOfChild.find(child);
    if (slot != slotOfChild.end()) {
      forgetChildRequests(slot->second);
      unreadableChecks.erase(slot->second);
      if (ChildSlot* own = editable(findSlot(slot->second))) {
        own->task = nullptr;
        own->finished = true;
      }
      slotOfChild.erase(slot);
      slotsChanged();
    }
    delete child;
  }
  if (!finishedChildren.empty() && finishedTimer) {
    timeval later{0, 1000};
    evtimer_add(finishedTimer, &later);
  }
}

void TorrentDownloadTask::noteChildFailed(DownloadTask* child) {
  auto listed = selectedFiles.find(child->getFileIndex());
  bool side = std::find(sideChildren.begin(), sideChildren.end(), child) != sideChildren.end();
  if (!side && (listed == selectedFiles.end() || listed->second.task != child)) return;  // dropped
  failedChildren.push_back(child);
  if (!failureTimer) failureTimer = evtimer_new(loopBase(), failureTimerCallback, this);
  timeval now{0, 0};
  if (failureTimer) evtimer_add(failureTimer, &now);
}

void TorrentDownloadTask::failureTimerCallback(int, short, void* task) {
  static_cast<TorrentDownloadTask*>(task)->takeFailedChildren();
}

std::vector<int> TorrentDownloadTask::currentSelection() const {
  std::vector<int> selection;
  for (int index : fileIndexes)
    if (index >= 0 && index < layout.fileCount()) selection.push_back(index);
  return selection;
}

void TorrentDownloadTask::takeFailedChildren() {
  std::vector<DownloadTask*> failed;
  failed.swap(failedChildren);
  if (stopped) return;
  std::vector<ByteSpan> spans;
  std::vector<std::pair<DownloadTask*, int>> stranded;  // files that need a failed side stretch, and its code
  for (DownloadTask* child : failed) {
    const ChildSlot* slot = findSlotOfTask(child);
    if (!slot) continue;
    if (slot->side) {
      // The pieces it shares can no longer be checked: the files over them end too.
      auto [first, last] = layout.piecesOverlapping(slot->grid.span);
      if (first > last) continue;
      uint64_t from = layout.pieceSpan(first).offset, to = layout.pieceSpan(last).end();
      for (auto it = firstSlotEndingAfter(from); it != childSlots.end() && it->grid.span.offset < to; ++it)
        if (!it->side && it->task) stranded.emplace_back(it->task, child->getFailureCode());
      continue;
    }
    auto listed = selectedFiles.find(child->getFileIndex());
    if (listed == selectedFiles.end() || listed->second.task != child) continue;  // dropped meanwhile
    spans.push_back(slot->grid.span);
    failedFiles.insert(child->getFileIndex());
    unlistSlot(child);
  }
  for (auto& [child, code] : stranded) {
    if (child->getState() != TASK_STATE_RUNNING) continue;
    // Reports back through onChildFinished: taken on the next turn like any failed file.
    child->failFile(code != 0 ? code : TASK_FAILURE_WRITE, "the bytes it shares with the file next to it cannot be kept");
  }
  if (spans.empty()) return;
  engine_logf("torrent %d: %zu file(s) failed; the pieces they share with other files are kept aside", id,
              spans.size());
  refreshLayout(currentSelection());
  // The files that share a piece with a failed one and wait only for checks run
  // again: the side stretches of their pieces are fetched while they run.
  std::vector<DownloadTask*> neighbours;
  for (const ByteSpan& span : spans) {
    auto [first, last] = layout.piecesOverlapping(span);
    if (first > last) continue;
    uint64_t from = layout.pieceSpan(first).offset, to = layout.pieceSpan(last).end();
    for (auto it = firstSlotEndingAfter(from); it != childSlots.end() && it->grid.span.offset < to; ++it)
      if (!it->side && it->task) neighbours.push_back(it->task);
  }
  for (DownloadTask* neighbour : neighbours) admitChild(neighbour);
  wakeIdleConnections();
}

void TorrentDownloadTask::admitChild(DownloadTask* child) {
  if (stopped || !child || !child->isStarted() || child->getState() != TASK_STATE_RUNNING) return;
  int index = child->getFileIndex();
  auto listed = selectedFiles.find(index);
  if (listed == selectedFiles.end() || listed->second.task != child) return;  // a side stretch, or gone
  if (std::find(runningChildren.begin(), runningChildren.end(), child) != runningChildren.end() ||
      pendingFiles.contains(index))
    return;
  pendingFiles.pushFront(index);
  fillRunningPlaces();
}

void TorrentDownloadTask::deleteChildCallback(int, short, void* child) { delete static_cast<DownloadTask*>(child); }

void TorrentDownloadTask::unlistSlot(DownloadTask* child) {
  // Found through its number where it is recorded, else looked for.
  size_t i = 0;
  if (const ChildSlot* known = findSlotOfTask(child); known && known->task == child)
    i = static_cast<size_t>(known - childSlots.data());
  while (i < childSlots.size() && childSlots[i].task != child) ++i;
  if (i == childSlots.size()) return;
  const int number = childSlots[i].slot;
  if (slotOffsets[static_cast<size_t>(number)] == kNoSlot) return;  // unlisted, to be erased
  forgetChildRequests(number);
  unreadableChecks.erase(number);
  slotOffsets[static_cast<size_t>(number)] = kNoSlot;
  slotOfChild.erase(child);
  if (!droppingMany) childSlots.erase(childSlots.begin() + static_cast<std::ptrdiff_t>(i));
  slotsChanged();
  generation += 1;
}

void TorrentDownloadTask::retire(DownloadTask* child) {
  unlistSlot(child);
  runningChildren.erase(std::remove(runningChildren.begin(), runningChildren.end(), child), runningChildren.end());
  slotsChanged();
  finishedChildren.erase(std::remove(finishedChildren.begin(), finishedChildren.end(), child),
                         finishedChildren.end());
  // Deleted on a later loop turn: the child may be on the call stack.
  timeval delay{0, 45};
  event_base_once(loopBase(), -1, EV_TIMEOUT, deleteChildCallback, child, &delay);
}

void TorrentDownloadTask::forgetChildRequests(int slot) {
  for (TorrentPeerConnection* connection : connections) connection->forgetRequestsOf(slot);
}

void TorrentDownloadTask::dropChild(int fileIndex) {
  auto it = selectedFiles.find(fileIndex);
  if (it == selectedFiles.end()) return;
  DownloadTask* child = it->second.task;
  if (child && child->isStarted()) child->stop();
  releaseSidePieces(fileIndex);
  failedFiles.erase(fileIndex);
  if (child)
    failedChildren.erase(std::remove(failedChildren.begin(), failedChildren.end(), child), failedChildren.end());
  pendingFiles.remove(fileIndex);
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    const SelectedFile& record = it->second;
    totalLength -= record.length;
    if (child)
      uncountChildLocked(child);
    else if (record.finished)
      totals.add(record.finalStatus, -1);
    selectedFiles.erase(it);
    noteStatusLocked();
  }
  if (child) {
    retire(child);
    return;
  }
  // A file without a child: its slot goes (the finished file stays on disk).
  if (const ChildSlot* slot = findSlotOfFile(fileIndex, layout.fileOffset(fileIndex))) {
    int number = slot->slot;
    forgetChildRequests(number);
    unreadableChecks.erase(number);
    slotOffsets[static_cast<size_t>(number)] = kNoSlot;
    if (!droppingMany) childSlots.erase(childSlots.begin() + (slot - childSlots.data()));
    slotsChanged();
    generation += 1;
  }
}

void TorrentDownloadTask::dropChildren(const std::vector<int>& indexes) {
  if (indexes.empty()) return;
  droppingMany = true;
  for (int index : indexes) dropChild(index);
  droppingMany = false;
  eraseUnlistedSlots();
}

void TorrentDownloadTask::eraseUnlistedSlots() {
  // Unlisted slots have no offset in slotOffsets any more.
  auto unlisted = [this](const ChildSlot& slot) { return slotOffsets[static_cast<size_t>(slot.slot)] == kNoSlot; };
  childSlots.erase(std::remove_if(childSlots.begin(), childSlots.end(), unlisted), childSlots.end());
  slotsChanged();
}

void TorrentDownloadTask::sortAppendedSlots(size_t listed) {
  if (childSlots.size() <= listed) return;
  auto byOffset = [](const ChildSlot& a, const ChildSlot& b) { return a.grid.span.offset < b.grid.span.offset; };
  auto middle = childSlots.begin() + static_cast<std::ptrdiff_t>(listed);
  std::sort(middle, childSlots.end(), byOffset);
  std::inplace_merge(childSlots.begin(), middle, childSlots.end(), byOffset);
}

std::string TorrentDownloadTask::sidePartFolder() const {
  const std::string& dataDir = EngineConfig::getInstance()->getDataDir();
  std::string base = dataDir.empty() ? join_path(savePath, ".torrent-parts") : join_path(dataDir, "torrent-parts");
  return join_path(base, torrentInfo ? torrentInfo->infoHash : std::string("unknown"));
}

void TorrentDownloadTask::removeSidePartFiles() {
  if (!torrentInfo) return;
  (void)remove_path_recursive(to_local_path(sidePartFolder()).c_str());
}

void TorrentDownloadTask::refreshLayout(const std::vector<int>& selection) {
  reshaping = true;
  // Kept bytes were checked against the children as they were.
  dropAllKeptBlocks();
  std::vector<bool> selected(static_cast<size_t>(layout.fileCount()), false);
  for (int index : selection)
    if (index >= 0 && index < layout.fileCount()) selected[static_cast<size_t>(index)] = true;
  // A failed file's bytes are kept only where other files need them.
  for (int index : failedFiles)
    if (index >= 0 && index < layout.fileCount()) selected[static_cast<size_t>(index)] = false;
  std::vector<bool> wantedPieces = layout.wantedPieces(selected);
  neighboursPulled.assign(static_cast<size_t>(layout.pieceCount()), false);
  wanted.assign(static_cast<size_t>((layout.pieceCount() + 7) / 8), 0);
  for (size_t i = 0; i < wantedPieces.size(); ++i)
    if (wantedPieces[i]) wanted[i >> 3] |= static_cast<uint8_t>(0x80 >> (i & 7));

  // Side children that no longer match a needed stretch go first, so that no two
  // children ever hold the same bytes.
  // Thousands of stretches where every other file is left out: looked up sorted,
  // and their slots erased and listed together.
  // Stretches of unselected files next to each other are one child: a part file
  // for each would cost as much as the files themselves.
  std::vector<FileSpan> spans = join_touching_spans(layout.sideSpans(selected));
  auto spanOrder = [](const FileSpan& a, const FileSpan& b) {
    return std::tie(a.file, a.span.offset, a.span.length) < std::tie(b.file, b.span.offset, b.span.length);
  };
  std::vector<FileSpan> needed(spans);
  std::sort(needed.begin(), needed.end(), spanOrder);
  std::vector<FileSpan> kept;
  std::vector<DownloadTask*> staying, stale;
  for (DownloadTask* child : sideChildren) {
    const ChildSlot* slot = findSlotOfTask(child);
    FileSpan current{child->getFileIndex(), slot ? slot->grid.span : ByteSpan{}};
    if (slot && std::binary_search(needed.begin(), needed.end(), current, spanOrder)) {
      kept.push_back(current);
      staying.push_back(child);
    } else {
      stale.push_back(child);
    }
  }
  if (!stale.empty()) {
    sideChildren = std::move(staying);
    slotsChanged();
    droppingMany = true;
    for (DownloadTask* child : stale) {
      if (child->isStarted()) child->stop();
      retire(child);
    }
    droppingMany = false;
    eraseUnlistedSlots();
  }
  size_t listed = childSlots.size();
  for (int index : selection)
    if (index >= 0 && index < layout.fileCount() && !selectedFiles.count(index)) addChild(index);
  sortAppendedSlots(listed);
  fillRunningPlaces();
  std::sort(kept.begin(), kept.end(), spanOrder);
  listed = childSlots.size();
  std::vector<DownloadTask*> made;
  for (const FileSpan& span : spans) {
    if (std::binary_search(kept.begin(), kept.end(), span, spanOrder)) continue;
    DownloadTask* child = makeChildTask(span.file, span.span.offset, span.span.length, true);
    (void)listSlot(span.file, span.span.offset, span.span.length, true, child);
    sideChildren.push_back(child);
    made.push_back(child);
  }
  sortAppendedSlots(listed);
  slotsChanged();
  // Their paths are claimed together, off the loop, before they start (one by one,
  // each claim would be a flush of the engine database on the loop); started once
  // every slot is in order: a start looks its slot up.
  (void)DownloadTask::claimPathsAhead(made);
  for (DownloadTask* child : made) child->start();
  // The files that started and have not ended hold the pieces of the new layout.
  sidePieceHolders.clear();
  for (auto& entry : selectedFiles) {
    entry.second.holdsPieces = false;
    const DownloadTask* child = entry.second.task;
    if (child && child->isStarted() && !child->isStopped() && !failedFiles.count(entry.first))
      holdSidePieces(entry.first);
  }
  // Pieces checked under another set of children count only while every byte of
  // them is still on disk.
  reshaping = false;
  for (int32_t piece = 0; piece < layout.pieceCount(); ++piece) {
    uint8_t& check = pieceChecks[static_cast<size_t>(piece)];
    if (check == PIECE_VERIFIED && !pieceOnDisk(piece)) {
      check = PIECE_OPEN;
      (void)bitfield_set(bitfield, piece, 0);
    }
    if (check == PIECE_CHECKING) check = PIECE_OPEN;  // its answer is stale now
    considerPiece(piece);
  }
}

int TorrentDownloadTask::updateIndex(const std::vector<int>& newIndexes) {
  if (stopped || !torrentInfo) return 0;
  // Looked up in order: a selection of tens of thousands of files is not a scan per file.
  std::vector<int> kept(newIndexes);
  std::sort(kept.begin(), kept.end());
  std::vector<int> dropped;
  for (const auto& entry : selectedFiles)
    if (!std::binary_search(kept.begin(), kept.end(), entry.first)) dropped.push_back(entry.first);
  dropChildren(dropped);
  std::vector<int> selection;
  for (int index : newIndexes) {
    if (index < 0 || index >= layout.fileCount()) continue;  // not a file of this torrent
    auto it = selectedFiles.find(index);
    if (it != selectedFiles.end() && it->second.task) {
      TaskStatus status;
      it->second.task->getStatus(&status);
      if (status.state == TASK_STATE_STOPPED) dropChild(index);  // a failed file starts again
    }
    selection.push_back(index);
  }
  fileIndexes = newIndexes;
  refreshLayout(selection);
  return 0;
}

DownloadTask* TorrentDownloadTask::getSubTask(int fileIndex) {
  auto it = selectedFiles.find(fileIndex);
  return it == selectedFiles.end() ? nullptr : it->second.task;
}

int TorrentDownloadTask::getSubTaskStatus(int fileIndex, TaskStatus* status) {
  auto it = selectedFiles.find(fileIndex);
  if (it == selectedFiles.end()) return 0;
  const SelectedFile& record = it->second;
  if (record.task) {
    record.task->getStatus(status);
    return 0;
  }
  // What the file's child reported before it was made, or when it ended.
  status->id = fileIndex;
  status->totalLength = record.length;
  status->completedLength = record.finished ? record.length : 0;
  status->speed = 0;
  status->state = record.finished ? TASK_STATE_COMPLETE : TASK_STATE_NEW;
  status->health = record.finished ? record.finalStatus.health : 0;
  return 0;
}

DownloadTask* TorrentDownloadTask::getSubTaskForPlay(int fileIndex) {
  if (stopped || !started) return getSubTask(fileIndex);
  return materialise(fileIndex);
}

FileDescriptorPool::Handle TorrentDownloadTask::getFinishedFile(int fileIndex) const {
  auto it = selectedFiles.find(fileIndex);
  return it == selectedFiles.end() || it->second.task ? nullptr : it->second.file;
}

size_t TorrentDownloadTask::liveChildCount() const {
  size_t count = sideChildren.size();
  for (const auto& entry : selectedFiles) count += entry.second.task ? 1 : 0;
  return count;
}

// ---- stop -------------------------------------------------------------------

void TorrentDownloadTask::stop() {
  if (stopped) return;
  // First: the farewell takes over the announces in flight, UDP ones included,
  // before leaving the DHT manager ends them.
  announceStopped();
  if (DHTManager* dht = DHTManager::existingInstance()) dht->removeTorrent(this);
  TorrentRegistry::getInstance()->removeTorrent(this);
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    stopped = true;
  }
  stopAnnouncing();
  armPeerWake(0);
  if (failureTimer) evtimer_del(failureTimer);
  failedChildren.clear();
  std::vector<TorrentPeerConnection*> open = connections;
  for (TorrentPeerConnection* connection : open)
    if (connection->isAlive()) connection->close();
  connections.clear();
  blockAskers.clear();
  verifier.reset();
  if (finishedTimer) evtimer_del(finishedTimer);
  finishedChildren.clear();
  std::vector<DownloadTask*> all;
  for (auto& entry : selectedFiles)
    if (entry.second.task) all.push_back(entry.second.task);
  all.insert(all.end(), sideChildren.begin(), sideChildren.end());
  for (DownloadTask* child : all) {
    if (child->isStarted()) child->stop();
    timeval delay{0, 45};
    event_base_once(loopBase(), -1, EV_TIMEOUT, deleteChildCallback, child, &delay);
  }
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    for (auto& entry : selectedFiles)
      if (entry.second.task) entry.second.task->setParentStatusLocked(nullptr);
    selectedFiles.clear();
    totals = StatusTotals();
  }
  dropAllKeptBlocks();
  sideChildren.clear();
  runningChildren.clear();
  checkWaiters.clear();
  pendingFiles.clear();
  childSlots.clear();
  slotOffsets.clear();
  slotOfChild.clear();
  sidePieceHolders.clear();
  slotsChanged();
  pieceSources.clear();
  writer.reset();  // the children's stops dropped the writes not begun
  // The children's last states go to the state writer now (the engine's shutdown
  // waits for them).
  if (saves) saves->submitNow();
  // The side stretches served only to check pieces: a finished torrent needs them no more.
  if (currentState() == TASK_STATE_COMPLETE) removeSidePartFiles();
}

// ---- status -----------------------------------------------------------------

int TorrentDownloadTask::getStatus(TaskStatus* out) {
  out->id = id;
  out->state = state;
  out->totalLength = totalLength;
  out->completedLength = totals.completed;
  out->speed = static_cast<int32_t>(std::clamp<int64_t>(totals.speed, 0, INT32_MAX));
  out->health = static_cast<int32_t>(std::clamp<int64_t>(totals.health, INT32_MIN, INT32_MAX));
  // Reported by the next call.
  state = decidedStateLocked();
  return 0;
}

int TorrentDownloadTask::decidedStateLocked() const {
  // Files without a child yet count as neither failed nor complete. Files that
  // failed while the others completed fail the task: nothing is left that could
  // still finish it.
  const size_t files = selectedFiles.size();
  bool allComplete = files > 0 && totals.complete == files;
  bool allEnded = files > 0 && totals.complete + totals.failed == files;
  if ((totalLength != 0 && totals.completed == totalLength) || (totalLength == 0 && allComplete))
    return TASK_STATE_COMPLETE;
  if (allEnded && totals.failed > 0) return TASK_STATE_STOPPED;
  return state;
}

void TorrentDownloadTask::StatusTotals::add(const TaskStatus& status, int sign) {
  if (sign > 0) {
    completed += status.completedLength;
    speed += status.speed;
    health += status.health;
    complete += status.state == TASK_STATE_COMPLETE ? 1 : 0;
    failed += status.state == TASK_STATE_STOPPED ? 1 : 0;
  } else {
    completed -= status.completedLength;
    speed -= status.speed;
    health -= status.health;
    complete -= status.state == TASK_STATE_COMPLETE ? 1 : 0;
    failed -= status.state == TASK_STATE_STOPPED ? 1 : 0;
  }
}

void TorrentDownloadTask::onChildStatus(const TaskStatus& before, const TaskStatus& after) {
  totals.add(before, -1);
  totals.add(after, 1);
  noteStatusLocked();
}

void TorrentDownloadTask::countChildLocked(DownloadTask* child) { child->setParentStatusLocked(childStatusCallback); }

void TorrentDownloadTask::uncountChildLocked(DownloadTask* child) {
  totals.add(child->publishedStatusLocked(), -1);
  child->setParentStatusLocked(nullptr);
}

void TorrentDownloadTask::noteStatusLocked() {
  TaskInfo* info = getTaskInfo();
  if (info && info->manager) info->manager->noteStatusChangedLocked(id, decidedStateLocked() != state);
}

uint64_t TorrentDownloadTask::getTotalLength() { return totalLength; }

uint64_t TorrentDownloadTask::getLeftBytes() {
  // The totals change on this thread only.
  return totals.completed >= totalLength ? 0 : totalLength - totals.completed;
}

int TorrentDownloadTask::getErrorCode() {
  for (const auto& entry : selectedFiles) {
    if (!entry.second.task) continue;  // not started, or complete
    int code = entry.second.task->getErrorCode();
    // The resource query's answers, and why a file failed (TaskFailure).
    if (code > 0 || code == -1 || code <= TASK_FAILURE_WRITE) return code;
  }
  return 0;
}

DownloadRanges TorrentDownloadTask::getDownloadedRanges() {
  if (singleFile) {
    auto it = selectedFiles.find(0);
    if (it != selectedFiles.end() && it->second.task) return it->second.task->getDownloadedRanges();
  }
  TaskStatus status;
  {
    std::lock_guard<std::mutex> lock(statusMutex());
    getStatus(&status);
  }
  DownloadRanges ranges;
  auto range = std::make_shared<DownloadResRange>();
  range->offset = 0;
  range->length = static_cast<int64_t>(status.completedLength);
  ranges.push_back(range);
  return ranges;
}

}  // namespace nimbrel
