/*
 * Checks the functions that keep the engine's state in an SQLite file: piece hashes, piece states,
 * path claims, the DHT node lists and the announce list. Most tests save through these functions
 * and load the row back; others write tables by hand through RawDatabase to stand for an older
 * layout, a malformed row or another holder of the lock. The fixture gives each test its own
 * folder through the EngineConfig singleton, which the DHT and announce functions depend on
 * because they take no path. Return codes differ by function: some loads answer 1 for a row found
 * and 0 for none, others answer 0 in both cases and leave the outputs alone, and -1 is a failure.
 */
#include "engine/common/state_tables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "engine/common/engine_config.h"
#include "engine/common/state_store.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

// A second connection to the same file, as another thread or process would hold it.
class RawDatabase {
 public:
  // SQLite creates a missing file here, so a test can lay out an old table before the engine has
  // touched the path.
  explicit RawDatabase(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~RawDatabase() { sqlite3_close(db); }
  // ASSERT needs a void function and leaves only this one; after a failed statement the test
  // itself goes on.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Gives the first column of the first row, or -1 when there is none. The statement has to be
  // finalized before the destructor runs, since sqlite3_close refuses a connection with open
  // statements.
  int64_t count(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db = nullptr;
};

// Byte 18 of the header is the file format's write version; above 2 SQLite opens
// the file read-only, whoever runs the test.
void makeReadOnly(const std::string& path) {
  // "r+b" changes the file in place; "wb" would empty it.
  FILE* file = fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fseek(file, 18, SEEK_SET), 0);
  // Only the write version is changed. The read version in byte 19 stays as it was, which is why
  // loads still work on such a file.
  ASSERT_EQ(fputc(3, file), 3);
  fclose(file);
}

class StateTablesTest : public ::testing::Test {
 protected:
  // The folder is set before the path is asked for, because the database path is derived from it.
  void SetUp() override {
    EngineConfig::getInstance()->setDataDir(dir.path());
    dbPath = EngineConfig::getInstance()->getDatabasePath();
    db_set_busy_timeout_ms(5000);
  }
  // The timeout is shared by the whole module, and some tests set it to 20 or 30000 ms; without
  // this the next test would inherit that.
  void TearDown() override { db_set_busy_timeout_ms(5000); }

  // Twenty bytes counting up from 0xA0 to 0xB3, the same id that the layout migration test writes
  // as a hex blob.
  std::vector<uint8_t> nodeId() const {
    std::vector<uint8_t> id(kDhtNodeIdSize);
    for (int i = 0; i < kDhtNodeIdSize; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
    return id;
  }

  test::TempDir dir;
  std::string dbPath;
};

TEST_F(StateTablesTest, DatabaseLivesInTheDataFolder) {
  EXPECT_EQ(dbPath, dir.path() + "/nimbrel_download.db");
  const uint8_t bits[1] = {0x80};
  // The first save creates both the file and its table, so no separate setup call is needed.
  ASSERT_EQ(db_save_bitfield(bits, 1, 0, "/d/f", dbPath), 0);
  EXPECT_FALSE(test::readFile(dbPath).empty());
}

TEST_F(StateTablesTest, PieceHashesRoundTrip) {
  // Three hashes of eight bytes, 24 in all, each byte different from the others.
  std::vector<uint8_t> hashes(3 * kPieceHashSize);
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(db_save_piece_hashes(16384, hashes.data(), 3, "/downloads/a.bin", dbPath), 0);

  int pieceLength = 0, pieceCount = 0;
  std::vector<uint8_t> loaded;
  ASSERT_EQ(db_load_piece_hashes(&pieceLength, &loaded, &pieceCount, "/downloads/a.bin", dbPath), 0);
  EXPECT_EQ(pieceLength, 16384);
  EXPECT_EQ(pieceCount, 3);
  EXPECT_EQ(loaded, hashes);

  // Replacing the row keeps one row per path.
  ASSERT_EQ(db_save_piece_hashes(32768, hashes.data(), 2, "/downloads/a.bin", dbPath), 0);
  ASSERT_EQ(db_load_piece_hashes(&pieceLength, &loaded, &pieceCount, "/downloads/a.bin", dbPath), 0);
  EXPECT_EQ(pieceLength, 32768);
  EXPECT_EQ(pieceCount, 2);
  // Two hashes are 16 bytes. The vector held 24 from the load before, so it has to shrink and not
  // just be overwritten at the front.
  EXPECT_EQ(loaded, std::vector<uint8_t>(hashes.begin(), hashes.begin() + 16));
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from DOWNLOAD_PIECE_HASH;"), 1);
}

TEST_F(StateTablesTest, MissingPieceHashesLeaveTheOutputsAlone) {
  // Values no load would give. The return code is 0 with or without a row, so a caller can tell a
  // missing row only by outputs that did not change.
  int pieceLength = -5, pieceCount = -6;
  std::vector<uint8_t> loaded = {1, 2};
  // No table yet, then a table without the row.
  EXPECT_EQ(db_load_piece_hashes(&pieceLength, &loaded, &pieceCount, "/nothing", dbPath), 0);
  const uint8_t hash[kPieceHashSize] = {};
  ASSERT_EQ(db_save_piece_hashes(10, hash, 1, "/other", dbPath), 0);
  EXPECT_EQ(db_load_piece_hashes(&pieceLength, &loaded, &pieceCount, "/nothing", dbPath), 0);
  EXPECT_EQ(pieceLength, -5);
  EXPECT_EQ(pieceCount, -6);
  EXPECT_EQ(loaded, (std::vector<uint8_t>{1, 2}));
}

TEST_F(StateTablesTest, StoredPieceHashLengthsAreChecked) {
  RawDatabase raw(dbPath);
  // SQLite does not tie the blob's length to the count column, so a stored row may disagree with
  // itself and the loader has to compare the two.
  raw.exec("create table DOWNLOAD_PIECE_HASH(PATH TEXT NOT NULL ,HASHES blob , PIECE_LENGTH INT , PIECE_COUNT INT "
           ",PRIMARY KEY(PATH));");
  raw.exec("insert into DOWNLOAD_PIECE_HASH values('/long', x'0102030405060708090A', 100, 1);");
  raw.exec("insert into DOWNLOAD_PIECE_HASH values('/short', x'01020304', 100, 1);");
  raw.exec("insert into DOWNLOAD_PIECE_HASH values('/negative', x'0102030405060708', 100, -1);");
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1, which fits the eight bytes, so the count
  // has to be checked at its full width.
  raw.exec("insert into DOWNLOAD_PIECE_HASH values('/huge', x'0102030405060708', 100, 4294967297);");

  int pieceLength = 0, pieceCount = 0;
  std::vector<uint8_t> loaded;
  ASSERT_EQ(db_load_piece_hashes(&pieceLength, &loaded, &pieceCount, "/long", dbPath), 0);
  EXPECT_EQ(loaded, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));  // cut to the count
  // Four bytes are less than the one hash promised, and the other two counts are out of range.
  // Each such row is treated like a missing one: 0, with the outputs left alone.
  for (const char* path : {"/short", "/negative", "/huge"}) {
    int length = -1, count = -1;
    std::vector<uint8_t> untouched = {9};
    EXPECT_EQ(db_load_piece_hashes(&length, &untouched, &count, path, dbPath), 0) << path;
    EXPECT_EQ(count, -1) << path;
    EXPECT_EQ(untouched, std::vector<uint8_t>{9}) << path;
  }
}

TEST_F(StateTablesTest, BitfieldRoundTrip) {
  const uint8_t bits[3] = {0xFF, 0x00, 0xC0};
  ASSERT_EQ(db_save_bitfield(bits, 3, 3000, "/downloads/b.bin", dbPath), 0);
  std::string loaded;
  int32_t firstOffset = -1;
  ASSERT_EQ(db_load_bitfield(&loaded, &firstOffset, "/downloads/b.bin", dbPath), 0);
  // The middle byte is zero, so the length is given; the blob must not be handled as a C string.
  EXPECT_EQ(loaded, std::string("\xFF\x00\xC0", 3));
  EXPECT_EQ(firstOffset, 3000);

  std::string untouched = "x";
  int32_t untouchedOffset = 7;
  EXPECT_EQ(db_load_bitfield(&untouched, &untouchedOffset, "/downloads/none", dbPath), 0);
  EXPECT_EQ(untouched, "x");
  EXPECT_EQ(untouchedOffset, 7);

  // A bitfield without bytes and a negative first offset are refused before they can become a row.
  EXPECT_EQ(db_save_bitfield(bits, 0, 0, "/empty", dbPath), -1);
  EXPECT_EQ(db_save_bitfield(bits, 3, -1, "/negative", dbPath), -1);
}

TEST_F(StateTablesTest, AClaimNamesTheDownloadThatMadeTheFileAtAPath) {
  const std::string path = "/downloads/claimed.bin";
  const std::string link = "http://127.0.0.1:1/claimed.bin";
  FileClaim claim;
  // No table exists yet, which counts as no claim and not as a failure.
  EXPECT_EQ(db_load_path_claim(&claim, path, dbPath), 0);
  ASSERT_EQ(db_claim_path(path, link, dbPath), 0);
  ASSERT_EQ(db_load_path_claim(&claim, path, dbPath), 1);
  EXPECT_EQ(claim.url, link);
  // A claim can be made before its file exists; until a file is recorded, its key is unknown.
  EXPECT_FALSE(claim.file().known());

  // The file made under the claim is recorded with it; a record for another
  // link's claim changes nothing.
  const FileKey made{2049, 1234, 1700000000123456789};
  {
    StateStore store(dbPath);
    ASSERT_TRUE(store.isOpen());
    StateStore::ClaimChanges changes;
    // A record has to match both path and link. This one has the right path under another link, so
    // its file must not end up in the claim.
    changes.recorded.push_back(PathClaim{path, link + ".other", FileKey{1, 99, 5}});
    changes.recorded.push_back(PathClaim{path, link, made});
    ASSERT_EQ(store.commitClaims(changes), 0);
  }
  ASSERT_EQ(db_load_path_claim(&claim, path, dbPath), 1);
  EXPECT_EQ(claim.file(), made);

  // Another link's claim replaces it, with its file from the start; dropped, it
  // leaves no claim.
  ASSERT_EQ(db_claim_path(path, link + ".other", dbPath, FileKey{2049, 77, 42}), 0);
  ASSERT_EQ(db_load_path_claim(&claim, path, dbPath), 1);
  EXPECT_EQ(claim.url, link + ".other");
  EXPECT_EQ(claim.file(), (FileKey{2049, 77, 42}));
  // Dropping also goes by path and link together: a download that lost the path to another one
  // cannot take away the new owner's claim.
  ASSERT_EQ(db_drop_path_claim(path, link, dbPath), 0);
  EXPECT_EQ(db_load_path_claim(&claim, path, dbPath), 1) << "another link's drop took the claim";
  ASSERT_EQ(db_drop_path_claim(path, link + ".other", dbPath), 0);
  EXPECT_EQ(db_load_path_claim(&claim, path, dbPath), 0);

  // A stored state that names the file takes the place of its download's claim;
  // one that names no file, or another link's, leaves the claim.
  ASSERT_EQ(db_claim_path(path, link, dbPath, made), 0);
  ASSERT_EQ(db_claim_path("/downloads/kept.bin", link, dbPath, made), 0);
  ASSERT_EQ(db_claim_path("/downloads/other.bin", link, dbPath, made), 0);
  {
    StateStore store(dbPath);
    ASSERT_TRUE(store.isOpen());
    StateRow state;
    state.kind = StateRow::Kind::PieceState;
    state.path = "/downloads/kept.bin";
    state.state.bits = "\x01";
    state.state.url = link;
    ASSERT_EQ(store.write({state}), 0);
    // The same row object is reused, so bits, link and file carry over from one write to the next
    // and only what is set again differs. The third write still names the file and changes just
    // the path and the link.
    state.path = path;
    state.state.setFile(made);
    ASSERT_EQ(store.write({state}), 0);
    state.path = "/downloads/other.bin";
    state.state.url = link + ".other";
    ASSERT_EQ(store.write({state}), 0);
  }
  EXPECT_EQ(db_load_path_claim(&claim, path, dbPath), 0);
  EXPECT_EQ(db_load_path_claim(&claim, "/downloads/kept.bin", dbPath), 1);
  EXPECT_EQ(db_load_path_claim(&claim, "/downloads/other.bin", dbPath), 1);
  // Of the three claims only the one whose state names both the link and the file is gone.
  EXPECT_EQ(db_count_path_claims(dbPath), 2);
}

// A file made under a claim and found gone (or another's) before its download took
// it: the claim goes, and the file made again at the path for the same download
// is claimed anew. Handed to the store together, the new claim stays.
TEST_F(StateTablesTest, AClaimMadeAgainBesideTheDropOfTheOldOneStays) {
  const std::string path = "/downloads/again.bin";
  const std::string link = "bt://hash/again.bin";
  const FileKey first{2049, 1234, 1700000000000000001}, again{2049, 1235, 1700000000000000002};
  ASSERT_EQ(db_claim_path(path, link, dbPath, first), 0);
  {
    StateStore store(dbPath);
    ASSERT_TRUE(store.isOpen());
    StateStore::ClaimChanges changes;
    // The new claim and the drop name the same path and link, so a drop carried out after the new
    // claims would delete what was just made. The drops have to take effect first, whatever the
    // order in which the two lists were filled.
    changes.made.push_back(PathClaim{path, link, again});
    changes.made.push_back(PathClaim{"/downloads/other.bin", link + ".other", FileKey()});
    changes.dropped.emplace_back(path, link);
    changes.dropped.emplace_back("/downloads/other.bin", link + ".other");
    ASSERT_EQ(store.commitClaims(changes), 0);
  }
  FileClaim claim;
  ASSERT_EQ(db_load_path_claim(&claim, path, dbPath), 1);
  EXPECT_EQ(claim.url, link);
  EXPECT_EQ(claim.file(), again);
  // This path had no earlier claim, so its drop finds nothing and the new claim stays as well.
  EXPECT_EQ(db_load_path_claim(&claim, "/downloads/other.bin", dbPath), 1);
  EXPECT_EQ(db_count_path_claims(dbPath), 2);
}

TEST_F(StateTablesTest, ClaimsOfManyPathsAreStoredTogether) {
  // An empty list is a success with nothing to write.
  EXPECT_EQ(db_claim_paths({}, dbPath), 0);
  // Odd numbers carry a file key and even ones do not, so one batch holds both kinds; claim 7 gets
  // {7, 7, 1007}.
  std::vector<PathClaim> claims;
  for (int i = 0; i < 100; ++i)
    claims.push_back(PathClaim{"/downloads/many/" + std::to_string(i) + ".bin", "bt://hash/" + std::to_string(i),
                               i % 2 ? FileKey{7, i, 1000 + i} : FileKey()});
  // One of them claimed before by another link: the new claim replaces it.
  ASSERT_EQ(db_claim_path(claims[7].path, "http://127.0.0.1:1/other", dbPath), 0);
  ASSERT_EQ(db_claim_paths(claims, dbPath), 0);
  for (const PathClaim& expected : claims) {
    FileClaim claim;
    ASSERT_EQ(db_load_path_claim(&claim, expected.path, dbPath), 1) << expected.path;
    EXPECT_EQ(claim.url, expected.url);
    EXPECT_EQ(claim.file(), expected.file);
  }
  // The path claimed beforehand is replaced and not added, so 100 claims give 100 rows.
  EXPECT_EQ(db_count_path_claims(dbPath), 100);
}

// Claims of the earlier layout (the inode number alone) still load; the engine's
// store gives the table the new columns.
TEST_F(StateTablesTest, OlderClaimLayoutStillLoadsAndGainsTheFilesIdentity) {
  {
    RawDatabase raw(dbPath);
    // Three columns, without the device and birth time that a full file key needs.
    raw.exec("create table DOWNLOAD_FILE_CLAIM(PATH TEXT NOT NULL ,URL TEXT NOT NULL ,FILE_ID INT ,"
             "PRIMARY KEY(PATH));");
    raw.exec("insert into DOWNLOAD_FILE_CLAIM values('/old.bin', 'http://127.0.0.1/old.bin', 55);");
  }
  FileClaim claim;
  ASSERT_EQ(db_load_path_claim(&claim, "/old.bin", dbPath), 1);
  EXPECT_EQ(claim.fileId, 55);
  // Columns the table lacks come back as -1, the mark for unknown.
  EXPECT_EQ(claim.fileDevice, -1);
  EXPECT_EQ(claim.fileBirth, -1);
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from pragma_table_info('DOWNLOAD_FILE_CLAIM');"), 3)
      << "a read changed the table";
  // Opening the store is what alters the table: 3 columns become 5, and the old row keeps its link
  // and inode number.
  StateStore store(dbPath);
  ASSERT_TRUE(store.isOpen());
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from pragma_table_info('DOWNLOAD_FILE_CLAIM');"), 5);
  ASSERT_EQ(db_load_path_claim(&claim, "/old.bin", dbPath), 1);
  EXPECT_EQ(claim.url, "http://127.0.0.1/old.bin");
  EXPECT_EQ(claim.fileId, 55);
}

TEST_F(StateTablesTest, PieceStateKeepsWhatItBelongsTo) {
  SavedPieceState saved;
  saved.bits = std::string("\xF0\x01", 2);
  saved.firstOffset = 1000;
  saved.url = "http://127.0.0.1:8/a.bin";
  saved.totalLength = 20000;
  saved.fileSize = 20000;
  // Times like this need the full 64 bits; a double holds whole numbers exactly only up to about 9
  // * 10^15 and would lose the last digits.
  saved.fileModified = 1700000000123456789;
  saved.fileId = 424242;
  saved.validator = "\"etag-1\"";
  saved.writtenUntil = 1700000060123456789;
  saved.fileDevice = 2049;
  saved.fileBirth = 1690000000987654321;
  ASSERT_EQ(db_save_piece_state(saved, "/downloads/a.bin", dbPath), 0);
  SavedPieceState loaded;
  ASSERT_EQ(db_load_piece_state(&loaded, "/downloads/a.bin", dbPath), 1);
  EXPECT_EQ(loaded.bits, saved.bits);
  EXPECT_EQ(loaded.firstOffset, 1000);
  EXPECT_EQ(loaded.url, saved.url);
  EXPECT_EQ(loaded.totalLength, 20000);
  EXPECT_EQ(loaded.fileSize, 20000);
  EXPECT_EQ(loaded.fileModified, saved.fileModified);
  EXPECT_EQ(loaded.fileId, 424242);
  EXPECT_EQ(loaded.validator, saved.validator);
  EXPECT_EQ(loaded.writtenUntil, saved.writtenUntil);
  // The key is put together from three separate fields: device, file id and birth time.
  EXPECT_EQ(loaded.file(), (FileKey{2049, 424242, 1690000000987654321}));
  // The plain bitfield of the same row.
  std::string bits;
  int32_t offset = 0;
  ASSERT_EQ(db_load_bitfield(&bits, &offset, "/downloads/a.bin", dbPath), 0);
  EXPECT_EQ(bits, saved.bits);

  // A row written with the bits alone knows nothing of its download.
  ASSERT_EQ(db_save_bitfield(reinterpret_cast<const uint8_t*>("\x80"), 1, 0, "/downloads/b.bin", dbPath), 0);
  // The same object was filled by the load before, so the empty link and the -1 values show that a
  // load resets what the row does not have.
  ASSERT_EQ(db_load_piece_state(&loaded, "/downloads/b.bin", dbPath), 1);
  EXPECT_EQ(loaded.url, "");
  EXPECT_EQ(loaded.totalLength, -1);
  EXPECT_EQ(loaded.fileModified, -1);
  EXPECT_EQ(db_load_piece_state(&loaded, "/downloads/none", dbPath), 0);
  // With no row the load answers 0 and leaves the object alone: these are still the bits of b.bin.
  EXPECT_EQ(loaded.bits, "\x80");

  SavedPieceState empty;
  // A state without bits is refused, as an empty bitfield is.
  EXPECT_EQ(db_save_piece_state(empty, "/downloads/c.bin", dbPath), -1);
}

TEST_F(StateTablesTest, OlderBitfieldLayoutGainsTheIdentityColumns) {
  {
    RawDatabase raw(dbPath);
    // The earliest of the layouts used here: path, bits and first offset.
    raw.exec("create table DOWNLOAD_BITFIELD(PATH TEXT NOT NULL ,BITFIELD blob , FIRST_OFFSET INT ,PRIMARY KEY(PATH));");
    raw.exec("insert into DOWNLOAD_BITFIELD values('/old.bin', x'C0', 0);");
  }
  SavedPieceState loaded;
  ASSERT_EQ(db_load_piece_state(&loaded, "/old.bin", dbPath), 1);
  EXPECT_EQ(loaded.bits, "\xC0");
  EXPECT_EQ(loaded.url, "");
  // A read changes nothing (the engine loop reads, and must not wait for a lock).
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from pragma_table_info('DOWNLOAD_BITFIELD');"), 3);
  loaded.url = "http://127.0.0.1/old.bin";
  ASSERT_EQ(db_save_piece_state(loaded, "/old.bin", dbPath), 0);
  // The write adds the nine missing columns to the three old ones.
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from pragma_table_info('DOWNLOAD_BITFIELD');"), 12);
  ASSERT_EQ(db_load_piece_state(&loaded, "/old.bin", dbPath), 1);
  EXPECT_EQ(loaded.url, "http://127.0.0.1/old.bin");

  // A row of the layout before the file's device and birth time: its inode
  // number alone, which names no file.
  {
    RawDatabase raw(dbPath);
    // The table at this path already has all 12 columns, so the ten-column layout is built under
    // another name and then put in its place.
    raw.exec("create table OLD(PATH TEXT NOT NULL ,BITFIELD blob , FIRST_OFFSET INT ,URL TEXT,TOTAL_LENGTH INT,"
             "FILE_SIZE INT,FILE_MODIFIED INT,FILE_ID INT,VALIDATOR TEXT,FILE_WRITTEN_UNTIL INT,PRIMARY KEY(PATH));");
    raw.exec("insert into OLD values('/inode.bin', x'80', 0, 'http://127.0.0.1/inode.bin', 5, 5, 7, 99, '', -1);");
    raw.exec("drop table DOWNLOAD_BITFIELD;");
    raw.exec("alter table OLD rename to DOWNLOAD_BITFIELD;");
  }
  ASSERT_EQ(db_load_piece_state(&loaded, "/inode.bin", dbPath), 1);
  EXPECT_EQ(loaded.fileId, 99);
  // An inode number can be used again after a file is deleted, and it is unique only within one
  // device; without device and birth time the key counts as unknown.
  EXPECT_FALSE(loaded.file().known());

  // Read-only, an old table is still read as it is.
  test::TempDir other;
  // A folder of its own, because the table in the fixture's database has already been changed.
  std::string readOnly = other.file("old.db");
  {
    RawDatabase raw(readOnly);
    raw.exec("create table DOWNLOAD_BITFIELD(PATH TEXT NOT NULL ,BITFIELD blob , FIRST_OFFSET INT ,PRIMARY KEY(PATH));");
    raw.exec("insert into DOWNLOAD_BITFIELD values('/old.bin', x'C0', 0);");
  }
  // Done after the block above has closed its connection, so the rows are in the file before its
  // header is changed.
  makeReadOnly(readOnly);
  SavedPieceState old;
  ASSERT_EQ(db_load_piece_state(&old, "/old.bin", readOnly), 1);
  // The missing columns cannot be added here, so the load has to manage with the three that exist.
  EXPECT_EQ(old.bits, "\xC0");
  EXPECT_EQ(old.totalLength, -1);
}

TEST_F(StateTablesTest, PieceHashesCanBeDropped) {
  const uint8_t hashes[16] = {1};
  ASSERT_EQ(db_save_piece_hashes(16384, hashes, 2, "/h.bin", dbPath), 0);
  ASSERT_EQ(db_delete_piece_hashes("/h.bin", dbPath), 0);
  int length = 0, count = 0;
  std::vector<uint8_t> loaded;
  ASSERT_EQ(db_load_piece_hashes(&length, &loaded, &count, "/h.bin", dbPath), 0);
  // Nothing was loaded, so the count keeps its starting 0.
  EXPECT_EQ(count, 0);
  // Deleting a row that does not exist counts as success.
  EXPECT_EQ(db_delete_piece_hashes("/none.bin", dbPath), 0);
}

TEST_F(StateTablesTest, DhtStateRoundTrip) {
  uint8_t id[kDhtNodeIdSize] = {};
  std::string nodes = "n", nodes6 = "m";
  EXPECT_EQ(db_load_dht_state(id, &nodes, &nodes6), 0);  // nothing stored yet
  EXPECT_EQ(nodes, "n");

  // An IPv4 entry takes 6 bytes and an IPv6 entry 18, so the lists are 12 and 54 bytes long.
  std::string four(2 * kDhtNode4Size, '\x04'), six(3 * kDhtNode6Size, '\x06');
  four[0] = 127;
  ASSERT_EQ(db_save_dht_state(nodeId().data(), four, six), 0);
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(std::vector<uint8_t>(id, id + kDhtNodeIdSize), nodeId());
  EXPECT_EQ(nodes, four);
  EXPECT_EQ(nodes6, six);

  // No good nodes: empty lists, and the next load still finds the row.
  ASSERT_EQ(db_save_dht_state(nodeId().data(), "", ""), 0);
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_TRUE(nodes.empty());
  EXPECT_TRUE(nodes6.empty());
  // The state is one row that each save replaces.
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from DHT_NODE;"), 1);

  // Malformed lists are refused.
  EXPECT_EQ(db_save_dht_state(nodeId().data(), std::string(7, 'x'), ""), -1);
  EXPECT_EQ(db_save_dht_state(nodeId().data(), std::string(301 * kDhtNode4Size, 'x'), ""), -1);
  EXPECT_EQ(db_save_dht_state(nodeId().data(), "", std::string(17, 'x')), -1);
}

TEST_F(StateTablesTest, DhtRowWithAWrongIdIsNoRow) {
  RawDatabase raw(dbPath);
  raw.exec("create table DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob,DHT6_NODES blob);");
  // The id has 2 bytes where 20 are needed. The node list beside it is well formed, yet the row is
  // ignored as a whole and the outputs stay as they were.
  raw.exec("insert into DHT_NODE values(1, x'0102', x'7F0000011AE1', x'');");
  uint8_t id[kDhtNodeIdSize] = {9};
  std::string nodes = "kept", nodes6;
  EXPECT_EQ(db_load_dht_state(id, &nodes, &nodes6), 0);
  EXPECT_EQ(id[0], 9);
  EXPECT_EQ(nodes, "kept");
}

TEST_F(StateTablesTest, OverlongStoredNodeListsAreCutToWholeEntries) {
  RawDatabase raw(dbPath);
  raw.exec("create table DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob,DHT6_NODES blob);");
  // 1807 bytes are 301 entries and one byte over; the load keeps 300 entries, 1800 bytes. Of the
  // 20 bytes in the other list one entry of 18 remains. Saving refuses such lists, while loading
  // cuts them.
  raw.exec("insert into DHT_NODE values(1, zeroblob(20), zeroblob(1807), zeroblob(20));");
  uint8_t id[kDhtNodeIdSize];
  std::string nodes, nodes6;
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(nodes.size(), 1800u);
  EXPECT_EQ(nodes6.size(), 18u);
}

TEST_F(StateTablesTest, OlderDhtNodeLayoutMigratesAndKeepsItsRow) {
  {
    RawDatabase raw(dbPath);
    raw.exec("create table DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob);");
    raw.exec("insert into DHT_NODE values(1, x'A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3', x'7F0000011AE17F0000021AE2');");
  }
  uint8_t id[kDhtNodeIdSize] = {};
  std::string nodes, nodes6 = "stale";
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(std::vector<uint8_t>(id, id + kDhtNodeIdSize), nodeId());
  EXPECT_EQ(nodes, std::string("\x7F\x00\x00\x01\x1A\xE1\x7F\x00\x00\x02\x1A\xE2", 12));
  // The old row has no IPv6 list, so the output is emptied and does not keep what the caller had
  // in it.
  EXPECT_TRUE(nodes6.empty());
  // The load alone added the column, unlike loads of claims and piece states, which leave an old
  // table as it is.
  EXPECT_EQ(RawDatabase(dbPath).count("select count(*) from pragma_table_info('DHT_NODE') where name='DHT6_NODES';"),
            1);

  std::string six(kDhtNode6Size, '\x01');
  ASSERT_EQ(db_save_dht_state(id, nodes, six), 0);
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(nodes.size(), 12u);
  EXPECT_EQ(nodes6, six);
}

TEST_F(StateTablesTest, OlderDhtNodeLayoutMigratesOnSave) {
  {
    RawDatabase raw(dbPath);
    raw.exec("create table DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob);");
    raw.exec("insert into DHT_NODE values(1, zeroblob(20), x'7F0000011AE1');");
  }
  // No load comes first, so the save itself has to add the missing column before it can write the
  // IPv6 list.
  ASSERT_EQ(db_save_dht_state(nodeId().data(), std::string(6, '\x02'), std::string(18, '\x03')), 0);
  uint8_t id[kDhtNodeIdSize];
  std::string nodes, nodes6;
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(nodes6, std::string(18, '\x03'));
}

TEST_F(StateTablesTest, AnnounceListRoundTrip) {
  std::vector<std::string> urls = {"x"};
  // A list that was never stored answers 0 and leaves the vector alone; -1 is kept for a database
  // that cannot be read.
  EXPECT_EQ(db_load_announce_list(&urls), 0);  // never stored
  EXPECT_EQ(urls, std::vector<std::string>{"x"});

  // The first address is given twice and stored once; a repeated entry must not make the save
  // fail.
  ASSERT_EQ(db_save_announce_list({"udp://127.0.0.1:6969/announce", "http://127.0.0.1:80/announce",
                                   "udp://127.0.0.1:6969/announce"}),
            0);
  urls.clear();
  ASSERT_EQ(db_load_announce_list(&urls), 0);
  // The order in which the addresses come back is not part of what is checked.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:80/announce", "udp://127.0.0.1:6969/announce"}));

  // A new list replaces the old one.
  ASSERT_EQ(db_save_announce_list({"udp://127.0.0.1:1/announce"}), 0);
  urls.clear();
  ASSERT_EQ(db_load_announce_list(&urls), 0);
  EXPECT_EQ(urls, std::vector<std::string>{"udp://127.0.0.1:1/announce"});
}

// Every write of the module, each against the test's database.
struct Write {
  // Added to failure messages, so that a failed loop shows which write it was.
  const char* name;
  std::function<int(const std::string& dbPath)> run;
};

std::vector<Write> everyWrite() {
  // Static, so the lambdas can use it without a capture and it is still there after this function
  // has returned.
  static const uint8_t bytes[kDhtNodeIdSize] = {1, 2, 3};
  return {
      {"piece hashes", [](const std::string& db) { return db_save_piece_hashes(16384, bytes, 2, "/w", db); }},
      {"bitfield", [](const std::string& db) { return db_save_bitfield(bytes, 2, 0, "/w", db); }},
      {"piece state",
       [](const std::string& db) {
         // Stored under "/w2", because bitfield and piece state share a table and the same path
         // would replace the row of the write before.
         SavedPieceState state;
         state.bits = "\x80";
         state.url = "http://127.0.0.1/w";
         return db_save_piece_state(state, "/w2", db);
       }},
      {"dht state", [](const std::string&) { return db_save_dht_state(bytes, "", ""); }},
      {"announce list", [](const std::string&) { return db_save_announce_list({"udp://127.0.0.1:9/announce"}); }},
  };
}

// Creates every table with one row each, so that later writes meet existing tables.
void fillEveryTable(const std::string& dbPath) {
  for (const auto& write : everyWrite()) ASSERT_EQ(write.run(dbPath), 0) << write.name;
}

TEST_F(StateTablesTest, ReadOnlyDatabaseRefusesEveryWrite) {
  // The tables have to exist before the file is made read-only; later on neither they nor the rows
  // read below could be created.
  fillEveryTable(dbPath);
  makeReadOnly(dbPath);

  for (const auto& write : everyWrite()) EXPECT_EQ(write.run(dbPath), -1) << write.name;
  // Reads still work.
  std::vector<std::string> urls;
  EXPECT_EQ(db_load_announce_list(&urls), 0);
  EXPECT_EQ(urls, std::vector<std::string>{"udp://127.0.0.1:9/announce"});
  uint8_t id[kDhtNodeIdSize];
  std::string nodes, nodes6;
  EXPECT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
}

TEST_F(StateTablesTest, OlderDhtLayoutInAReadOnlyDatabaseStillLoads) {
  {
    RawDatabase raw(dbPath);
    raw.exec("create table DHT_NODE(ID INT PRIMARY KEY NOT NULL, DHT_ID blob,DHT_NODES blob);");
    raw.exec("insert into DHT_NODE values(1, zeroblob(20), x'7F0000011AE1');");
  }
  makeReadOnly(dbPath);
  uint8_t id[kDhtNodeIdSize];
  std::string nodes, nodes6 = "x";
  // The load would normally add the missing column. That fails in a read-only file, and the load
  // still has to return the row, with an empty IPv6 list.
  ASSERT_EQ(db_load_dht_state(id, &nodes, &nodes6), 1);
  EXPECT_EQ(nodes.size(), 6u);
  EXPECT_TRUE(nodes6.empty());
  // A save cannot do without the column or the write, so it fails.
  EXPECT_EQ(db_save_dht_state(id, nodes, ""), -1);
}

TEST_F(StateTablesTest, LockedDatabaseMakesWritesFailAndKeepsTheOldList) {
  fillEveryTable(dbPath);
  // Each blocked call waits out the whole timeout; with the usual 5000 ms the loop below would
  // take many seconds.
  db_set_busy_timeout_ms(20);
  RawDatabase holder(dbPath);
  // An exclusive transaction keeps out readers as well as writers, until the COMMIT.
  holder.exec("BEGIN EXCLUSIVE;");
  for (const auto& write : everyWrite()) EXPECT_EQ(write.run(dbPath), -1) << write.name;
  std::vector<std::string> urls;
  // A locked database answers -1 and not the 0 of a list that was never stored, so a caller does
  // not mistake it for an empty one.
  EXPECT_EQ(db_load_announce_list(&urls), -1);
  EXPECT_TRUE(urls.empty());
  holder.exec("COMMIT;");

  EXPECT_EQ(db_load_announce_list(&urls), 0);
  // The failed saves left the stored list whole.
  EXPECT_EQ(urls, std::vector<std::string>{"udp://127.0.0.1:9/announce"});
  for (const auto& write : everyWrite()) EXPECT_EQ(write.run(dbPath), 0) << write.name;
}

TEST_F(StateTablesTest, WriteWaitsForALockThatIsReleased) {
  fillEveryTable(dbPath);
  // Far more than the 100 ms the lock is held, so a slow machine does not turn the wait into a
  // failure.
  db_set_busy_timeout_ms(30000);
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    // The thread opens its own connection, since SQLite locks work between connections.
    RawDatabase raw(dbPath);
    raw.exec("BEGIN EXCLUSIVE;");
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raw.exec("COMMIT;");
  });
  // Without this the save could run before the lock is taken and would pass without having waited
  // at all.
  ASSERT_TRUE(test::waitFor([&] { return locked.load(); }));
  EXPECT_EQ(db_save_announce_list({"udp://127.0.0.1:2/announce"}), 0);
  holder.join();
}

TEST_F(StateTablesTest, UnopenableDatabaseAnswersMinusOne) {
  const uint8_t bits[1] = {1};
  // SQLite creates a missing file but not the folders above it, so this open fails.
  EXPECT_EQ(db_save_bitfield(bits, 1, 0, "/w", dir.file("missing/folder/x.db")), -1);
  std::string loaded;
  int32_t offset = 0;
  EXPECT_EQ(db_load_bitfield(&loaded, &offset, "/w", dir.file("missing/folder/x.db")), -1);
  EXPECT_EQ(db_save_bitfield(bits, 1, 0, "/w", ""), -1);

  // A file that is not a database.
  FILE* file = fopen(dir.file("text.db").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("this is not an SQLite database, only some text long enough to be a header.....", file);
  fclose(file);
  // SQLite reads the header only when the first statement needs it, so opening this file succeeds
  // and the error comes from the statement after it; that too has to end in -1.
  EXPECT_EQ(db_save_bitfield(bits, 1, 0, "/w", dir.file("text.db")), -1);
  EXPECT_EQ(db_load_bitfield(&loaded, &offset, "/w", dir.file("text.db")), -1);
}

}  // namespace
}  // namespace nimbrel
