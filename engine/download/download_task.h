#pragma once
// One file downloaded from many sources at once: an http/https/ftp link (type 3), an
// ed2k link (type 1) or one file of a torrent (type 2). The task keeps its sources,
// opens connections to them within per-kind limits, lets every connection take
// pieces from its piece picker, writes received pieces through an 8 MiB write cache
// into the target file, saves its piece state so it resumes after a restart, and
// re-checks the finished file against piece hashes when it has them.
//
// Everything runs on the engine loop thread except getStatus (any thread, under the
// engine manager's task mutex) and the re-check thread.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/block_cache.h"
#include "engine/download/base_download_task.h"
#include "engine/download/claim_writer.h"
#include "engine/download/file_descriptor_pool.h"
#include "engine/download/piece_state.h"
#include "engine/download/resource_query.h"

struct event;
namespace nimbrel {

struct PieceBitfield;

class BasePeerConnection;
class DownloadBitfield;
class ResourceQuery;
class StateSave;
struct ResourceReply;
class DownloadTask;
struct DownloadResource;
struct ServiceBlobs;

// How a task builds its source connections. The engine installs the real one; tests
// install connections of their own. A builder may return null (kind not available).
class SourceConnectionFactory {
 public:
  virtual ~SourceConnectionFactory() = default;
  // probe: only ask whether the URL answers and how long the file is.
  virtual BasePeerConnection* createHttpConnection(DownloadTask* task, DownloadResource* source, bool probe) = 0;
  virtual BasePeerConnection* createTarnConnection(DownloadTask* task, DownloadResource* source) = 0;
  virtual BasePeerConnection* createOvexConnection(DownloadTask* task, DownloadResource* source) = 0;
};

// Called by stop: (parent, task).
using TaskFinishedCallback = void (*)(void* parent, DownloadTask* task);
// Called when a piece becomes done: (parent, task id, file index, file start, piece index).
using TaskPieceDoneCallback = void (*)(void* parent, int taskId, int fileIndex, uint64_t fileStart, int piece);
// Torrent children: called after count pieces from firstPiece on reached the disk.
using TaskPiecesWrittenCallback = void (*)(void* parent, DownloadTask* task, int firstPiece, int count);
// Torrent children: true when the parent has checked every piece of the task; the
// task completes only then.
using TaskVerifiedCallback = bool (*)(void* parent, DownloadTask* task);
// Torrent children: every piece of the task is in and handed to the disk (the
// writes may still be under way); it needs nothing more from its sources.
using TaskReceivedCallback = void (*)(void* parent, DownloadTask* task);
// Torrent children: how many of the `wanted` bytes from file offset `offset` on lie
// in pieces the parent has checked (only those may be read by others).
using TaskCheckedBytesCallback = uint64_t (*)(void* parent, DownloadTask* task, uint64_t offset, uint64_t wanted);
// Torrent children: the task's status as getStatus reports it changed from before
// to after (the speed of a task whose stop has ended counts as 0). Called with the
// status mutex held, on the thread that changed it.
using TaskStatusChangedCallback = void (*)(void* parent, DownloadTask* task, const TaskStatus& before,
                                           const TaskStatus& after);

class DownloadTask : public BaseDownloadTask, public BaseObject, public BlockWriter {
 public:
  static constexpr int kPieceLength = 16384;
  static constexpr int64_t kCacheBytes = 8388608;
  // Consecutive failed file writes after which the task gives up (disk full, folder gone).
  static constexpr int kMaxWriteFailures = 3;
  // Failed hash checks of one hash piece, per source, after which the task gives up.
  static constexpr int kMaxHashFailuresPerSource = 3;
  // Times the server's file may change under a download before the task gives up.
  static constexpr int kMaxContentChanges = 3;

  DownloadTask(int id, std::string name, std::string savePath, uint64_t fileSize, std::string url, int type,
               int fileIndex, std::string hash, std::string token);
  // A torrent child: firstOffset = fileStart mod 16384 lines the pieces up with the
  // torrent's 16 KiB blocks.
  DownloadTask(int id, std::string name, std::string savePath, uint64_t fileLength, std::string url, int type,
               int fileIndex, int firstOffset, uint64_t fileStart, std::string hash, std::string token);
  ~DownloadTask() override;

  // Installs how every task builds its connections (null: the engine's own).
  static void setConnectionFactory(SourceConnectionFactory* factory);
  static SourceConnectionFactory* connectionFactory();

  // BaseDownloadTask.
  void start() override;
  void stop() override;
  void pause() override {}
  int getStatus(TaskStatus* status) override;
  DownloadRanges getDownloadedRanges() override;
  uint64_t getTotalLength() override { return totalLength; }
  int getErrorCode() override;

  // For the parent torrent task; call before start.
  void setParent(TaskFinishedCallback finished, TaskPieceDoneCallback pieceDone, void* parentTask);
  // For a parent whose status reads take its own lock: the task's status fields
  // are guarded by that mutex (it outlives the task) instead of the task's own,
  // and its state changes wake no caller of the engine manager (the parent tells
  // them when its own state can change). Call before start.
  void shareStatusMutex(std::mutex* parentMutex) { sharedStatusMutex = parentMutex; }
  // For a parent that checks the pieces itself; call before start.
  void setParentChecks(TaskPiecesWrittenCallback written, TaskVerifiedCallback verified);
  // For a parent that checks the pieces itself: findAvailableRange reports only
  // checked bytes. Call before start.
  void setParentCheckedBytes(TaskCheckedBytesCallback checked) { checkedBytesOfParent = checked; }
  // For a parent that runs a few of its files at a time: told as soon as every
  // piece is in, before the writes are done. Call before start.
  void setParentReceived(TaskReceivedCallback received) { onAllReceived = received; }
  // For a parent that keeps totals of its children's status: changed is called at
  // once with an all-zero status as before and the task's status now, then with
  // every change (see TaskStatusChangedCallback); null stops the calls. Status
  // mutex held by the caller (the shared one, set before).
  void setParentStatusLocked(TaskStatusChangedCallback changed);
  // The status last handed to the parent's callback (all zero before the first).
  // Status mutex held.
  const TaskStatus& publishedStatusLocked() const { return published; }
  // For a parent that made the task's folder (once for all the files in it): start
  // does not look at the folder again; one removed since is made again when the
  // file is created. empty: the parent created the folder itself, for its own
  // files only, so nothing of this download is at the path yet (no saved state to
  // look for; what another put there since is still found by the file's exclusive
  // creation). Call before start.
  void setFolderMade(bool empty) {
    folderMade = true;
    folderEmpty = empty;
  }
  // For a parent that found room for all its files at once: loadState does not ask
  // the file system again. Call before start.
  void setSpaceChecked() { spaceChecked = true; }
  // The pieces failed the parent's check: they are missing again and fetched anew.
  void resetPieces(const std::vector<int>& pieces);
  // Runs the progress step on the next loop turn (the parent finished its checks).
  void wakeProgress();
  DownloadBitfield* getDownloadBitfield() { return bitfield.get(); }
  bool isStarted() const { return started; }
  bool isStopped() const { return stopped; }
  // stop has run to its end: the status no longer changes. Read under the status
  // mutex.
  bool hasEnded() const { return ended; }
  int getState() const { return state; }

  // For the source connections.
  int markPieceDone(int piece);
  void releaseRequest(const int& piece);
  void addDownloadedBytes(int n) { downloaded += static_cast<uint64_t>(n); }
  void addUploadedBytes(int n) { uploaded += static_cast<uint64_t>(n); }
  void scheduleIfRunning(BasePeerConnection* connection);
  void onConnectionFailed(BasePeerConnection* connection);
  void onConnectionClosed(BasePeerConnection* connection);
  void onHttpSourceChecked(BasePeerConnection* connection, DownloadResource* source, bool ok);
  // The link's probe connection goes on fetching pieces (its answer carried them):
  // from now on it counts as a connection of its source. Call before
  // onHttpSourceChecked.
  void keepProbeConnection(BasePeerConnection* connection);
  // A source answered with the whole file from its first byte (a 200 to a range
  // request), which can only be read in order and whose version the other pieces
  // may not share: every other connection closes, whatever was fetched is
  // dropped, the source's validator becomes answered (empty: none), and the
  // scheduler opens nothing until endWholeFileStream. false when the task cannot
  // take it (not running, no piece state).
  bool takeWholeFileStream(BasePeerConnection* stream, const std::string& sourceUrl, const std::string& answered);
  // The whole-file answer of stream ended (complete or not): scheduling goes on.
  // One that ended before the file did marks its source (wholeFileBroke).
  void endWholeFileStream(BasePeerConnection* stream);
  // False when a whole-file answer of source may not take the task over: its last
  // one broke off, and another source serves ranges (or is healthy and may yet).
  // The answer is then refused and the source waits, so that a server answering
  // 200 and stalling every time cannot keep the others out.
  bool mayTakeWholeFile(const DownloadResource* source) const;
  // An answer that does not tell the file's size (a 200 without a length, ended by
  // the server's close or by the last chunk) is read as one stream of unknown size:
  // stream writes its bytes in order straight to the file, the task's total stays 0
  // and its completed bytes are those in the file, and the scheduler opens nothing
  // while it runs. Nothing is saved for a resume (a later run starts over, into its
  // own file) and the play server waits for the size. false when the task cannot
  // take it (its size is known, it is not running, the file cannot be made).
  bool takeUnknownSizeStream(BasePeerConnection* stream);
  // Appends length bytes of the stream to the file. -1 when they were not all
  // written: the task then fails with the reason (a full disk, a file past what the
  // file system or the piece state can hold).
  int appendStreamBytes(BasePeerConnection* stream, const uint8_t* data, size_t length);
  // The stream ended cleanly: its bytes are the whole file, whose size is known now;
  // the pieces are all done and written, and the task completes.
  void finishUnknownSizeStream(BasePeerConnection* stream);
  // The stream broke off before its end: what it wrote is dropped and the file
  // emptied; a next stream (or an answer that names the size) starts from the
  // first byte.
  void dropUnknownSizeStream(BasePeerConnection* stream);
  // Bytes of the stream in the file so far.
  uint64_t getStreamedBytes() const { return streamedBytes; }
  // The largest file a stream may grow to: what the piece state can describe.
  static constexpr uint64_t kMaxStreamBytes = static_cast<uint64_t>(INT32_MAX - 1) * kPieceLength;
  // A source is gone for good (marked rejected): its other connections close too,
  // so that a task left without sources ends at once.
  void onSourceRejected(DownloadResource* source);
  // Closes connections of source that wait for work (other than keep) while the
  // source has more open than its connection limit.
  void keepToConnectionLimit(DownloadResource* source, BasePeerConnection* keep);
  // Work was freed (a stream gave up part of its lead): connections that found
  // none look for it again now, and a scheduler pass on the next loop turn opens
  // connections for what they leave.
  void wakeIdleConnections();
  // Appends a source; no duplicate test, no scheduling. The task owns it.
  void addResource(DownloadResource* source);
  // 1 when an equal source is listed (by kind: address, port and id; or url and id).
  bool hasResource(const DownloadResource* source) const;
  ServiceBlobs* getServiceBlobs() { return serviceBlobs.get(); }
  const std::string& getUrl() const { return url; }
  const std::string& getHash() const { return hash; }
  int getFileIndex() const { return fileIndex; }
  int getFirstOffset() const { return firstOffset; }
  // True for links starting with "http://" or "https://".
  bool isHttpLink() const;

  // Storage.
  // Sets the size once: when it is still 0 and n > 0, builds the piece state.
  void setTotalLength(uint64_t n);
  // The source reported a file of 0 bytes: the empty file is written and the task
  // completes at once.
  void completeEmptyFile();
  // Builds the piece state once the size is known. A saved state counts only when
  // it belongs to this download (same link and size) and its file is as it was
  // saved (same file, size and modification time); a file changed since keeps
  // what can still be true: with piece hashes the pieces within its size, which
  // the final check verifies; without, nothing. Otherwise this download's own file
  // is emptied on its first use. A file or folder at the path that the download
  // did not create (download_task_target.cpp) is never touched: the task fails with
  // TASK_FAILURE_PATH_TAKEN.
  void loadState();
  // Hands the written bitfield, with what it belongs to, to the engine's state
  // writer (StateWriter), which flushes the file's data to the disk and then
  // stores it; the loop never waits for the disk. A flush that fails stores
  // nothing (the previous state stays). 0 when handed over, or when no database
  // is configured; -1 without a picker, when the path was refused or when the file
  // cannot be flushed. known: the open file's status just taken by the caller
  // (nothing written since), which spares asking for it again.
  int saveState(const struct stat* known = nullptr);
  // Waits until every state handed over so far is stored (tests, shutdown).
  static void waitForSavedStates();
  // Files this process's downloads made that no stored state names yet (tests).
  // Loop thread.
  static size_t ownFilesAwaitingState();
  // Tests: forgets this process's notes of the files its downloads made, as the
  // next process after a crash starts without them.
  static void forgetOwnFilesOfThisProcess();
  // Hands the claims of the free paths of tasks to the claim writer in one batch
  // (one flush to the disk for all, off the loop), for those that would make
  // their file (awaitsPathClaim): the claim writer makes each file under its
  // claim, and its task takes it once answered. A task whose claim is under way
  // opens no connection and writes nothing (awaitsFile). Returns how many were
  // handed over. Loop thread.
  static int claimPathsAhead(const std::vector<DownloadTask*>& tasks);
  // Whether claimPathsAhead would hand this task's claim over: nothing of its own
  // is known at its path and no claim of it is under way. Loop thread.
  bool awaitsPathClaim() const { return !fileIsOurs && !pathRefused && !claimAhead && !openedFile; }
  // True when a file from before this run may be at the path (a download to
  // resume), not only the empty file made for this run.
  bool mayHoldEarlierFile() const;
  // True while the task waits for the file the claim writer makes for it: it opens
  // no connection of its own, and its write cache holds what a parent feeds it
  // (more than the cache holds is dropped, and fetched again). Loop thread.
  bool awaitsFile() const { return awaitingFile; }
  // Replaces how the file's data is flushed before a save (tests); null: fdatasync.
  using FileSync = int (*)(int fd);
  static void setFileSync(FileSync sync);
  // Replaces how the final check reads and hashes one hash piece (tests; see
  // hash_file_range); null: hash_file_range. Called on the check's own thread.
  using RangeDigest = uint8_t* (*)(FILE* file, int64_t offset, int32_t length);
  static void setRangeDigest(RangeDigest digest);
  // The validator (ETag or Last-Modified) of the content at the task's link, kept
  // with the saved state.
  void setValidator(std::string value) { validator = std::move(value); }
  const std::string& getValidator() const { return validator; }
  // The validator known for the source at sourceUrl (the task's link, or a
  // mirror, which has its own); "" when none is known yet.
  const std::string& validatorOf(const std::string& sourceUrl) const;
  // A source at sourceUrl answered with validator answered (see
  // content_validator) for a file of length bytes (0 when it did not say). The
  // first validator of a source is kept; true when the answer is of the version
  // being downloaded. false when it is another version: the download starts over
  // (restartForNewContent) and nothing of the answer may be used.
  bool acceptContentValidator(const std::string& sourceUrl, const std::string& answered, int64_t length);
  // A source answered for another version of the file (newValidator; length its
  // size, 0 when unknown): on the next loop turn every connection is closed and
  // everything fetched is discarded, and the download starts over from the new
  // version, at most kMaxContentChanges times; a version of another size, or one
  // change too many, ends the task in state 3. Further reports before that turn
  // count once.
  // source is the mirror that answered, empty for the task's own link.
  void restartForNewContent(const std::string& newValidator, uint64_t length, const std::string& source = {});
  int getContentChanges() const { return contentChanges; }
  // The failure the task ended with (TaskFailure); 0 while none.
  int getFailureCode() const { return failureCode.load(); }
  // Hands one whole piece to the write cache; -1 without a cache.
  int cacheBlock(int piece, int offsetInPiece, const uint8_t* data, int length);
  // Writes count whole consecutive pieces (bytes in all, in file order) straight
  // to the file, past the write cache, and marks them done: for sources that bring
  // their pieces in order, whose runs need no gathering. Returns the bytes newly
  // done (0 when another source brought them first), or -1 when the write failed
  // (the pieces are missing again and their requests gone).
  int64_t storeReceivedRun(int firstPiece, int count, const uint8_t* data, int64_t bytes);
  // For sources that move their bytes into the file without reading them (splice):
  // moves bytes bytes out of pipe, which holds them, into the file at byte
  // position. Nothing is marked: the source reports the whole pieces it completes
  // with storeWrittenRun. 0, or -1 when they could not all be written (what the
  // pipe still holds is the caller's to drop).
  int writeFromPipe(int pipe, uint64_t position, int64_t bytes);
  // False once the file turned out not to take bytes from a pipe (its file system
  // cannot splice): sources then read their bytes in and write them.
  bool takesBytesFromPipes() const { return pipesIntoFile; }
  // Makes every file refuse bytes from a pipe, as a file system without splice does
  // (tests); false restores.
  static void setPipeWritesRefused(bool refused);
  // count whole consecutive pieces from firstPiece on are in the file (writeFromPipe):
  // they are marked written and done. Returns the bytes newly done.
  int64_t storeWrittenRun(int firstPiece, int count);
  // Pieces that writeFromPipe could not write: they are missing again.
  void dropUnwrittenRun(int firstPiece, int count) { piecesNotWritten(firstPiece, count); }
  int writePieces(int piece, int offsetInPiece, int count, const uint8_t* data, int64_t length) override;
  // A run of cached blocks, with one pwritev per 512 KiB of it.
  int writePieceParts(int piece, int offsetInPiece, int count, const iovec* parts, int partCount,
                      int64_t length) override;
  // 0 when length bytes at offset were read into buffer.
  int readData(uint64_t offset, uint8_t* buffer, int length);
  // The task's own file in the engine's descriptor pool, for reads on other
  // threads (the piece checks): opened (never created) when the task has not
  // opened it yet; null when it cannot be (the reason in getLastFileError).
  FileDescriptorPool::Handle fileForReading();
  // The errno of the last failed open, write or read of the file; 0 when none.
  int getLastFileError() const { return lastWriteError; }
  // The parent ends the file: it fails with code (TaskFailure) and reason (logged
  // with the task's id and path) and stops. Nothing when it has stopped already.
  void failFile(int code, const std::string& reason);
  // Byte range of piece i in the file: (offset, length).
  std::pair<uint64_t, uint64_t> pieceRange(int piece) const;
  // 1 and out = the downloaded bytes from offset on (at most wanted) when a
  // downloaded range holds offset; else 0. A torrent's file counts only bytes of
  // pieces that passed their check.
  int findAvailableRange(uint64_t offset, uint64_t wanted, DownloadResRange* out);
  const std::string& getFilePath() const { return filePath; }
  void setPlayPosition(uint64_t offset);
  // Piece hashes of the resource service: hashPieceLength bytes per piece, 8 bytes
  // of SHA-1 each. Stored under the target path together with the file size.
  void setPieceHashes(int hashPieceLength, const std::vector<uint8_t>& hashes);
  bool isVerified() const { return verified; }
  // Peers whose bytes nothing else vouches for (Tarn, Ovex) are used only for
  // pieces that piece hashes cover, so that every byte they bring is checked
  // before the download completes. True once the task has piece hashes.
  bool hasPieceHashes() const { return hashCount > 0; }
  // Clears in peerPieces (shaped like the task's pieces) every piece that no
  // piece hash covers; all of them while the task has none.
  void keepCheckablePieces(PieceBitfield* peerPieces) const;
  // Reports a finished file to the resource service on a thread of its own and
  // returns at once; nothing is sent while no service host is configured.
  static void uploadFileHash(const std::string& filePath, const std::string& url, const std::string& name,
                             uint64_t totalLength, bool verified);
  // The score report; blocks. The reply body on status 200, else "".
  static std::string rewordScore(const std::string& first, const std::string& second);
  // Shortens the resource query's pauses (tests).
  void setResourceQueryTiming(ResourceQueryTiming timing) { resourceQueryTiming = std::move(timing); }
  int getHealth() const { return health; }
  int getSpeed() const { return speed; }
  uint64_t getDownloaded() const { return downloaded; }

  // Periodic steps, public so tests can drive them with a fake clock.
  void onProgressTimer();
  void onSpeedSortTimer();
  void scheduleSources();
  void computeHealth();
  const std::vector<BasePeerConnection*>& getConnections() const { return connections; }
  // Lists a connection made outside the scheduler (tests drive the cull and the
  // health figure this way). The task does not own it.
  void adoptConnection(BasePeerConnection* connection) { connections.push_back(connection); }
  const std::vector<DownloadResource*>& getResources() const { return resources; }
  int getHttpCount() const { return httpCount; }
  int getMirrorCount() const { return mirrorCount; }
  int getTotalActive() const { return totalActive; }
  int getHttpMax() const { return httpMax; }
  int getTotalMax() const { return totalMax; }
  int getTarnMax() const { return tarnMax; }
  int getOvexMax() const { return ovexMax; }
  // Sets the four limits from the size (also done by loadState).
  void setSourceLimits();

 protected:
  // Writers that finish runs later (on another thread) report through these: the
  // pieces reached the disk, or they are missing again (a failed write; three in a
  // row stop the task).
  void piecesWritten(int piece, int count);
  void piecesNotWritten(int piece, int count);
  // Writers that finish runs later: true while runs handed to writePieceParts or
  // writePieceBuffers are not reported yet. The task completes only after they
  // are; the writer's report wakes the progress step. Writes made in place have
  // nothing pending.
  virtual bool writesPending() const { return false; }
  // Called by stop after the final flush: a writer on another thread drops the
  // runs it has not begun (the state saved next does not claim them) and returns
  // once the run it is writing has ended, so that the file's time and size that
  // stop records are final.
  virtual void dropPendingWrites() {}
  // The completion step at once, as the progress tick would run it, when every
  // piece is in and written (a writer's report of the last run); the tick that
  // follows stops a task that completed or failed.
  void completeWhenWritten();
  // The task's file in the engine's descriptor pool (null while the task has not
  // opened it), and the errno of a write that failed elsewhere, for the failure
  // the task reports.
  const FileDescriptorPool::Handle& fileInPool() const { return openedFile; }
  // Where the task's saves go (every one of them, so that they stay in order): the
  // engine's state writer, or a batch that joins them with others.
  virtual void submitSave(StateSave save);
  // The file as a write made on another thread (the torrent file writer's) left
  // it, described there: the stop of a finished file takes its time from this
  // instead of describing the file again on the loop. Loop thread.
  void noteFileWritten(const struct stat& info) {
    writtenInfo = info;
    writtenInfoKnown = true;
  }
  // Whether a save must flush the file's new bytes to the disk before its state
  // counts them (the other way is a file whose every counted piece is checked
  // again before it counts at the next start).
  virtual bool flushBeforeSave() const { return true; }
  void notePieceWriteError(int error) { lastWriteError = error; }
  // Writers on another thread open the file by its path: this first open (loop
  // thread) creates the file, or empties this download's own file that no saved
  // state describes, and reserves its space, as the task's own first write does. 0,
  // or -1 when the file cannot be opened (or the path is another's).
  int prepareFile() { return openFile(true); }
  // After a failed write: when the file taken unopened proved, on its first open,
  // not to be the empty file made (written into since, or gone), it is not the
  // download's, and the next write judges the path afresh, as found.
  void disownFileNotMade();
  // After a lease of the open file was granted, or a write into it reported: a file
  // taken unopened is the download's own from now on.
  void confirmFileMade();
  void setState(int newState);

 private:
  void commonTail();
  std::mutex& statusMutex();
  // Holds the status mutex while fields that getStatus reports change; on release
  // the new status goes to the parent's callback (when it changed).
  class StatusUpdate {
   public:
    explicit StatusUpdate(DownloadTask& task) : task(task), lock(task.statusMutex()) {}
    ~StatusUpdate() { task.publishStatusLocked(); }
    StatusUpdate(const StatusUpdate&) = delete;
    StatusUpdate& operator=(const StatusUpdate&) = delete;

   private:
    DownloadTask& task;
    std::lock_guard<std::mutex> lock;
  };
  void publishStatusLocked();
  void removeConnection(BasePeerConnection* connection);
  void scheduleDeletion(BasePeerConnection* connection);
  // Builds a connection through the factory; null when it was not built or closed
  // inside its constructor (then it is already queued for deletion).
  template <typename Build>
  BasePeerConnection* createConnection(Build build);
  // The resource query (sources, size and piece hashes from the resource service).
  void startResourceQuery();
  void applyResourceReply(const ResourceReply& reply);
  bool resourceQueryPending() const;
  void cancelResourceQuery();
  // Reports the finished file's hashes (when a report endpoint is configured).
  void startHashUpload();
  // One scheduler pass; true when it created a connection and the walk reached the end.
  bool schedulePass();
  // HTTP connections (links and mirrors) that hold no run: new ones, and those
  // waiting for work or after a failure.
  int httpConnectionsWithoutRun() const;
  void armTimer(event* timer, int64_t seconds);
  void onComplete();
  // Whether the file is open for the cache's writes (opening it now when it is
  // not): false while the task waits for its file to be made (awaitsFile; the
  // cache keeps its blocks meanwhile) or when it cannot be opened (the reason in
  // lastWriteError).
  bool fileReadyForWrites();
  // Records why the task fails: the first reason only, as its error code and one
  // log line.
  void noteFailure(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // noteFailure, state 3 and stop.
  void failTask(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void recordFailure(int code, const char* format, va_list arguments);
  // The failure code of a write error (errno).
  static int failureOfWriteError(int error);
  // Marks count consecutive pieces written to the file done; the bytes newly done.
  int64_t markRunDone(int firstPiece, int count);
  // Pieces of the saved state that may be trusted, into completed (see loadState);
  // true when any saved state applied.
  bool applySavedState(PieceBitfield* completed);
  // The whole-file stream ends or closes: its source is marked when the file is
  // still incomplete.
  void noteWholeFileEnded(BasePeerConnection* stream);
  // Removes the piece hashes stored under the task's path (they describe other content).
  void forgetPieceHashes(const std::string& database);
  static void onContentRestart(void* record);
  void startOverForNewContent(const std::string& newValidator, uint64_t length, const std::string& source);
  bool hasUsableSource() const;
  // Opens the file (creating it when create); this download's own file that no
  // saved state applies to is emptied first. 0, or -1 with the reason in
  // lastWriteError.
  int openFile(bool create);
  // The file's descriptor for one read or write (opened again when the pool closed
  // it); an empty lease, the reason in lastWriteError, when it cannot be had.
  FileDescriptorPool::Lease leaseFile();
  // Gives the file's descriptor back to the pool (closed at once, or when its
  // last lease ends); the file stays known for later reads.
  void releaseFile();
  // The target's folder and ownership (download_task_target.cpp).
  // Makes every missing level of savePath (nothing when the parent made it); -1
  // (and the task failed, the reason logged) when it cannot be made.
  int prepareFolder();
  // Opens the task's file for a write (create) or a read: the file made for it by
  // the claim writer, or a file at the path that is the download's own (never
  // through a symbolic link). Nothing is ever created here: with nothing at the
  // path the task claims the path (claimFile) and the result is -1 with EAGAIN
  // (awaitsFile) when it is to write, ENOENT when to read. *made tells whether the
  // file was made for this download now, *facts its facts. A descriptor, or -1
  // with the reason in lastWriteError; something else at the path is refused
  // (refusePath).
  int openOwnFile(bool create, bool* made, FileFacts* facts);
  // The file made for the download under its claim, not held open by the claim
  // writer, taken into the pool unopened (its first open proves it the empty file
  // made); *facts the file as made. false when there is none to take so.
  bool takeMadeUnopened(FileFacts* facts);
  // Creates the empty file of a 0-byte download; an empty file already there is
  // kept as it is (an empty file needs no claim: nothing can be lost in it). 0, or
  // -1 with errno set (EEXIST: the path is another's).
  int createEmptyFile();
  // True when the file described by facts, found at the path, is the download's
  // own: made for it in this process, named by its stored state (see
  // applySavedState) or by its claim in the engine database. Never a symbolic link
  // or a file with another name too.
  bool ownsFile(const FileFacts& facts);
  // True when something the download does not own is at the path.
  bool pathHeldByOther();
  bool madeByThisProcess(const FileFacts& facts) const;
  bool claimedInDatabase(const FileFacts& facts) const;
  // Settles, as the task starts, whether it must wait for its file: a free path is
  // claimed (claimFile); whatever is there already is judged when it is opened.
  void settleTarget();
  // Hands the claim of the free path to the claim writer (claimPathsAhead) and
  // waits for its answer (awaitsFile).
  void claimFile();
  // Registers for the answer of the claim under way.
  void awaitClaim();
  // The claim writer answered: the task goes on (its probe opens, its connections
  // are scheduled, a completion that waited for the file runs); a claim that
  // failed fails the task, a path found taken is judged now.
  void onClaimAnswered();
  // Notes that the download made (or owns) the file of identity at the path. The
  // note lasts until a stored state names that file (forgetOwnFileOnceStored).
  void rememberOwnFile(const FileKey& identity);
  // A state naming the file of identity at path, saved for url, is stored: the
  // note of that file is dropped on loop's thread. Any thread (the state writer's).
  static void forgetOwnFileOnceStored(DownloadLocalServer* loop, std::string path, std::string url,
                                      FileKey identity);
  // Fails the task with TASK_FAILURE_PATH_TAKEN: at once (stopNow), or, inside a
  // write, by the next progress tick. Nothing is saved under the path afterwards.
  void refusePath(bool stopNow);
  // Opens the link's probe connection (at the start, or once the file is made).
  void openProbe();
  void checkFile();
  // Tells the running check to stop and lets it end on its own thread; its result
  // is dropped. Does not wait.
  void giveUpCheck();
  // Joins given-up checks that have ended (every one of them when all: they stop
  // within one hash piece).
  void joinGivenUpChecks(bool all);
  void onCheckResult(const std::vector<int>& badPieces);
  static void onCheckResultOnLoop(void* record);
  static void progressTimerCallback(int, short, void* self);
  static void speedSortTimerCallback(int, short, void* self);

  uint64_t totalLength;
  std::string url;
  std::unique_ptr<ServiceBlobs> serviceBlobs;
  int fileIndex;
  uint64_t fileStart = 0;
  std::string hash;
  event* progressTimer = nullptr;
  event* speedSortTimer = nullptr;
  void* parent = nullptr;
  TaskFinishedCallback onFinished = nullptr;
  TaskPieceDoneCallback onPieceDone = nullptr;
  TaskPiecesWrittenCallback onPiecesWritten = nullptr;
  TaskVerifiedCallback isVerifiedByParent = nullptr;
  TaskCheckedBytesCallback checkedBytesOfParent = nullptr;
  TaskReceivedCallback onAllReceived = nullptr;
  TaskStatusChangedCallback onStatusChanged = nullptr;  // with the status mutex
  TaskStatus published;                                 // with the status mutex
  std::unique_ptr<DownloadBitfield> bitfield;
  std::vector<DownloadResource*> resources;  // owned
  std::vector<BasePeerConnection*> connections;
  int tarnCount = 0, httpCount = 0, mirrorCount = 0, ovexCount = 0;
  int totalActive = 0;
  int httpMax = 0, tarnMax = 0, ovexMax = 0, totalMax = 0;
  int errorCode = 0;
  uint64_t scheduleTicks = 0;
  uint64_t downloaded = 0, uploaded = 0;
  uint64_t lastDownloaded = 0;  // downloaded at the last progress tick
  // The file the task opened, in the engine's descriptor pool: its descriptor is
  // open only while leased or kept by the pool; null before the first open.
  FileDescriptorPool::Handle openedFile;
  int writeFailures = 0;  // failed run writes in a row
  int lastWriteError = 0;  // errno of the last failed open or write
  bool freshFile = true;  // no saved state applies: the file is emptied when first opened
  bool folderMade = false;   // the parent made savePath
  bool folderEmpty = false;  // and created it just before, empty
  bool spaceChecked = false;  // the parent found room for the file
  bool fileIsOurs = false;   // the file at the path is the download's own (ownFile)
  FileKey ownFile;           // that file, once known
  // The file made for the task was taken without opening it (takeMadeUnopened): it
  // is the download's own once its first open has proven it (confirmFileMade).
  bool madeFileUnproven = false;
  bool pathRefused = false;  // something else is at the path: nothing is written or saved there
  // The claim handed over by claimPathsAhead, with the file the claim writer makes
  // for it; empty when none is under way or its file was taken. A file made for
  // it and never taken goes with it.
  ClaimWriter::Ticket claimAhead;
  // The file made for the task that it would not take (someone wrote into it):
  // whatever a claim says, that file is never the task's.
  FileKey disowned;
  bool awaitingFile = false;  // the claim writer's answer is awaited
  bool probeAwaitsFile = false;  // the link's probe opens once the file is made
  bool fileStampKnown = false;
  timespec fileStamp{};  // the file's modification time when opened, given back when the task stops
  bool fileMadeAtOpen = false;  // the open file was created by that open: every byte in it was written since
  // The open file as the last write handed to another thread left it, described
  // there (see noteFileWritten).
  bool writtenInfoKnown = false;
  struct stat writtenInfo {};
  bool unsyncedWrites = false;  // written since the last flush to the disk
  bool pipesIntoFile = true;    // the file's system takes bytes spliced from a pipe
  std::string validator;
  std::map<std::string, std::string> mirrorValidators;  // by source URL
  std::atomic<int> failureCode{0};
  std::map<int, int> hashFailures;  // hash piece -> failed checks
  int contentChanges = 0;           // restarts for a new version of the file
  bool contentRestartPending = false;
  bool schedulePassPending = false;  // a pass on the next loop turn (wakeIdleConnections)
  // Shared with the state writer, which may still hold a save when the task is gone.
  struct SaveProgress {
    std::atomic<int> pending{0};       // saves queued or being written
    std::atomic<bool> failed{false};   // the last one could not flush or store
  };
  std::shared_ptr<SaveProgress> saveProgress = std::make_shared<SaveProgress>();
  int64_t lastTick;
  int uploadSpeed = 0;
  // The last kSpeedSamples progress ticks' rates, bytes a second (a ring: the
  // oldest is replaced), and how many of them were taken.
  static constexpr size_t kSpeedSamples = 5;
  std::array<uint64_t, kSpeedSamples> speedSamples{}, uploadSamples{};
  size_t samplesTaken = 0;
  uint64_t reportedCompleted = 0, reportedUploaded = 0;
  int firstOffset = 0;
  int health = 0;
  int64_t lastHealthTime = 0, lastSaveTime = 0;
  BlockCache* cache = nullptr;
  int hashPieceLength = 0;
  std::vector<uint8_t> pieceHashes;  // 8 bytes per hash piece
  int hashCount = 0;
  PieceBitfield* hashBitfield = nullptr;
  std::atomic<bool> verified{false};
  // The final check runs on a thread of its own over copies of what it needs; a
  // check the task gives up (the file is downloaded again) is told to stop and is
  // joined once it has ended, never waited for on the loop. Its result is dropped.
  struct CheckRun {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};  // the thread's last step
  };
  struct GivenUpCheck {
    std::thread thread;
    std::shared_ptr<CheckRun> run;
  };
  std::thread checkThread;
  std::shared_ptr<CheckRun> checkRun;  // of checkThread; null when none runs
  std::vector<GivenUpCheck> givenUpChecks;
  std::atomic<bool> stopFlag{false};  // the stopped flag as the re-check thread reads it
  std::string filePath;
  bool started = false;
  bool ended = false;  // written under the status mutex
  std::unique_ptr<ResourceQuery> resourceQuery;
  ResourceQueryTiming resourceQueryTiming;
  std::vector<DownloadResource*> probeSources;  // link sources not yet confirmed; owned
  BasePeerConnection* wholeFileStream = nullptr;  // the one connection reading a whole-file answer
  BasePeerConnection* unknownSizeStream = nullptr;  // the one connection reading an answer of unknown size
  uint64_t streamedBytes = 0;  // its bytes in the file
  bool creatingConnection = false;
  bool closedDuringCreation = false;
  std::mutex ownStatusMutex;  // used when the task belongs to no engine manager (tests)
  std::mutex* sharedStatusMutex = nullptr;  // the parent's, when it shares its own
  // Cleared by the destructor: a re-check result posted to the loop finds the task gone.
  std::shared_ptr<std::atomic<bool>> lifeline = std::make_shared<std::atomic<bool>>(true);
};

// The engine's own builder of the task kinds it has; null for a kind it lacks.
BaseDownloadTask* makeBuiltinTask(const TaskInfo& record, int type);

}  // namespace nimbrel
