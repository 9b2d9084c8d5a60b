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
// Columns added after the first layout: what a saved state belongs to.
constexpr const char* kBitfieldIdentityColumns[][2] = {
    {"URL", "TEXT"},           {"TOTAL_LENGTH", "INT"}, {"FILE_SIZE", "INT"},
    {"FILE_MODIFIED", "INT"},  {"FILE_ID", "INT"},      {"VALIDATOR", "TEXT"},
    {"FILE_WRITTEN_UNTIL", "INT"},
};
constexpr const char* kWritePieceState =
    "replace into DOWNLOAD_BITFIELD(PATH,BITFIELD,FIRST_OFFSET,URL,TOTAL_LENGTH,FILE_SIZE,FILE_MODIFIED,FILE_ID,"
    "VALIDATOR,FILE_WRITTEN_UNTIL)  values(?,?,?,?,?,?,?,?,?,?);";
constexpr const char* kReadPieceState =
    "select BITFIELD,FIRST_OFFSET,URL,TOTAL_LENGTH,FILE_SIZE,FILE_MODIFIED,FILE_ID,VALIDATOR,FILE_WRITTEN_UNTIL from "
    "DOWNLOAD_BITFIELD where PATH=?;";
constexpr const char* kDeletePieceHash = "delete from DOWNLOAD_PIECE_HASH where PATH=?;";

// The files the engine made: the path, the link of the download that made it, and
// the file's inode number once known (NULL before).
constexpr const char* kCreateFileClaim =
    "create table IF NOT EXISTS DOWNLOAD_FILE_CLAIM(PATH TEXT NOT NULL ,URL TEXT NOT NULL ,FILE_ID INT ,"
    "PRIMARY KEY(PATH));";
constexpr const char* kWriteFileClaim = "replace into DOWNLOAD_FILE_CLAIM(PATH,URL,FILE_ID)  values(?,?,NULL);";

// The claims (path, url) in one transaction on db, whose every commit waits for
// the disk; 0, or -1 with nothing stored.
inline int commitFileClaims(const Database& db, const std::vector<std::pair<std::string, std::string>>& claims) {
  if (!execute(db, "PRAGMA synchronous=FULL;") || !execute(db, kCreateFileClaim)) return -1;
  Transaction transaction(db);
  Statement statement(db, kWriteFileClaim);
  if (!transaction.isOpen() || !statement.ok()) return -1;
  for (const auto& claim : claims) {
    statement.reset();
    if (!statement.bindText(1, claim.first) || !statement.bindText(2, claim.second) ||
        finishWrite(db, statement) != 0)
      return -1;
  }
  return transaction.commit() ? 0 : -1;
}
constexpr const char* kWriteClaimedFileId = "update DOWNLOAD_FILE_CLAIM set FILE_ID=? where PATH=? and URL=?;";
constexpr const char* kDropFileClaim = "delete from DOWNLOAD_FILE_CLAIM where PATH=? and URL=? and FILE_ID is NULL;";
constexpr const char* kReadFileClaim = "select URL,FILE_ID from DOWNLOAD_FILE_CLAIM where PATH=?;";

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
  int exists = tableExists(db, "DOWNLOAD_BITFIELD");
  if (exists <= 0) return exists;
  for (const auto& column : kBitfieldIdentityColumns) {
    int hasColumn = columnExists(db, "DOWNLOAD_BITFIELD", column[0]);
    if (hasColumn < 0) return -1;
    if (hasColumn == 1) continue;
    std::string alter = std::string("ALTER TABLE DOWNLOAD_BITFIELD ADD COLUMN ") + column[0] + " " + column[1] + ";";
    if (!execute(db, alter.c_str())) return 0;
  }
  return 1;
}

}  // namespace detail
}  // namespace nimbrel
