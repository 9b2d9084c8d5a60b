#pragma once
// The engine database as the writer of saved states keeps it: one connection, open
// for as long as the writer runs, whose tables are created and migrated once when
// it opens, with its write statements prepared once, and a write-ahead log so that
// a save neither waits for nor blocks the connections that read states. Every
// write of one moment's rows is one transaction.
//
// Not thread-safe: one thread (the state writer's) uses one store.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/state_tables.h"

namespace nimbrel {

// One row of the engine's state tables to store, keyed by the downloaded file's path.
struct StateRow {
  enum class Kind {
    // DOWNLOAD_BITFIELD: state (bits must not be empty). One that names the file
    // (state.fileId known) takes the place of the claim of its download
    // (state.url) on the path, which goes.
    PieceState,
    PieceHashes,        // DOWNLOAD_PIECE_HASH: pieceLength and hashes
    DeletePieceHashes,  // the path's DOWNLOAD_PIECE_HASH row goes
  };
  Kind kind = Kind::PieceState;
  std::string path;
  SavedPieceState state;
  int32_t pieceLength = 0;      // bytes per hash piece
  std::vector<uint8_t> hashes;  // kPieceHashSize bytes per hash piece
};

class StateStore {
 public:
  // Opens (creating when missing) the database at dbPath; see isOpen.
  explicit StateStore(const std::string& dbPath);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // True when the database could be opened and its tables made ready.
  bool isOpen() const;
  const std::string& getPath() const { return path; }
  // True while the file at the path is still the one opened (not removed,
  // replaced or moved aside since).
  bool stillAtPath() const;
  // Stores rows in one transaction: 0 when every row was stored, -1 when none was
  // (a malformed row, or a database failure: the transaction is rolled back).
  [[nodiscard]] int write(const std::vector<StateRow>& rows);
  // Changes of the claims on files, committed together as db_claim_paths does.
  struct ClaimChanges {
    std::vector<PathClaim> made;      // new claims (replacing any on their paths)
    std::vector<PathClaim> recorded;  // the files made under claims stored before
    // Claims (path, url) stored before that go; a claim of made may name one again.
    std::vector<std::pair<std::string, std::string>> dropped;
    bool empty() const { return made.empty() && recorded.empty() && dropped.empty(); }
  };
  // Commits changes in one transaction on this connection; from then on every
  // commit of the connection waits for the disk. 0, or -1 with nothing stored
  // (lastFailureWasBusy tells whether another connection held the lock).
  [[nodiscard]] int commitClaims(const ClaimChanges& changes);
  // The last failure (of commitClaims, or of the opening) was another
  // connection's lock outlasting the busy time-out.
  bool lastFailureWasBusy() const { return busyFailure; }
  // The store kept in *kept for dbPath: the one there while it is of dbPath and
  // its file is still at the path, else one opened now (replacing it); null, with
  // *kept emptied, when none can be opened (*busy, when given: because another
  // connection held the database's lock).
  static StateStore* keptFor(std::unique_ptr<StateStore>* kept, const std::string& dbPath, bool* busy = nullptr);
  // True when the database keeps a write-ahead log.
  bool usesWriteAheadLog() const { return writeAheadLog; }
  // Folds the write-ahead log into the database file, empties it and closes the
  // connection (isOpen turns false; the log file goes when no other connection has
  // the database open). 0, or -1 when the log could not be folded in whole (a
  // reader held part of it): what it holds stays committed and is read from it.
  [[nodiscard]] int close();

 private:
  struct Handles;
  // Opens the tables and prepares the statements; false on a failure.
  bool setUp(Handles* opened);
  std::string path;
  std::unique_ptr<Handles> handles;
  dev_t device = 0;
  ino_t inode = 0;
  bool writeAheadLog = false;
  bool durableCommits = false;  // synchronous=FULL is set
  bool busyFailure = false;     // of the last commitClaims
};

}  // namespace nimbrel
