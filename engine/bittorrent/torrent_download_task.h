#pragma once
// The download of the selected files of one .torrent file (task type 6). The task
// writes no file itself: a selected file that runs is a child DownloadTask (type 2)
// that owns that file's piece picker, write cache and saved state; at most three of
// them download at once. A file that has not started yet, and one that finished
// (complete, its state saved), is held by a small record instead of a child: the
// children exist only while their files run, so a torrent of many thousands of
// files holds a few dozen at a time. The task keeps the torrent-wide identity (info-hash, peer id),
// the torrent's pieces and their SHA-1 checks, the peers and their connections, and
// translates between torrent pieces and the children's 16 KiB blocks.
//
// Files start in name order, except that the waiting files shorter than a piece
// that share a piece with a file shorter than a piece that starts, or with such a
// file in turn, start right after it (in stream order): a piece is checked only
// once every byte of it is in, so the files of a piece are fetched together,
// wherever their names put them.
//
// A torrent piece counts (bit set, "have" sent, served to peers) only after its
// bytes are on disk and hash to the metainfo's SHA-1; a child completes only when
// every piece holding its bytes has passed. Bytes of unselected files that share a
// piece with a selected file are kept in side part-files, so those pieces can be
// checked too.
//
// The children's runs are written by one writer thread per torrent; while it holds
// more than it may, the connections take no bytes from their peers. Pieces are
// checked from the written blocks' bytes when they are still in memory, else read
// back from the files.
//
// Everything runs on the engine loop thread, except getStatus and
// getSubTaskStatus, which the engine manager also calls on the download service's
// thread under its task mutex; getStatus copies totals that the children's status
// changes keep up to date, so its cost does not depend on the number of files.
#include <cstdint>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
#include <vector>

#include "engine/bittorrent/peer_block_views.h"
#include "engine/bittorrent/peer_wire.h"
#include "engine/bittorrent/piece_verifier.h"
#include "engine/bittorrent/torrent_file_task.h"
#include "engine/bittorrent/torrent_peer_list.h"
#include "engine/bittorrent/torrent_layout.h"
#include "engine/bittorrent/tracker_schedule.h"
#include "engine/bittorrent/waiting_files.h"
#include "engine/common/index_map.h"
#include "engine/download/base_download_task.h"
#include "engine/download/base_peer_connection.h"
#include "engine/download/file_descriptor_pool.h"

struct event;

namespace nimbrel {

struct AnnounceQuery;
struct UdpTrackerAnnounce;
struct PieceBitfield;
struct TorrentInfo;
struct DownloadResource;
class DownloadTask;
class TorrentFileWriter;
class SaveBatch;
class TorrentPeerConnection;
class ServiceRequest;

class TorrentDownloadTask : public BaseDownloadTask, public BaseObject, public WrittenBlockKeeper {
 public:
  static constexpr int kMaxRunningChildren = 3;
  // Files of at most one 16 KiB block may run besides them, up to this many files
  // running in all: one request fetches such a file, and three of them would leave
  // a peer waiting for most of every round trip. 256 rather than fewer: with tens of
  // thousands of such files the engine's turns take more of them at once, and the
  // peer has more requests to answer while the engine finishes the files before (a
  // peer whose queue runs dry between our requests wakes its disk threads for each
  // new one: at 64, a libtorrent seeder made five times the futex calls serving us
  // that it made serving a libtorrent leecher; at 128, the requests for 10,000 files
  // of 1-4 KiB went out in 400 sends, most of them of a request or two, at 256 in
  // 260, and the seeder spent a tenth less serving us). At 512 our own CPU grew.
  static constexpr int kMaxRunningFiles = 256;
  // Files of a few blocks may run besides the three, while the running files
  // together hold no more than this: three files of 16-64 KiB leave a peer at most
  // a dozen blocks to answer, and a peer whose queue runs dry between our requests
  // serves each of them alone (a libtorrent seeder spent 1.7 times the CPU serving
  // us that it spent serving a libtorrent leecher). A larger file waits for a place
  // among the three.
  static constexpr uint64_t kRunningBytesBesideTheThree = 2 * 1024 * 1024;
  static constexpr uint64_t kMostBytesOfAFileBesideTheThree = 256 * 1024;
  // The bound above for every torrent from now on (0: files of more than one block
  // run three at a time); tests of the three set it.
  static void setRunningBytesBesideTheThree(uint64_t bytes);
  // Files whose paths are claimed in one commit of the engine database, handed to
  // the claim writer ahead of need: the first batch (the file that starts and the
  // next in line), and the most, as each batch is twice the one before.
  static constexpr size_t kFilesClaimedTogether = 64;
  static constexpr size_t kMostFilesClaimedTogether = 512;
  static constexpr int kMaxOutgoingConnections = 64;
  // Bad pieces a peer may be shown to have sent before it is dropped for good.
  static constexpr int kBadPiecesBeforeBan = 2;
  // Peers known at one address (by their ports) that may be shown to have sent a
  // bad piece before the whole address is dropped: a peer that names another
  // listen port on every connect gets no further than this.
  static constexpr int kStruckPeersPerAddress = 4;
  // Peers the evidence bookkeeping holds before it forgets those that left and
  // hold nothing pending (struck ones last; a ban stays, kept by address and port).
  static constexpr size_t kMaxEvidencePeers = 2048;
  // Checks of a file's pieces that could not read it, after which the file fails.
  static constexpr int kMaxUnreadableChecks = 3;
  // Bytes of written blocks kept in memory for the piece checks (waiting for the
  // rest of their piece, or queued for hashing), at most; pieces beyond it are
  // read back from the files.
  static constexpr size_t kMaxKeptCheckBytes = 16 * 1024 * 1024;

  // The torrent's state as far as checks go, one value per torrent piece.
  enum PieceCheck : uint8_t {
    PIECE_OPEN = 0,      // not every byte is on disk yet
    PIECE_CHECKING = 1,  // every byte is on disk; the SHA-1 check is running
    PIECE_VERIFIED = 2,  // on disk and matching: the bit is set
  };

  // singleFileName: the name of a single-file torrent's file in savePath; empty for
  // the file's own name in the torrent.
  TorrentDownloadTask(int id, std::string name, std::string savePath, std::string torrentPath,
                      std::vector<int> fileIndexes, std::string token, std::string singleFileName = {});
  ~TorrentDownloadTask() override;

  // BaseDownloadTask.
  void start() override;
  // Stops the children (deleted a moment later), closes every connection; the state
  // is kept.
  void stop() override;
  void pause() override { stop(); }
  // The state decided by one call is reported by the next one: 2 once every file is
  // complete, 3 once every file has ended and one of them failed.
  int getStatus(TaskStatus* status) override;
  DownloadRanges getDownloadedRanges() override;
  uint64_t getTotalLength() override;
  // The first file's error code (ascending file index): a resource query's answer,
  // or why the file failed.
  int getErrorCode() override;

  // start with its result: 0, or -1 when the torrent cannot be downloaded (empty
  // selection, unreadable or malformed .torrent file); the task is then in state 3
  // and nothing was written.
  [[nodiscard]] int startTorrent();
  // Applies a new selection while the task runs; 0.
  int updateIndex(const std::vector<int>& fileIndexes);
  // The child of a selected file while it exists (the file runs, or waits to run
  // again), else null. The pointer is good until the loop's next turn.
  DownloadTask* getSubTask(int fileIndex);
  // Fills status from the file's child when it exists, else from its record (a
  // file not started yet: state 0, nothing completed; a finished one: complete);
  // nothing for a file that is not selected. 0.
  int getSubTaskStatus(int fileIndex, TaskStatus* status);
  // For the play server (loop thread): the child of a selected file that has not
  // finished, made when the file has not started yet (it waits in line as before);
  // null for a finished file (see getFinishedFile) or one not selected.
  DownloadTask* getSubTaskForPlay(int fileIndex);
  // The file that a selected file finished as (its child gone), for reads; null
  // for a file that has a child, has not finished or is not selected. Loop thread.
  FileDescriptorPool::Handle getFinishedFile(int fileIndex) const;
  // Child tasks that exist now, selected files' and side stretches' (tests).
  size_t liveChildCount() const;
  // The children of the side stretches (tests).
  const std::vector<DownloadTask*>& getSideChildren() const { return sideChildren; }

  // Null before start.
  const uint8_t* getInfoHash() const { return started ? infoHash : nullptr; }
  const uint8_t* getPeerId() const { return started ? peerId : nullptr; }
  // The verified pieces; null before start and for a torrent without pieces.
  const PieceBitfield* getBitfield() const { return bitfield; }
  const TorrentInfo* getTorrentInfo() const { return torrentInfo.get(); }
  const TorrentLayout& getLayout() const { return layout; }
  PieceCheck getPieceCheck(int32_t piece) const;
  // Pieces that failed their SHA-1 check so far.
  int getHashFailures() const { return hashFailures; }
  // Checks submitted and not answered yet.
  size_t checksOutstanding() const;
  // The file writer holds more than it may: connections read nothing from their
  // peers and ask nothing more until it drained (they are woken then).
  bool diskBusy() const;
  // Bytes of written blocks kept for the checks (not yet handed to the hashing).
  size_t keptCheckBytes() const { return keptBytes; }
  // The file writer (null before start).
  TorrentFileWriter* getFileWriter() const { return writer.get(); }

  // Tracker counters, bytes.
  void addDownloadedBytes(int n) { downloadedBytes += static_cast<uint64_t>(n > 0 ? n : 0); }
  void addUploadedBytes(int n) { uploadedBytes += static_cast<uint64_t>(n > 0 ? n : 0); }
  uint64_t getDownloadedBytes() const { return downloadedBytes; }
  uint64_t getUploadedBytes() const { return uploadedBytes; }
  // "left": total − completed, never below 0.
  uint64_t getLeftBytes();
  // When the DHT next announces the torrent (Unix seconds).
  uint32_t getDhtAnnounceTime4() const { return dhtAnnounceTime4; }
  uint32_t getDhtAnnounceTime6() const { return dhtAnnounceTime6; }
  void setDhtAnnounceTime4(uint32_t seconds) { dhtAnnounceTime4 = seconds; }
  void setDhtAnnounceTime6(uint32_t seconds) { dhtAnnounceTime6 = seconds; }

  // ---- peers (torrent_peers.cpp) ----
  // True when the peer list holds a record for the same peer (host text and port).
  bool containsResource(const DownloadResource* resource) const;
  // Takes ownership of resource and appends it; runs a scheduling pass when running.
  void addResource(DownloadResource* resource);
  // Peers found by a source (trackers, peer exchange, the DHT, UDP trackers): at
  // most `limit` entries of the list are looked at; unusable addresses, our own
  // listener, banned hosts and peers listed already are skipped, and the list never
  // grows past kMaxPeerRecords (nor kMaxRecordsPerAddress for one address). Returns
  // how many records were added. A list that adds or names a peer asks for a
  // scheduling pass, which runs at once when no source started one within
  // kSourcePassIntervalUs (engine clock), else once that time is over. Loop thread
  // only.
  int addPeers(const std::vector<PeerAddress>& peers, size_t limit);
  static constexpr int64_t kSourcePassIntervalUs = 1000000;
  // Scheduling passes that served peer sources so far (run at once, or a later
  // pass that also served a deferred request).
  uint64_t getSourcePassCount() const { return sourcePasses; }
  // The records one connected peer may add through peer exchange over the life of
  // its connection.
  static constexpr int kMaxPexRecordsPerConnection = 200;
  // Adds a peer by numeric address (IPv4 or IPv6 text) and port; 0 when added, -1
  // when the text is not an address, the port is 0, the peer is listed already or
  // banned.
  int addPeerAddress(const std::string& host, uint16_t port);
  // Takes over an accepted socket whose 68-byte handshake named this torrent;
  // 0 when it became a connection, -1 when it was refused (the socket is closed).
  int acceptIncoming(int acceptedSocket, const sockaddr* address, socklen_t length, const uint8_t* handshake);
  // Lists a connection built elsewhere (tests); the task deletes it after it closes.
  void addConnection(TorrentPeerConnection* connection);
  const std::vector<TorrentPeerConnection*>& getConnections() const { return connections; }
  const std::vector<DownloadResource*>& getResources() const { return resources; }
  int getOutgoingCount() const { return outgoingCount; }
  // Unix seconds at which the peer list wakes itself for records waiting on their
  // retry clocks; 0 while no such wake-up is armed.
  int64_t getPeerWakeTime() const { return (peerWakeAtUs + 999999) / 1000000; }
  void scheduleIfRunning(TorrentPeerConnection* connection);
  void onConnectionFailed(TorrentPeerConnection* connection);
  void onConnectionClosed(TorrentPeerConnection* connection);

  // ---- evidence against peers (torrent_piece_evidence.cpp) ----
  // The evidence id of the peer known by host and port (the same for every
  // connection to it while one is open or evidence against it is kept), 1 or more.
  // A peer we dial is known by the port we dial; one that connects to us by the
  // listen port it names, or by its address alone (port 0) when it names none. An
  // id that was forgotten may later name another peer.
  int evidenceIdOf(const std::string& host, uint16_t port);
  // Pieces held against the peer so far (evidence id).
  int strikesOf(int peer) const;
  // True when the peer known by host and port was dropped for sending bad pieces,
  // or its whole address was (isAddressBanned).
  bool isBanned(const std::string& host, uint16_t port) const;
  // True when kStruckPeersPerAddress peers known at the address were each shown to
  // have sent a bad piece: nothing from that address is taken any more.
  bool isAddressBanned(const std::string& host) const;
  // Pieces that failed with blocks of several peers and are fetched again from
  // one peer at a time.
  size_t suspectPieceCount() const { return suspects.size(); }
  // Peers the evidence bookkeeping holds an id for now.
  size_t evidencePeerCount() const { return evidencePeers.size(); }

  // ---- trackers (torrent_trackers.cpp) ----
  // Where "udp://" trackers go: the UDP tracker client announces the task to host
  // and port (80 when the URL names none) with event, and hands the outcome to done
  // (not after the task left the DHT manager); a "stopped" is sent on its own and
  // answers nobody. Unset: such trackers are skipped.
  using UdpTrackerFunction = void (*)(TorrentDownloadTask* task, const std::string& host, uint16_t port,
                                      AnnounceEvent event, std::function<void(const AnnounceOutcome&)> done);
  static void setUdpTrackerHook(UdpTrackerFunction hook);
  // Where the last announces of a stopping torrent to "udp://" trackers go (see
  // TrackerFarewell::UdpFunction); unset: those trackers hear nothing more.
  using UdpFarewellFunction = bool (*)(void* owner, const UdpTrackerAnnounce& fixed, const std::string& host,
                                       uint16_t port, std::function<void(const AnnounceOutcome&)> done);
  static void setUdpFarewellHook(UdpFarewellFunction hook);
  // Deadline of one HTTP announce, from its start to the last byte of the reply,
  // microseconds, for announces started afterwards (tests shrink it); 0 or less
  // restores kTrackerTimeoutSeconds.
  static void setAnnounceDeadline(int64_t microseconds);
  // Real microseconds that one second of the announce rounds' engine-clock waits
  // lasts on the loop's timer (tests shorten it together with the engine clock); 0
  // or less restores 1,000,000.
  static void setAnnounceTimerScale(int64_t loopMicrosecondsPerSecond);
  // The trackers announced to, in order; fixed at start.
  const std::vector<std::string>& getTrackers() const { return trackers; }
  int32_t getTrackerCursor() const { return trackerCursor; }
  // The schedule of a tracker URL; null before its first announce.
  const TrackerSchedule* getTrackerSchedule(const std::string& url) const;
  // Rounds of the announce timer run so far.
  uint64_t getAnnounceRounds() const { return announceRounds; }
  // One announce, with the event the tracker's schedule gives: "http://" over
  // HTTP, "udp://" through the UDP tracker hook, any other scheme nothing. An HTTP
  // announce to the same URL still in flight is given up for this one.
  void announceToTracker(const std::string& url);
  // One round of the announce timer: up to kTrackersPerRound trackers that are due,
  // from the cursor on.
  void announceRound();
  // HTTP announces sent and not answered yet.
  size_t trackerRequestsInFlight() const;

  // ---- pieces and files (torrent_piece_mapping.cpp) ----
  // Stream offset of a file's first byte; fileAtOffset: the file holding a stream
  // byte, -1 when none.
  uint64_t getFileOffset(int file) const { return layout.fileOffset(file); }
  int fileAtOffset(uint64_t offset) const { return layout.fileAtOffset(offset); }
  // Picks up to count blocks that the peer has, from the children that may
  // download now (the running files, and the side stretches of the pieces that a
  // started file waits for), in stream order, the peer's suggested pieces first within
  // each child. Blocks of a piece being fetched again from a single peer are left
  // to that peer (peer: the asking peer's evidence id, serial its connection). A
  // block whose 16 KiB stretch it shares with a file next in line waits until that
  // file runs, unless the peer is asked for nothing and nothing else can be picked.
  // Appends to picked and returns how many; held gets the pickers' records.
  int pickBlocks(uint64_t serial, int peer, const PieceBitfield* peerPieces, PeerBlockViews* views,
                 HeldRequests* held, const std::vector<int>& suggested, int count, std::vector<PickedBlock>* picked);
  // The peer announced a piece: the views of the children holding it learn it.
  void notePeerPiece(PeerBlockViews* views, int32_t piece) const;
  // The children that may download now, by slot, in stream order: the running
  // files (at most kMaxRunningChildren) and their side stretches, the side
  // stretches that files waiting for their checks still need, and those of the
  // pieces that a selected file that started waits for (it may have given its
  // running place away once every block of its own was in). Kept until the
  // children listed, running or beside change.
  const std::vector<int>& pickableSlots() const;
  // The requests on the wire, by block, as the connections report them: a request
  // for block `block` of child `slot` is noted when it is sent and ended when the
  // connection no longer waits for it (answered, rejected, cancelled, purged, or
  // the connection closed; a request given up after a time-out still waits).
  void noteRequestSent(int slot, int block, TorrentPeerConnection* connection);
  void noteRequestEnded(int slot, int block, TorrentPeerConnection* connection);
  // A block arrived from connection `from` and counted: every other connection
  // that still waits for it cancels its request.
  void onBlockArrived(int slot, int block, TorrentPeerConnection* from);
  // Lets idle connections look for work on the next loop turn.
  void wakeIdleConnections();
  // The stream bytes a request for block `block` of child `slot` asks for; empty
  // when the child is gone.
  ByteSpan requestSpan(int slot, int block) const;
  // The block of child `slot` whose request starts at a stream offset; -1 when none.
  int blockAt(int slot, uint64_t streamOffset) const;
  // A received block: handed to the child's write cache (the bytes before the
  // child's first offset dropped). A block of a child that is gone or already done
  // is dropped and reported as written. 0, or the child's non-zero result.
  int writeBlock(int slot, int block, const uint8_t* data, int length);
  // Marks the block done in its child; 1 when it was not done before (the block
  // counts, and peer, an evidence id, is recorded as the block's source), else 0.
  int markPieceDone(int slot, int block, int peer);
  // Gives a request back to its child; nothing when the child is gone.
  void releaseRequest(int slot, int block);
  // Reads length bytes at begin of a verified piece from the children's files.
  // 0, or -1 when a byte lies outside the torrent or in a file without a child.
  int readBlock(int piece, uint32_t begin, uint8_t* buffer, int length);
  // A piece this task still needs: it holds selected bytes and is not verified.
  bool wantsPiece(int piece) const;
  // True when the peer has a piece this task still needs.
  bool isInteresting(const PieceBitfield* peerPieces) const;

  // Children's callbacks.
  void onChildFinished(DownloadTask* child);
  // A selected file's child reported a change of its status (status mutex held).
  void onChildStatus(const TaskStatus& before, const TaskStatus& after);
  void onChildPieceDone(int childId, int fileIndex, uint64_t fileOffset, int block);
  void onChildPiecesWritten(DownloadTask* child, int firstBlock, int count);
  // Every block of the child is in: its running place goes to a waiting file.
  void onChildReceived(DownloadTask* child);
  // A write of the child failed: a child that gave its running place away takes
  // its turn again, ahead of the files not started yet, and the peers are asked
  // for its blocks anew.
  void onWriteFailed(DownloadTask* child) override;
  bool isChildVerified(DownloadTask* child);
  void keepWrittenBlocks(DownloadTask* child, int firstBlock, std::vector<uint8_t*>& buffers,
                         const std::vector<size_t>& lengths,
                         const std::vector<TorrentFileWriter::PieceDigest>& digests) override;
  // How many of the `wanted` bytes of the child's file from `offset` on lie in
  // verified pieces, counted from offset without a gap.
  uint64_t checkedBytes(DownloadTask* child, uint64_t offset, uint64_t wanted) const;

  // The DHT's side of the peer wire: the UDP port this client's DHT node listens on
  // (0 while no DHT runs: the handshake then leaves the DHT bit clear and no port
  // message is sent), and what to do with a peer's port message.
  using DhtPortFunction = uint16_t (*)();
  using DhtPingFunction = void (*)(const DownloadResource* peer, uint16_t port);
  static void setDhtHooks(DhtPortFunction port, DhtPingFunction ping);
  static uint16_t dhtPort();
  static void onPeerDhtPort(const DownloadResource* peer, uint16_t port);

 private:
  // One child and the stream bytes it stores: a selected file, or the part of an
  // unselected file that shares a piece with a selected one (side).
  // A file that finished keeps its slot without a child (task null): its bytes
  // are on disk and read through the selected file's record.
  struct ChildSlot {
    int slot = 0;
    int fileIndex = 0;
    ChildGrid grid;
    bool side = false;
    DownloadTask* task = nullptr;
    bool finished = false;  // every byte is on disk (the file's record reads them)
  };
  // A selected file. task: its child while the file runs or waits to run again
  // (made when the file starts, or ahead of it when its path is claimed in the
  // batch of an earlier file), null before and after. Changed under the status mutex.
  struct SelectedFile {
    DownloadTask* task = nullptr;
    uint64_t length = 0;  // bytes
    bool finished = false;  // complete with its state saved: the child is gone
    bool spaceChecked = false;  // the room for it was found with the whole selection
    TaskStatus finalStatus;     // a finished file's, as its child last reported it
    bool holdsPieces = false;   // counted in sidePieceHolders
    FileDescriptorPool::Handle file;  // a finished file (no descriptor held open)
  };
  // The sums of the selected files' status (guarded by the status mutex): a file
  // counts with its child's status from the moment the child is made (each change
  // the child reports moves the sums), with its final status once the child made
  // way for the file's record, and as new with nothing completed before.
  struct StatusTotals {
    uint64_t completed = 0;  // bytes
    int64_t speed = 0;       // bytes a second
    int64_t health = 0;
    size_t complete = 0;  // files in state complete
    size_t failed = 0;    // files in state stopped (failed)
    // Adds (sign 1) or takes away (sign -1) one file's status.
    void add(const TaskStatus& status, int sign);
  };

  std::mutex& statusMutex();
  void setState(int newState);
  // The state as the loop thread reads it: a status query may change it meanwhile.
  int currentState();
  int fail();
  // Reads and checks the .torrent file; 0 or -1.
  int loadTorrent();
  // A child task of a file's bytes from stream offset start on (not listed).
  DownloadTask* makeChildTask(int fileIndex, uint64_t start, uint64_t length, bool side);
  // Lists a slot of the bytes (none for 0 bytes; returns its number, else 0), with
  // its child or none yet, at the end (the caller puts the slots in order with
  // sortAppendedSlots). The set of slots changes: the generation is raised, the
  // caller looks at the pieces again.
  int listSlot(int fileIndex, uint64_t start, uint64_t length, bool side, DownloadTask* task);
  // The child of a selected file, made when it does not exist (into the slot that
  // was listed for it); null when the file finished or is not selected.
  DownloadTask* materialise(int fileIndex);
  // The length of a selected file, bytes (0 when not selected).
  uint64_t pendingLength(int fileIndex) const;
  void addChild(int fileIndex);
  // Whether a file of length bytes may start now: fewer than kMaxRunningFiles run,
  // and for a file larger than one block, fewer than kMaxRunningChildren such files
  // or, for one of at most kMostBytesOfAFileBesideTheThree, running files of no more
  // than kRunningBytesBesideTheThree with it.
  bool hasRunningPlaceFor(uint64_t length) const;
  // Starts a child, with the claims of the paths of the next files in line made
  // ahead of need.
  void startChild(DownloadTask* child);
  void dropChild(int fileIndex);
  // dropChild for each of indexes, with one pass over the slots for all of them: a
  // selection that leaves out thousands of files is not a pass over tens of
  // thousands for each.
  void dropChildren(const std::vector<int>& indexes);
  // Takes the slots unlisted while droppingMany out of childSlots.
  void eraseUnlistedSlots();
  // Puts the slots appended from position listed on (by listSlot) into stream
  // order with the others.
  void sortAppendedSlots(size_t listed);
  // Takes the child's slot out of the piece mapping (its blocks are no longer
  // asked for); the child itself stays.
  void unlistSlot(DownloadTask* child);
  void retire(DownloadTask* child);
  // A selected file's child failed while the torrent runs: on the next loop turn
  // its bytes that share a piece with other files go to side part-files, so that
  // those files still complete.
  void noteChildFailed(DownloadTask* child);
  void takeFailedChildren();
  static void failureTimerCallback(int, short, void* task);
  // The selection as refreshLayout takes it (indexes of this torrent's files).
  std::vector<int> currentSelection() const;
  // An answer of UNREADABLE: the child whose file could not be read fails after
  // kMaxUnreadableChecks such answers.
  void noteUnreadablePart(int32_t piece, int part, int error);
  static void deleteChildCallback(int, short, void* child);
  // Brings the children in line with selection (file indexes in start order):
  // side children that are no longer needed go, missing children are created, and
  // every piece is looked at again.
  void refreshLayout(const std::vector<int>& selection);
  std::string sidePartFolder() const;
  void removeSidePartFiles();

  // Null when there is no such child (with bytes) now.
  const ChildSlot* findSlot(int slot) const;
  // The same slot, to change its child (null for null).
  ChildSlot* editable(const ChildSlot* slot) {
    return slot ? &childSlots[static_cast<size_t>(slot - childSlots.data())] : nullptr;
  }
  const ChildSlot* findSlotOfTask(const DownloadTask* child) const;
  const ChildSlot* findSlotOfFile(int fileIndex, uint64_t streamOffset) const;
  // The child whose bytes start at a stream offset, or null.
  const ChildSlot* slotStartingAt(uint64_t streamOffset) const;
  // The first child in childSlots with a byte past a stream offset (end() if none).
  std::vector<ChildSlot>::const_iterator firstSlotEndingAfter(uint64_t streamOffset) const;
  // Reads length bytes at offset of a finished file (its child gone); 0, or -1.
  int readFinished(int fileIndex, uint64_t offset, uint8_t* buffer, int length);
  // Every block covering the piece is on disk.
  bool pieceOnDisk(int32_t piece) const;
  // The slot's bytes from..to (within its span) are on disk: its file finished, or
  // every block over them written.
  static bool slotWritten(const ChildSlot& slot, uint64_t from, uint64_t to);
  void considerPiece(int32_t piece);
  void submitCheck(int32_t piece);
  void onCheckAnswer(int32_t piece, uint64_t generation, int outcome);
  void onPieceVerified(int32_t piece);
  void onPieceFailed(int32_t piece, bool blamePeers);
  // The writer drained: connections read and ask again.
  void onWriterDrained();
  void dropKeptBlocks(int32_t piece);
  void dropAllKeptBlocks();
  // Evidence: what a failed or verified piece says about the peers that sent it.
  void judgeFailedPiece(int32_t piece);
  void judgeVerifiedPiece(int32_t piece);
  // SHA-1 of each 16 KiB block of the piece as it is on disk now; empty when a block
  // cannot be read.
  std::vector<std::array<uint8_t, 20>> blockDigests(int32_t piece);
  void strike(int peer, int32_t piece);
  // Records that peer (an evidence id) sent the counted block at stream offset
  // offset of piece.
  void noteBlockSource(int32_t piece, uint64_t offset, int peer);
  // A connection left: its peer's id is forgotten when no other connection uses it
  // and the peer never sent a counted block (so no evidence names it).
  void forgetEvidenceOf(const TorrentPeerConnection* leaving);
  // Forgets peers that no connection, pending evidence or suspect piece names: those
  // without a strike (and banned ones), then, still at the cap, struck ones too.
  void sweepEvidence();
  void forgetEvidencePeer(int peer);
  // Whether the peer may take blocks of piece now (no other peer is fetching it
  // alone).
  bool maySendPiece(int32_t piece, int peer);
  // Takes a started file that lost its running place back in line, ahead of the
  // files not started yet.
  void admitChild(DownloadTask* child);
  // A running file with every block in gives its place to a waiting one; the side
  // stretches its checks need stay pickable (checkWaiters).
  void yieldRunningPlace(DownloadTask* child);
  // A complete child stopped: on the next loop turn its status is settled and it
  // gives way to its file's record.
  void noteChildComplete(DownloadTask* child);
  void dropFinishedChildren();
  static void finishedTimerCallback(int, short, void* task);
  // Starts (or lets run again) waiting files while fewer than kMaxRunningChildren run.
  void fillRunningPlaces();
  // A file shorter than a piece takes its place: the waiting files shorter than a
  // piece that share a piece with it, or with such a file in turn, come next in
  // line (each piece looked at once per selection).
  void pullPieceNeighbours(int fileIndex);
  void wakeWaitingChildren(int32_t piece);
  // Purges the requests that connections hold for a child about to go.
  void forgetChildRequests(int slot);

  // Trackers.
  void startAnnouncing();
  void stopAnnouncing();
  // The farewell of the trackers that list us (TrackerFarewell): the "completed"
  // owed, then "stopped"; an announce in flight is taken over, not abandoned.
  void announceStopped();
  // "completed" at once to each tracker that is owed one and whose last announce
  // did not fail (the rounds send the others when their wait is over).
  void announceCompleted();
  // Arms the announce timer for announceRoundAtUs (engine clock).
  void armAnnounceTimer();
  // No bytes of the selected files are left (the torrent may announce "completed").
  bool completeForTrackers();
  // Every piece holding selected bytes is verified: what completeForTrackers needs,
  // at a cost of one pass over the piece bits rather than over the files.
  bool mayBeComplete() const;
  void onTrackerOutcome(const std::string& url, const AnnounceOutcome& outcome);
  // What an HTTP announce of this torrent says, with left bytes still to fetch.
  AnnounceQuery announceQuery(uint64_t left, AnnounceEvent event) const;
  static void announceTimerCallback(int, short, void* task);

  // Peers.
  void schedulePeers();
  // The scheduling pass over resources from position from on (at the engine
  // clock's Unix second now): dials the eligible records while the connection
  // limit allows, and lowers *wakeAt (Unix seconds, 0: none yet) to when a record
  // skipped for its clocks becomes eligible. True when the limit ended the walk.
  bool dialRecords(size_t from, int64_t now, int64_t* wakeAt);
  // A peer source brought news: a pass now, or one deferred (see addPeers).
  void onPeerSourceNews();
  void removeConnection(TorrentPeerConnection* connection);
  static void deleteConnectionCallback(int, short, void* retired);
  // Arms the peer list's wake-up for `atUs` (engine clock, microseconds), in place
  // of one armed already; 0 disarms it. A wake-up that the loop's timer brings
  // before the engine clock reached `atUs` waits again.
  void armPeerWake(int64_t atUs);
  static void peerWakeCallback(int, short, void* task);
  // addPeers without the scheduling pass: *known is set when the list names a
  // peer listed already. Returns how many records were added.
  int listPeers(const std::vector<PeerAddress>& peers, size_t limit, bool* known);
  // Lists the next peers kept from tracker replies (kMaxPeersPerTrackerReply at a
  // time, until one of them is new); returns how many were added, 0 when none is
  // kept any more.
  int listKeptTrackerPeers();
  // Lists record (owned from now on) when its address has room and the list has
  // room, or either can make room by dropping an idle record (of that address, for
  // the address's room) that failed or was banned; false (record not taken)
  // otherwise.
  bool listRecord(DownloadResource* record);
  // Takes record out of the list and of every piece's sources; the caller deletes it.
  void unlistRecord(DownloadResource* record);
  // Drops the oldest idle record (of host only, when given) that failed its
  // connects, was found unusable or was banned; false when there is none.
  bool evictStaleRecord(const std::string* host = nullptr);

  std::string torrentPath;
  std::string singleFileName;
  std::vector<int> fileIndexes;
  std::unique_ptr<TorrentInfo> torrentInfo;
  TorrentLayout layout;
  bool singleFile = false;
  bool started = false;
  uint8_t infoHash[kInfoHashLength] = {};
  uint8_t peerId[kPeerIdLength] = {};
  PieceBitfield* bitfield = nullptr;
  std::vector<uint8_t> pieceChecks;  // PieceCheck per piece
  std::vector<uint8_t> wanted;       // bit per piece, bitfield layout: holds bytes of a selected file
  IndexMap<SelectedFile> selectedFiles;  // by file index
  // Where each file of the torrent is written below the save folder (path parts,
  // distinct; see torrent_file_paths), by file index.
  std::vector<std::vector<std::string>> diskPaths;
  // Selected files whose child failed while the torrent ran: counted as not
  // selected by the piece mapping (their shared bytes go to side part-files).
  std::set<int> failedFiles;
  std::vector<DownloadTask*> failedChildren;  // not taken yet
  event* failureTimer = nullptr;
  std::unordered_map<int, int> unreadableChecks;  // slot -> checks that could not read its file
  bool fillingPlaces = false;  // fillRunningPlaces runs (a child that fails at start calls back)
  // Many children are dropped at once (dropChildren, a new layout's stale side
  // stretches): unlisted slots stay in childSlots (no offset in slotOffsets) until
  // erased together.
  bool droppingMany = false;
  size_t claimBatchSize = kFilesClaimedTogether;  // files in the next batch of claims
  // What getStatus reports. Status mutex held.
  StatusTotals totals;
  // The state the next status read sets from the totals.
  int decidedStateLocked() const;
  // The totals or the length changed: the engine manager's waiters hear of it.
  void noteStatusLocked();
  // Counts the child of a selected file in the totals from now on (status mutex
  // held), or no longer (its status is taken out of them).
  void countChildLocked(DownloadTask* child);
  void uncountChildLocked(DownloadTask* child);
  std::vector<DownloadTask*> sideChildren;
  // By piece: the selected files that started and have not ended (running, or
  // waiting for the checks of their pieces) with bytes in it, counting each file's
  // first and last piece, the only ones it may share. The side stretches of such a
  // piece may download until it is verified. Only while there are side stretches.
  std::map<int32_t, int> sidePieceHolders;
  // A selected file starts, or ends (completes, fails, stops, is dropped).
  void holdSidePieces(int fileIndex);
  void releaseSidePieces(int fileIndex);
  std::vector<DownloadTask*> runningChildren;
  // Slots of selected files that gave their running place away with every block
  // in while a piece of theirs waits for bytes: the side stretches over their
  // pieces stay pickable until those have every block (no running file asks for
  // them otherwise). Pruned by pickableSlots.
  mutable std::vector<int> checkWaiters;
  WaitingFiles pendingFiles;  // selected files waiting for a running place
  std::vector<bool> neighboursPulled;  // by piece: pullPieceNeighbours looked at it
  size_t startsSinceClaimProbe = 0;
  std::vector<DownloadTask*> finishedChildren;  // complete children that give way on the next turn
  event* finishedTimer = nullptr;
  std::vector<ChildSlot> childSlots;  // every child with bytes, by stream offset
  int nextSlot = 1;
  // Folders (local paths) made for the children, each once, and whether this task
  // made the folder itself (it was empty then, and only children go into it).
  std::unordered_map<std::string, bool> madeFolders;
  // While the children of a start are created: the file system holds the whole
  // selection, so they need not ask for their own room.
  bool roomForSelection = false;
  // The stream offset of each slot's first byte, by slot (kNoSlot: no such child
  // now), and the slot of each child in childSlots.
  static constexpr uint64_t kNoSlot = UINT64_MAX;
  std::vector<uint64_t> slotOffsets;
  std::unordered_map<const DownloadTask*, int> slotOfChild;
  uint64_t totalLength = 0;
  uint64_t downloadedBytes = 0;
  uint64_t uploadedBytes = 0;
  uint32_t dhtAnnounceTime4 = 0;
  uint32_t dhtAnnounceTime6 = 0;
  int errorCode = 0;
  uint64_t generation = 1;  // raised whenever the children change
  // Raised whenever the slots, the children listed in them, the running children
  // or the side children change: what pickableSlots derives from.
  uint64_t slotsEdition = 1;
  void slotsChanged() { slotsEdition += 1; }
  // pickableSlots as of pickableEdition, with each slot's position in childSlots
  // and its edge blocks that wait for a file beside them (kFirstBlockWaits,
  // kLastBlockWaits; see stretchWaitsForFile).
  mutable std::vector<int> pickable;
  mutable std::vector<size_t> pickablePositions;
  // (kEdgesUnknown until pickBlocks first looks at the slot's blocks).
  mutable std::vector<uint8_t> pickableEdges;
  static constexpr uint8_t kFirstBlockWaits = 1;
  static constexpr uint8_t kLastBlockWaits = 2;
  static constexpr uint8_t kEdgesUnknown = 0x80;
  // The files next in line (kMaxRunningFiles of them), sorted, as of
  // nextInLineEdition: a running place comes to them as the running files end.
  mutable std::vector<int32_t> nextInLine;
  mutable uint64_t nextInLineEdition = 0;
  const std::vector<int32_t>& filesNextInLine() const;
  // True when the stream bytes span holds bytes of a selected file that has not
  // started and is next in line: a block that shares its 16 KiB stretch with such
  // bytes would go out as a request shorter than the stretch, and once that file
  // runs the two go out as one.
  bool stretchWaitsForFile(const ByteSpan& span) const;
  // Which edge blocks of the child in slot (a selected file of at most one block's
  // length) wait for a file beside them.
  uint8_t waitingEdges(const ChildSlot& slot) const;
  mutable uint64_t pickableEdition = 0;
  bool reshaping = false;   // refreshLayout runs: pieces are looked at when it ends
  std::unique_ptr<PieceVerifier> verifier;
  std::unique_ptr<TorrentFileWriter> writer;  // the children's file writes
  std::unique_ptr<SaveBatch> saves;           // the children's saved states, joined
  int hashFailures = 0;
  // Written blocks kept for the checks: piece -> stream offset -> bytes.
  std::unordered_map<int32_t, std::map<uint64_t, PieceVerifier::Bytes>> keptBlocks;
  size_t keptBytes = 0;
  // The SHA-1 of pieces whose every byte one run wrote (by the writer, as it wrote
  // them); dropped when any of their blocks is written again.
  std::unordered_map<int32_t, std::array<uint8_t, 20>> keptDigests;
  // Who sent each counted block of the pieces not verified yet: stream offset of
  // the block and the sender's evidence id.
  struct BlockSource {
    uint64_t offset = 0;
    int peer = 0;
  };
  std::unordered_map<int32_t, std::vector<BlockSource>> pieceSources;
  // A piece that failed with blocks of several peers: fetched again from one peer
  // at a time until a copy passes; then the earlier senders whose blocks differ
  // from it are struck.
  struct Suspect {
    std::vector<BlockSource> senders;               // of the first failed copy
    std::vector<std::array<uint8_t, 20>> digests;  // its blocks, in order
    int claimedBy = 0;                              // evidence id of the peer fetching it now
    uint64_t claimSerial = 0;                       // and its connection
  };
  std::map<int32_t, Suspect> suspects;
  struct EvidencePeer {
    std::string key;           // peer_key
    std::string host;
    bool contributed = false;  // sent a counted block: evidence may name it
  };
  std::unordered_map<std::string, int> evidenceIds;      // peer_key -> id
  std::unordered_map<int, EvidencePeer> evidencePeers;  // id -> peer
  std::vector<int> freeEvidenceIds;                      // ids forgotten, given out again
  int nextEvidenceId = 1;
  size_t evidenceSweepAt = kMaxEvidencePeers;  // the sweep runs when this many are held
  std::unordered_map<int, int> strikes;              // evidence id -> pieces held against it
  std::set<std::string> bannedPeers;                 // peer_key of peers dropped
  // Peers of an address (host text) with a bad piece held against them, for at
  // most kMaxEvidencePeers addresses; and the addresses dropped.
  std::unordered_map<std::string, int> addressStrikes;
  std::set<std::string> bannedAddresses;

  std::vector<std::string> trackers;
  int32_t trackerCursor = 0;
  event* announceTimer = nullptr;
  int64_t announceRoundAtUs = 0;  // engine clock: when the next round runs
  uint64_t announceRounds = 0;
  std::map<std::string, TrackerSchedule> trackerSchedules;  // by tracker URL
  // One request per tracker URL, reused by its later announces; its replies take
  // the route (which a farewell points elsewhere when the task stops).
  struct TrackerLine {
    std::unique_ptr<ServiceRequest> request;
    std::shared_ptr<std::function<void(int status, const uint8_t* body, size_t length)>> route;
  };
  std::map<std::string, TrackerLine> trackerRequests;

  std::vector<DownloadResource*> resources;  // owned
  // Records by peer_key, of every BitTorrent or Tarn record: a count, since an
  // accepted connection may share its address and port with a record we dial.
  std::unordered_map<std::string, int> peerKeys;
  std::unordered_map<std::string, int> recordsPerHost;  // BitTorrent and Tarn records by host text
  event* peerWakeTimer = nullptr;
  int64_t peerWakeAtUs = 0;  // engine clock; 0: not armed
  int64_t lastSourcePassUs = 0;    // engine clock; 0: none yet
  bool sourcePassPending = false;  // a source asked for a pass that waits for the peer wake-up
  uint64_t sourcePasses = 0;
  std::vector<TorrentPeerConnection*> connections;
  int outgoingCount = 0;
  // The connections waiting for each block asked for (slot in the high 32 bits,
  // block in the low ones); one entry per request on the wire.
  std::unordered_multimap<uint64_t, TorrentPeerConnection*> blockAskers;

  std::mutex ownStatusMutex;  // when the task belongs to no engine manager (tests)
};

// Builds the torrent task of an add command (type 6).
BaseDownloadTask* makeTorrentTask(const TaskInfo& record);

}  // namespace nimbrel
