#include "engine/common/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "engine/common/detail/state_table_layout.h"
#include "engine/common/engine_log.h"

namespace nimbrel {

using namespace detail;

struct StateStore::Handles {
  explicit Handles(const std::string& path) : db(path) {}
  Database db;
  std::unique_ptr<Statement> writePieceState, writePieceHashes, deletePieceHashes, dropClaimOfPath;
};

namespace {

bool validRow(const StateRow& row) {
  switch (row.kind) {
    case StateRow::Kind::PieceState: return !row.state.bits.empty() && row.state.firstOffset >= 0;
    case StateRow::Kind::PieceHashes:
      return row.hashes.size() % kPieceHashSize == 0 &&
             row.hashes.size() / kPieceHashSize <= static_cast<size_t>(INT_MAX / kPieceHashSize);
    case StateRow::Kind::DeletePieceHashes: return true;
  }
  return false;
}

bool bindPieceHashes(Statement& statement, const StateRow& row) {
  return statement.bindText(1, row.path) && statement.bindBlob(2, row.hashes.data(), row.hashes.size()) &&
         statement.bindInt(3, row.pieceLength) &&
         statement.bindInt(4, static_cast<int64_t>(row.hashes.size() / kPieceHashSize));
}

// fdatasync of the file at path.
bool flushFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool flushed = ::fdatasync(fd) == 0;
  ::close(fd);
  if (!flushed) engine_logf("state tables: cannot flush %s to the disk", path.c_str());
  return flushed;
}

// Whether every table and column the store writes is there: then setting it up
// writes nothing, and takes no lock that a writer on another connection waits for.
bool schemaInPlace(const Database& db) {
  for (const char* table : {"DOWNLOAD_BITFIELD", "DOWNLOAD_PIECE_HASH", "DOWNLOAD_FILE_CLAIM"})
    if (tableExists(db, table) != 1) return false;
  for (const auto& column : kBitfieldIdentityColumns)
    if (columnExists(db, "DOWNLOAD_BITFIELD", column[0]) != 1) return false;
  for (const auto& column : kFileClaimIdentityColumns)
    if (columnExists(db, "DOWNLOAD_FILE_CLAIM", column[0]) != 1) return false;
  return true;
}

}  // namespace

StateStore::StateStore(const std::string& dbPath) : path(dbPath) {
  auto opened = std::make_unique<Handles>(dbPath);
  if (!setUp(opened.get())) {
    // Another connection's lock outlasted the busy time-out (the schema is made or
    // migrated in a write).
    const int code = opened->db.ok() ? sqlite3_errcode(opened->db.get()) : SQLITE_OK;
    busyFailure = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    return;
  }
  handles = std::move(opened);
}

bool StateStore::setUp(Handles* opened) {
  const Database& db = opened->db;
  if (!db.ok()) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // A database made just now (an empty file) holds nothing that must survive a
  // power cut yet: its log and its schema are set up without waiting for the disk,
  // and only the file itself is flushed, once, so that a commit made durable later
  // (which flushes the log) finds the database its log belongs to.
  const bool made = info.st_size == 0;
  if (made && !execute(db, "PRAGMA synchronous=OFF;")) return false;
  {
    // A write-ahead log: a commit is one append, and readers neither wait for a
    // save nor hold one up. Where the file system cannot have one, the rollback
    // journal stays, and so does a flush per commit.
    Statement journal(db, "PRAGMA journal_mode=WAL;");
    writeAheadLog = journal.ok() && journal.step() == SQLITE_ROW && journal.blob(0) == "wal";
  }
  if (!schemaInPlace(db)) {
    Transaction schema(db);
    if (!schema.isOpen() || !execute(db, kCreateBitfield) || migrateBitfield(db) != 1 ||
        !execute(db, kCreatePieceHash) || !execute(db, kCreateFileClaim) ||
        migrateColumns(db, "DOWNLOAD_FILE_CLAIM", kFileClaimIdentityColumns) != 1 || !schema.commit())
      return false;
  }
  if (made && !flushFile(path)) return false;
  // In the log a commit lost to a power cut leaves the previous state, which
  // claims less than the file has: commits need not wait for the disk.
  if (writeAheadLog ? !execute(db, "PRAGMA synchronous=NORMAL;") : made && !execute(db, "PRAGMA synchronous=FULL;"))
    return false;
  opened->writePieceState = std::make_unique<Statement>(db, kWritePieceState);
  opened->writePieceHashes = std::make_unique<Statement>(db, kWritePieceHash);
  opened->deletePieceHashes = std::make_unique<Statement>(db, kDeletePieceHash);
  opened->dropClaimOfPath = std::make_unique<Statement>(db, kDropFileClaimOfPath);
  if (!opened->writePieceState->ok() || !opened->writePieceHashes->ok() || !opened->deletePieceHashes->ok() ||
      !opened->dropClaimOfPath->ok())
    return false;
  device = info.st_dev;
  inode = info.st_ino;
  return true;
}

StateStore::~StateStore() = default;

bool StateStore::isOpen() const { return handles != nullptr; }

int StateStore::close() {
  if (!handles) return 0;
  int result = 0;
  if (writeAheadLog) {
    // Answers one row: whether a reader kept the fold from finishing, then frames.
    Statement fold(handles->db, "PRAGMA wal_checkpoint(TRUNCATE);");
    if (!fold.ok() || fold.step() != SQLITE_ROW || fold.integer(0) != 0) {
      engine_logf("state tables: the log of %s could not be folded into it: %s", path.c_str(),
                  sqlite3_errmsg(handles->db.get()));
      result = -1;
    }
  }
  handles.reset();
  return result;
}

int StateStore::commitClaims(const ClaimChanges& changes) {
  busyFailure = false;
  if (!handles) return -1;
  if (changes.empty()) return 0;
  const Database& db = handles->db;
  // Noted before the transaction is rolled back (which answers for itself).
  auto fail = [&] {
    const int code = sqlite3_errcode(db.get());
    busyFailure = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    return -1;
  };
  if (!durableCommits) {
    if (!execute(db, "PRAGMA synchronous=FULL;")) return fail();
    durableCommits = true;
  }
  Transaction transaction(db);
  if (!transaction.isOpen()) return fail();
  Statement make(db, kWriteFileClaim), record(db, kWriteClaimedFile), drop(db, kDropFileClaim);
  if (!make.ok() || !record.ok() || !drop.ok()) return fail();
  // Drops first: a claim dropped was stored before, and a new claim of the same
  // path and link beside it is a file made again there since, which stays claimed.
  for (const auto& [path, url] : changes.dropped) {
    drop.reset();
    if (!drop.bindText(1, path) || !drop.bindText(2, url) || finishWrite(db, drop) != 0) return fail();
  }
  for (const PathClaim& claim : changes.made) {
    make.reset();
    if (!bindFileClaim(make, claim) || finishWrite(db, make) != 0) return fail();
  }
  for (const PathClaim& claim : changes.recorded) {
    record.reset();
    if (!bindKnown(record, 1, claim.file.inode) || !bindKnown(record, 2, claim.file.device) ||
        !bindKnown(record, 3, claim.file.birth) || !record.bindText(4, claim.path) || !record.bindText(5, claim.url) ||
        finishWrite(db, record) != 0)
      return fail();
  }
  return transaction.commit() ? 0 : fail();
}

StateStore* StateStore::keptFor(std::unique_ptr<StateStore>* kept, const std::string& dbPath, bool* busy) {
  if (busy) *busy = false;
  std::unique_ptr<StateStore>& store = *kept;
  if (store && (store->getPath() != dbPath || !store->stillAtPath())) store.reset();
  if (!store) {
    store = std::make_unique<StateStore>(dbPath);
    if (!store->isOpen()) {
      if (busy) *busy = store->lastFailureWasBusy();
      store.reset();
    }
  }
  return store.get();
}

bool StateStore::stillAtPath() const {
  struct stat info {};
  return handles && ::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

int StateStore::write(const std::vector<StateRow>& rows) {
  if (!handles) return -1;
  for (const StateRow& row : rows)
    if (!validRow(row)) return -1;
  const Database& db = handles->db;
  Transaction transaction(db);
  if (!transaction.isOpen()) return -1;
  for (const StateRow& row : rows) {
    Statement* statement = nullptr;
    bool bound = false;
    switch (row.kind) {
      case StateRow::Kind::PieceState:
        statement = handles->writePieceState.get();
        statement->reset();
        bound = bindPieceState(*statement, row.path, row.state);
        break;
      case StateRow::Kind::PieceHashes:
        statement = handles->writePieceHashes.get();
        statement->reset();
        bound = bindPieceHashes(*statement, row);
        break;
      case StateRow::Kind::DeletePieceHashes:
        statement = handles->deletePieceHashes.get();
        statement->reset();
        bound = statement->bindText(1, row.path);
        break;
    }
    bool stored = bound && finishWrite(db, *statement) == 0;
    // Bound texts and blobs belong to the caller's rows: nothing may keep them.
    statement->reset();
    if (!stored) return -1;
    if (row.kind == StateRow::Kind::PieceState && row.state.fileId >= 0) {
      Statement& drop = *handles->dropClaimOfPath;
      drop.reset();
      stored = drop.bindText(1, row.path) && drop.bindText(2, row.state.url) && finishWrite(db, drop) == 0;
      drop.reset();
      if (!stored) return -1;
    }
  }
  return transaction.commit() ? 0 : -1;
}

}  // namespace nimbrel
