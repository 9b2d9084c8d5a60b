#pragma once
// The engine's state tables as they are stored: the statements, and the
// migrations of tables made by older builds (for engine/common only).
#include <string>
#include <utility>
#include <vector>

#include "engine/common/detail/sqlite_handles.h"

namespace nimbrel {
namespace detail {

constexpr const char* kCreatePieceHash =
    "create table IF NOT EXISTS DOWNLOAD_PIECE_HASH(PATH TEXT NOT NULL ,HASHES blob , PIECE_LENGTH INT , "
    "PIECE_COUNT INT ,PRIMARY KEY(PATH));";
constexpr const char* kWritePieceHash =
    "replace into DOWNLOAD_PIECE_HASH(PATH,HASHES,PIECE_LENGTH,PIECE_COUNT)  values(?,?,?,?);";
constexpr const char* kReadPieceHash = "select HASHES,PIECE_LENGTH,PIECE_COUNT from DOWNLOAD_PIECE_HASH where PATH=?;";

constexpr const char* kCreateBitfield =
    "create table IF NOT EXISTS DOWNLOAD_BITFIELD(PATH TEXT NOT NULL ,BITFIELD blob , FIRST_OFFSET INT ,"
    "PRIMARY KEY(PATH));";
constexpr const char* kWriteBitfield = "replace into DOWNLOAD_BITFIELD(PATH,BITFIELD,FIRST_OFFSET)  values(?,?,?);";
constexpr const char* kReadBitfield = "select BITFIELD,FIRST_OFFSET from DOWNLOAD_BITFIELD where PATH=?;";
// Columns added after the first layout: what a saved state belongs to, in the
// order kWritePieceState binds them (from parameter 4 on).
constexpr const char* kBitfieldIdentityColumns[][2] = {
    {"URL", "TEXT"},           {"TOTAL_LENGTH", "INT"}, {"FILE_SIZE", "INT"},
    {"FILE_MODIFIED", "INT"},  {"FILE_ID", "INT"},      {"VALIDATOR", "TEXT"},
    {"FILE_WRITTEN_UNTIL", "INT"}, {"FILE_DEVICE", "INT"}, {"FILE_BIRTH", "INT"},
};
constexpr const char* kWritePieceState =
    "replace into DOWNLOAD_BITFIELD(PATH,BITFIELD,FIRST_OFFSET,URL,TOTAL_LENGTH,FILE_SIZE,FILE_MODIFIED,FILE_ID,"
    "VALIDATOR,FILE_WRITTEN_UNTIL,FILE_DEVICE,FILE_BIRTH)  values(?,?,?,?,?,?,?,?,?,?,?,?);";
constexpr const char* kDeletePieceHash = "delete from DOWNLOAD_PIECE_HASH where PATH=?;";

// The files the engine made: the path, the link of the download that made it, and
// the file's identity once known (NULL before).
constexpr const char* kCreateFileClaim =
    "create table IF NOT EXISTS DOWNLOAD_FILE_CLAIM(PATH TEXT NOT NULL ,URL TEXT NOT NULL ,FILE_ID INT ,"
    "FILE_DEVICE INT ,FILE_BIRTH INT ,PRIMARY KEY(PATH));";
// Columns added after the first layout of the claims.
constexpr const char* kFileClaimIdentityColumns[][2] = {{"FILE_DEVICE", "INT"}, {"FILE_BIRTH", "INT"}};
constexpr const char* kWriteFileClaim =
    "replace into DOWNLOAD_FILE_CLAIM(PATH,URL,FILE_ID,FILE_DEVICE,FILE_BIRTH)  values(?,?,?,?,?);";
constexpr const char* kWriteClaimedFile =
    "update DOWNLOAD_FILE_CLAIM set FILE_ID=?,FILE_DEVICE=?,FILE_BIRTH=? where PATH=? and URL=?;";
constexpr const char* kDropFileClaim = "delete from DOWNLOAD_FILE_CLAIM where PATH=? and URL=?;";
// A stored state of a download that names its file takes the place of its claim.
constexpr const char* kDropFileClaimOfPath = "delete from DOWNLOAD_FILE_CLAIM where PATH=? and URL=?;";
constexpr const char* kCountFileClaims = "select count(*) from DOWNLOAD_FILE_CLAIM;";

// Binds value to a statement's parameter, NULL for a negative (unknown) value.
inline bool bindKnown(Statement& statement, int index, int64_t value) {
  return value < 0 ? sqlite3_bind_null(statement.get(), index) == SQLITE_OK : statement.bindInt(index, value);
}

// Binds a saved state of path to kWritePieceState.
inline bool bindPieceState(Statement& statement, const std::string& path, const SavedPieceState& state) {
  return statement.bindText(1, path) && statement.bindBlob(2, state.bits.data(), state.bits.size()) &&
         statement.bindInt(3, state.firstOffset) && statement.bindText(4, state.url) &&
         bindKnown(statement, 5, state.totalLength) && bindKnown(statement, 6, state.fileSize) &&
         bindKnown(statement, 7, state.fileModified) && bindKnown(statement, 8, state.fileId) &&
         statement.bindText(9, state.validator) && bindKnown(statement, 10, state.writtenUntil) &&
         bindKnown(statement, 11, state.fileDevice) && bindKnown(statement, 12, state.fileBirth);
}

// Binds the path, the link and the file of a claim to kWriteFileClaim.
inline bool bindFileClaim(Statement& statement, const PathClaim& claim) {
  return statement.bindText(1, claim.path) && statement.bindText(2, claim.url) &&
         bindKnown(statement, 3, claim.file.inode) && bindKnown(statement, 4, claim.file.device) &&
         bindKnown(statement, 5, claim.file.birth);
}

// Adds the columns to a table made before they existed. 1 when the table has them
// all, 0 when it has not (no table, or they cannot be added), -1 when the database
// cannot be read. A write: never run where a wait for another writer's lock matters.
template <size_t N>
int migrateColumns(const Database& db, const char* table, const char* const (&columns)[N][2]) {
  int exists = tableExists(db, table);
  if (exists <= 0) return exists;
  for (const auto& column : columns) {
    int hasColumn = columnExists(db, table, column[0]);
    if (hasColumn < 0) return -1;
    if (hasColumn == 1) continue;
    std::string alter = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column[0] + " " + column[1] + ";";
    if (!execute(db, alter.c_str())) return 0;
  }
  return 1;
}

// A select of the first columns named and then of each column of the list, NULL
// in place of a column the table lacks (a table of an older build is read as it
// is, never changed by a read). Empty when the database cannot be read.
template <size_t N>
std::string selectAvailable(const Database& db, const char* table, const char* first,
                            const char* const (&columns)[N][2], const char* where) {
  std::string sql = std::string("select ") + first;
  for (const auto& column : columns) {
    int hasColumn = columnExists(db, table, column[0]);
    if (hasColumn < 0) return std::string();
    sql += hasColumn ? std::string(",") + column[0] : std::string(",NULL");
  }
  return sql + " from " + table + " " + where;
}

// The claims in one transaction on db, whose every commit waits for the disk; 0,
// or -1 with nothing stored.
inline int commitFileClaims(const Database& db, const std::vector<PathClaim>& claims) {
  if (!execute(db, "PRAGMA synchronous=FULL;") || !execute(db, kCreateFileClaim) ||
      migrateColumns(db, "DOWNLOAD_FILE_CLAIM", kFileClaimIdentityColumns) != 1)
    return -1;
  Transaction transaction(db);
  Statement statement(db, kWriteFileClaim);
  if (!transaction.isOpen() || !statement.ok()) return -1;
  for (const PathClaim& claim : claims) {
    statement.reset();
    if (!bindFileClaim(statement, claim) || finishWrite(db, statement) != 0) return -1;
  }
  return transaction.commit() ? 0 : -1;
}

constexpr const char* kCreateDhtNode =
    "create table IF NOT EXISTS DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob,DHT6_NODES blob);";
constexpr const char* kMigrateDhtNode = "ALTER TABLE DHT_NODE ADD COLUMN DHT6_NODES blob;";
constexpr const char* kWriteDhtNode = "replace into DHT_NODE(ID,DHT_ID,DHT_NODES,DHT6_NODES)  values(1,?,?,?);";
constexpr const char* kReadDhtNode = "select DHT_ID,DHT_NODES,DHT6_NODES from DHT_NODE where ID=?;";
// The layout of databases made before DHT6_NODES existed, when the column cannot be added.
constexpr const char* kReadOldDhtNode = "select DHT_ID,DHT_NODES from DHT_NODE where ID=?;";

constexpr const char* kCreateAnnounceList =
    "create table IF NOT EXISTS DOWNLOAD_ANNOUNCE_LIST(PATH TEXT NOT NULL ,PRIMARY KEY(PATH));";
constexpr const char* kClearAnnounceList = "DELETE FROM DOWNLOAD_ANNOUNCE_LIST;";
constexpr const char* kWriteAnnounceList = "insert into DOWNLOAD_ANNOUNCE_LIST(PATH)  values(?);";
constexpr const char* kReadAnnounceList = "select PATH from DOWNLOAD_ANNOUNCE_LIST;";

// Adds DHT6_NODES to a DHT_NODE table made before it existed. 1 when the table now
// has the column, 0 when it has not (no table, or the column cannot be added),
// -1 when the database cannot be read.
inline int migrateDhtNode(const Database& db) {
  int exists = tableExists(db, "DHT_NODE");
  if (exists <= 0) return exists;
  int hasColumn = columnExists(db, "DHT_NODE", "DHT6_NODES");
  if (hasColumn != 0) return hasColumn;
  return execute(db, kMigrateDhtNode) ? 1 : 0;
}

// Adds the identity columns to a DOWNLOAD_BITFIELD table made before they
// existed. 1 when the table has them all, 0 when it has not (no table, or they
// cannot be added), -1 when the database cannot be read.
inline int migrateBitfield(const Database& db) {
  return migrateColumns(db, "DOWNLOAD_BITFIELD", kBitfieldIdentityColumns);
}

}  // namespace detail
}  // namespace nimbrel
