#pragma once
// The engine's state tables in its SQLite database: piece check values and piece
// bitfields of downloads, the claims on the files the engine made, the DHT node id with good DHT nodes, and the user's
// tracker list. Every operation opens its own connection, runs its statements and
// closes it again, so the operations may be called from any thread.
//
// Results: 0 on success; -1 when the database cannot be opened or a statement fails,
// is refused (read-only file) or stays busy past the busy timeout. A write that
// answers -1 has changed nothing. A table that does not exist yet reads as no row.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/file_key.h"

namespace nimbrel {

// Bytes per piece check value in DOWNLOAD_PIECE_HASH.
constexpr int kPieceHashSize = 8;
// DHT_NODE limits: 300 nodes of each family, packed address + port in network order.
constexpr int kDhtNodeIdSize = 20;
constexpr int kDhtMaxNodes = 300;
constexpr int kDhtNode4Size = 6;   // 4-byte address, 2-byte port
constexpr int kDhtNode6Size = 18;  // 16-byte address, 2-byte port

// How long a statement waits for another connection's lock before it fails, in
// milliseconds (default 5000). For tests; set it before the calls it should affect.
void db_set_busy_timeout_ms(int milliseconds);
int db_busy_timeout_ms();

// Replaces the row of path with pieceCount check values of kPieceHashSize bytes each
// (hashes holds pieceCount * 8 bytes; it may be null when pieceCount is 0).
// -1 also when pieceCount is negative or too large.
[[nodiscard]] int db_save_piece_hashes(int pieceLength, const uint8_t* hashes, int pieceCount,
                                       const std::string& path, const std::string& dbPath);

// When path has a usable row (positive piece length and count, HASHES at least
// count * 8 bytes): sets the three outputs, hashes to exactly count * 8 bytes.
// Otherwise the outputs are not touched. 0 in both cases.
[[nodiscard]] int db_load_piece_hashes(int* pieceLength, std::vector<uint8_t>* hashes, int* pieceCount,
                                       const std::string& path, const std::string& dbPath);

// Replaces the row of path with the raw bytes of a piece bitfield (one bit per
// piece, most significant bit first) and its first offset in bytes.
[[nodiscard]] int db_save_bitfield(const uint8_t* bits, int32_t byteLength, int32_t firstOffset,
                                   const std::string& path, const std::string& dbPath);

// When path has a row with a non-empty BITFIELD and a first offset in 0 ... 2^31-1:
// bits = the stored bytes (as long as they were stored; the caller compares that
// with the bitfield's own byte length) and firstOffset = the stored offset.
// Otherwise the outputs are not touched. 0 in both cases.
[[nodiscard]] int db_load_bitfield(std::string* bits, int32_t* firstOffset, const std::string& path,
                                   const std::string& dbPath);

// A download's saved piece state together with what it belongs to: the download
// (its link and size, and the server's validator of the content) and the file as
// it was when the state was saved. Rows written by older builds, or through
// db_save_bitfield, carry the bits alone; their other fields read as unknown.
struct SavedPieceState {
  std::string bits;             // one bit per piece, most significant bit first
  int32_t firstOffset = 0;      // bytes
  std::string url;              // the download's link; empty when unknown
  int64_t totalLength = -1;     // bytes of the download; -1 when unknown
  int64_t fileSize = -1;        // bytes of the file; -1 when unknown
  int64_t fileModified = -1;    // the file's modification time, ns since 1970; -1 when unknown
  int64_t fileId = -1;          // the file's inode number; -1 when unknown
  std::string validator;        // the content's ETag or Last-Modified; empty when none
  // A state saved while the download still wrote its file: the file's time may be
  // anything from fileModified up to this (ns since 1970). -1: the file was not
  // written after the save, so its time is fileModified.
  int64_t writtenUntil = -1;
  int64_t fileDevice = -1;  // the file's device; -1 when unknown (rows of older builds)
  int64_t fileBirth = -1;   // the file's birth time, ns since 1970; -1 when unknown or none
  FileKey file() const { return FileKey{fileDevice, fileId, fileBirth}; }
  void setFile(const FileKey& identity) {
    fileDevice = identity.device;
    fileId = identity.inode;
    fileBirth = identity.birth;
  }
};

// Replaces the row of path with state (bits must not be empty; firstOffset >= 0).
// A DOWNLOAD_BITFIELD table of an older build gains the new columns first.
[[nodiscard]] int db_save_piece_state(const SavedPieceState& state, const std::string& path,
                                      const std::string& dbPath);

// 1 and *state filled when path has a row with a non-empty BITFIELD and a first
// offset in 0 ... 2^31-1 (columns an older table lacks keep their defaults; a read
// never changes the table); 0 when there is no such row (*state untouched); -1 on
// a database failure.
[[nodiscard]] int db_load_piece_state(SavedPieceState* state, const std::string& path, const std::string& dbPath);

// Removes the piece hashes stored under path (a download of other content took
// the path). 0 also when there were none.
[[nodiscard]] int db_delete_piece_hashes(const std::string& path, const std::string& dbPath);

// The engine's claim on a path: the download that made (or is about to make) the
// file there, and that file once it is made. A claim lives from before its file
// is made until a stored state names the file, or the download drops the file
// unused.
struct FileClaim {
  std::string url;        // the download's link
  int64_t fileId = -1;     // the file's inode number; -1 while not recorded
  int64_t fileDevice = -1;  // the file's device; -1 while not recorded
  int64_t fileBirth = -1;   // the file's birth time, ns since 1970; -1 when not recorded or none
  FileKey file() const { return FileKey{fileDevice, fileId, fileBirth}; }
};

// One claim to store: the path, the download's link and the file made (unknown
// while the file is not made yet).
struct PathClaim {
  std::string path;
  std::string url;
  FileKey file;
};

// Records that the download of url makes (file unknown: is about to make) the file
// at path, replacing any claim on path. The commit is on the disk when this returns
// 0 (it survives a crash or a power cut that follows). -1 when it could not be
// stored.
[[nodiscard]] int db_claim_path(const std::string& path, const std::string& url, const std::string& dbPath,
                                const FileKey& file = {});

// The claims of several paths in one commit, as db_claim_path: a file of many made
// one after the other pays for one flush to the disk, not one each.
[[nodiscard]] int db_claim_paths(const std::vector<PathClaim>& claims, const std::string& dbPath);

// Removes the claim of url on path. 0 also when there is none.
[[nodiscard]] int db_drop_path_claim(const std::string& path, const std::string& url, const std::string& dbPath);

// 1 and *claim filled when path has a claim; 0 when it has none (*claim
// untouched); -1 on a database failure. A read never changes the table.
[[nodiscard]] int db_load_path_claim(FileClaim* claim, const std::string& path, const std::string& dbPath);

// The number of claims stored; -1 on a database failure.
[[nodiscard]] int64_t db_count_path_claims(const std::string& dbPath);

// Writes the single DHT_NODE row of the engine database (EngineConfig's database
// path): the 20-byte node id, the packed IPv4 nodes (a multiple of 6 bytes, at most
// 1800) and the packed IPv6 nodes (a multiple of 18 bytes, at most 5400). An older
// table without DHT6_NODES gains the column first. -1 also for malformed node lists.
[[nodiscard]] int db_save_dht_state(const uint8_t nodeId[kDhtNodeIdSize], const std::string& nodes,
                                    const std::string& nodes6);

// 1 when the row exists and its id is 20 bytes: nodeId, nodes and nodes6 are set
// (node lists cut to their limits and to whole entries). 0 when there is no usable
// row; the outputs are then not touched. -1 on a database failure.
[[nodiscard]] int db_load_dht_state(uint8_t nodeId[kDhtNodeIdSize], std::string* nodes, std::string* nodes6);

// Replaces the stored tracker list of the engine database with urls, in one
// transaction; a URL that appears twice is stored once.
[[nodiscard]] int db_save_announce_list(const std::vector<std::string>& urls);

// Appends every stored tracker URL to urls, in the order SQLite returns them.
[[nodiscard]] int db_load_announce_list(std::vector<std::string>* urls);

}  // namespace nimbrel
