/*
 * Stores and reads back piece hashes, piece state, path claims, DHT nodes and the tracker list as
 * SQLite rows. Apart from the claim writers, which hand over to commitFileClaims, a save creates
 * its table when needed, binds its values and commits. A load opens the database with Use::kRead,
 * asks tableExists first and passes a result of 0 or less straight back, so a missing table gives
 * 0 and a failed check a negative value. Stored values are checked before they reach the caller's
 * outputs. The calls share no connection, only the busy time-out and the database itself.
 */
#include "engine/common/state_tables.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/common/detail/state_table_layout.h"
#include "engine/common/engine_config.h"
#include "engine/common/engine_log.h"

namespace nimbrel {
namespace {

using namespace detail;

// Atomic, so one thread can set the time-out while another reads it without a data race.
std::atomic<int> busyTimeoutMs{5000};

// Node list as stored, cut to at most maxEntries whole entries of entrySize bytes.
std::string wholeEntries(std::string bytes, size_t entrySize, size_t maxEntries) {
  // The cap comes first, then the cut to whole entries. With 6-byte entries and a maximum of 300,
  // 1805 bytes become 1800, and 20 bytes become 18.
  size_t length = std::min(bytes.size(), entrySize * maxEntries);
  bytes.resize(length - length % entrySize);
  return bytes;
}

// Saving refuses what loading would merely trim: 13 bytes of 6-byte entries fail, since one byte
// is left over. An empty list passes.
bool validNodeList(const std::string& nodes, size_t entrySize) {
  return nodes.size() % entrySize == 0 && nodes.size() <= entrySize * kDhtMaxNodes;
}

}  // namespace

void db_set_busy_timeout_ms(int milliseconds) { busyTimeoutMs.store(std::max(0, milliseconds)); }
int db_busy_timeout_ms() { return busyTimeoutMs.load(); }

int db_save_piece_hashes(int pieceLength, const uint8_t* hashes, int pieceCount, const std::string& path,
                         const std::string& dbPath) {
  // The division keeps pieceCount * 8 within an int without computing a product that could
  // overflow: the largest count accepted is 268435455.
  if (pieceCount < 0 || pieceCount > INT_MAX / kPieceHashSize || (pieceCount > 0 && !hashes)) return -1;
  Database db(dbPath);
  if (!db.ok() || !execute(db, kCreatePieceHash)) return -1;
  Statement statement(db, kWritePieceHash);
  if (!statement.ok() || !statement.bindText(1, path) ||
      !statement.bindBlob(2, hashes, static_cast<size_t>(pieceCount) * kPieceHashSize) ||
      !statement.bindInt(3, pieceLength) || !statement.bindInt(4, pieceCount))
    return -1;
  return finishWrite(db, statement);
}

int db_load_piece_hashes(int* pieceLength, std::vector<uint8_t>* hashes, int* pieceCount, const std::string& path,
                         const std::string& dbPath) {
  Database db(dbPath, Database::Use::kRead);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_PIECE_HASH");
  // One return serves two cases: 0 means there is no table and so no row, a negative value means
  // the check itself failed.
  if (exists <= 0) return exists;
  Statement statement(db, kReadPieceHash);
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  int64_t length = statement.integer(1);
  int64_t count = statement.integer(2);
  std::string stored = statement.blob(0);
  // The range checks run on the 64-bit values, before they are narrowed to int. A row with count 3
  // needs 24 bytes of hashes; with 23 it counts as unusable and the call still returns 0. Callers
  // must therefore preset the outputs to tell "nothing found" from a loaded row.
  if (length <= 0 || length > INT_MAX || count <= 0 || count > INT_MAX / kPieceHashSize ||
      stored.size() < static_cast<size_t>(count) * kPieceHashSize)
    return 0;
  *pieceLength = static_cast<int>(length);
  *pieceCount = static_cast<int>(count);
  // Surplus bytes are dropped: 30 stored bytes with count 3 yield 24.
  hashes->assign(stored.begin(), stored.begin() + count * kPieceHashSize);
  return 0;
}

int db_save_bitfield(const uint8_t* bits, int32_t byteLength, int32_t firstOffset, const std::string& path,
                     const std::string& dbPath) {
  if (!bits || byteLength <= 0 || firstOffset < 0) return -1;
  Database db(dbPath);
  if (!db.ok() || !execute(db, kCreateBitfield)) return -1;
  // Only path, bits and offset are bound, so this save needs no migrateBitfield call, unlike
  // db_save_piece_state.
  Statement statement(db, kWriteBitfield);
  if (!statement.ok() || !statement.bindText(1, path) ||
      !statement.bindBlob(2, bits, static_cast<size_t>(byteLength)) || !statement.bindInt(3, firstOffset))
    return -1;
  return finishWrite(db, statement);
}

int db_load_bitfield(std::string* bits, int32_t* firstOffset, const std::string& path, const std::string& dbPath) {
  SavedPieceState state;
  int found = db_load_piece_state(&state, path, dbPath);
  if (found < 0) return -1;
  // Results 0 and 1 of db_load_piece_state both end as 0 here, so only the outputs show whether a
  // row was found.
  if (found == 1) {
    *bits = std::move(state.bits);
    *firstOffset = state.firstOffset;
  }
  return 0;
}

int db_save_piece_state(const SavedPieceState& state, const std::string& path, const std::string& dbPath) {
  if (state.bits.empty() || state.firstOffset < 0) return -1;
  Database db(dbPath);
  // The order matters: the table has to exist before it can be migrated, and the write below binds
  // the identity fields, so any migration result but 1 abandons the save.
  if (!db.ok() || !execute(db, kCreateBitfield) || migrateBitfield(db) != 1) return -1;
  Statement statement(db, kWritePieceState);
  if (!statement.ok() || !bindPieceState(statement, path, state)) return -1;
  return finishWrite(db, statement);
}

int db_load_piece_state(SavedPieceState* state, const std::string& path, const std::string& dbPath) {
  Database db(dbPath, Database::Use::kRead);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_BITFIELD");
  if (exists <= 0) return exists;
  // The two fixed columns take indexes 0 and 1, and the identity columns follow as 2 to 10. The
  // reads below rely on that order, so a change to kBitfieldIdentityColumns must be matched there.
  const std::string sql =
      selectAvailable(db, "DOWNLOAD_BITFIELD", "BITFIELD,FIRST_OFFSET", kBitfieldIdentityColumns, "where PATH=?;");
  if (sql.empty()) return -1;
  Statement statement(db, sql.c_str());
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  std::string bits = statement.blob(0);
  int64_t offset = statement.integer(1);
  if (bits.empty() || offset < 0 || offset > INT32_MAX) return 0;
  SavedPieceState loaded;
  loaded.bits = std::move(bits);
  loaded.firstOffset = static_cast<int32_t>(offset);
  // NULL becomes -1, the mark for unknown, which keeps it distinct from a stored 0.
  auto known = [&](int column) { return statement.isNull(column) ? int64_t{-1} : statement.integer(column); };
  loaded.url = statement.blob(2);
  loaded.totalLength = known(3);
  loaded.fileSize = known(4);
  loaded.fileModified = known(5);
  loaded.fileId = known(6);
  loaded.validator = statement.blob(7);
  loaded.writtenUntil = known(8);
  loaded.fileDevice = known(9);
  loaded.fileBirth = known(10);
  *state = std::move(loaded);
  return 1;
}

int db_delete_piece_hashes(const std::string& path, const std::string& dbPath) {
  Database db(dbPath);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_PIECE_HASH");
  // Without the table there is nothing to delete, so it is not created just for that.
  if (exists <= 0) return exists;
  Statement statement(db, kDeletePieceHash);
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  return finishWrite(db, statement);
}

int db_claim_path(const std::string& path, const std::string& url, const std::string& dbPath,
                  const FileKey& file) {
  return db_claim_paths({PathClaim{path, url, file}}, dbPath);
}

int db_claim_paths(const std::vector<PathClaim>& claims, const std::string& dbPath) {
  // Returns before a connection is opened, so an empty list costs no commit.
  if (claims.empty()) return 0;
  Database db(dbPath);
  return db.ok() ? commitFileClaims(db, claims) : -1;
}

int db_drop_path_claim(const std::string& path, const std::string& url, const std::string& dbPath) {
  Database db(dbPath);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_FILE_CLAIM");
  if (exists <= 0) return exists;
  // Matching the URL as well as the path spares a claim that another download has since placed on
  // the same path.
  Statement statement(db, kDropFileClaim);
  if (!statement.ok() || !statement.bindText(1, path) || !statement.bindText(2, url)) return -1;
  return finishWrite(db, statement);
}

int db_load_path_claim(FileClaim* claim, const std::string& path, const std::string& dbPath) {
  Database db(dbPath, Database::Use::kRead);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_FILE_CLAIM");
  if (exists <= 0) return exists;
  const std::string sql =
      selectAvailable(db, "DOWNLOAD_FILE_CLAIM", "URL,FILE_ID", kFileClaimIdentityColumns, "where PATH=?;");
  if (sql.empty()) return -1;
  Statement statement(db, sql.c_str());
  if (!statement.ok() || !statement.bindText(1, path)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  // As in db_load_piece_state, NULL reads as -1, here meaning that the file is not recorded yet.
  auto known = [&](int column) { return statement.isNull(column) ? int64_t{-1} : statement.integer(column); };
  claim->url = statement.blob(0);
  claim->fileId = known(1);
  claim->fileDevice = known(2);
  claim->fileBirth = known(3);
  return 1;
}

int64_t db_count_path_claims(const std::string& dbPath) {
  Database db(dbPath, Database::Use::kRead);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_FILE_CLAIM");
  if (exists <= 0) return exists;
  Statement statement(db, kCountFileClaims);
  // A count gives a row even when the table is empty, so SQLITE_DONE is a failure here, unlike in
  // the loaders of single rows.
  if (!statement.ok() || statement.step() != SQLITE_ROW) return -1;
  return statement.integer(0);
}

int db_save_dht_state(const uint8_t nodeId[kDhtNodeIdSize], const std::string& nodes, const std::string& nodes6) {
  if (!nodeId || !validNodeList(nodes, kDhtNode4Size) || !validNodeList(nodes6, kDhtNode6Size)) return -1;
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok() || !execute(db, kCreateDhtNode) || migrateDhtNode(db) != 1) return -1;
  Statement statement(db, kWriteDhtNode);
  if (!statement.ok() || !statement.bindBlob(1, nodeId, kDhtNodeIdSize) ||
      !statement.bindBlob(2, nodes.data(), nodes.size()) || !statement.bindBlob(3, nodes6.data(), nodes6.size()))
    return -1;
  return finishWrite(db, statement);
}

int db_load_dht_state(uint8_t nodeId[kDhtNodeIdSize], std::string* nodes, std::string* nodes6) {
  Database db(EngineConfig::getInstance()->getDatabasePath(), Database::Use::kRead);
  if (!db.ok()) return -1;
  // A result of 0 is acceptable here, unlike in the save: it selects the query without the IPv6
  // column, and nodes6 then comes back empty.
  int hasColumn = migrateDhtNode(db);
  if (hasColumn < 0) return -1;
  int exists = tableExists(db, "DHT_NODE");
  if (exists <= 0) return exists;
  Statement statement(db, hasColumn ? kReadDhtNode : kReadOldDhtNode);
  if (!statement.ok() || !statement.bindInt(1, 1)) return -1;
  int rc = statement.step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  std::string id = statement.blob(0);
  // This check must precede the copy, which writes as many bytes as the blob holds into a 20-byte
  // array.
  if (id.size() != static_cast<size_t>(kDhtNodeIdSize)) return 0;
  std::copy(id.begin(), id.end(), nodeId);
  *nodes = wholeEntries(statement.blob(1), kDhtNode4Size, kDhtMaxNodes);
  *nodes6 = hasColumn ? wholeEntries(statement.blob(2), kDhtNode6Size, kDhtMaxNodes) : std::string();
  return 1;
}

int db_save_announce_list(const std::vector<std::string>& urls) {
  Database db(EngineConfig::getInstance()->getDatabasePath());
  if (!db.ok() || !execute(db, kCreateAnnounceList)) return -1;
  // Clearing and refilling share one transaction, so a return before commit leaves the former list
  // in place.
  Transaction transaction(db);
  if (!transaction.isOpen() || !execute(db, kClearAnnounceList)) return -1;
  for (const auto& url : urls) {
    Statement statement(db, kWriteAnnounceList);
    if (!statement.ok() || !statement.bindText(1, url)) return -1;
    // For the list a, b, a the third insert breaks the primary key and the loop goes on, leaving
    // two rows. The extended error code is needed because the basic one does not tell a duplicate
    // key from other constraint failures.
    if (statement.step() == SQLITE_DONE) continue;
    // A URL already in the list is skipped; every other failure abandons the list.
    if (sqlite3_extended_errcode(db.get()) != SQLITE_CONSTRAINT_PRIMARYKEY) {
      engine_logf("state tables: tracker list write failed: %s", sqlite3_errmsg(db.get()));
      return -1;
    }
  }
  return transaction.commit() ? 0 : -1;
}

int db_load_announce_list(std::vector<std::string>* urls) {
  Database db(EngineConfig::getInstance()->getDatabasePath(), Database::Use::kRead);
  if (!db.ok()) return -1;
  int exists = tableExists(db, "DOWNLOAD_ANNOUNCE_LIST");
  if (exists <= 0) return exists;
  Statement statement(db, kReadAnnounceList);
  if (!statement.ok()) return -1;
  // Collected aside so that an error halfway through the rows leaves the caller's list as it was.
  std::vector<std::string> found;
  int rc;
  while ((rc = statement.step()) == SQLITE_ROW) {
    if (statement.isNull(0)) continue;
    found.push_back(statement.blob(0));
  }
  // The loop ends on errors as well as on the last row; only SQLITE_DONE proves the list is
  // complete.
  if (rc != SQLITE_DONE) return -1;
  urls->insert(urls->end(), found.begin(), found.end());
  return 0;
}

}  // namespace nimbrel
