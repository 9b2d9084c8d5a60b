#pragma once
// Care of the SQLite files themselves. A SQLite file that can no longer be read (random bytes, a broken header, a
// malformed page, cut short) is moved aside under a dated name, so that a fresh one
// can be made in its place and nothing written later is lost again. The damaged file
// is kept for the user; nothing is deleted.
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace nimbrel {

// Checks the database at path (SQLite's integrity check) before anything else opens
// it. Returns 0 when the file is missing or sound, or when it could not be judged
// (busy, unreadable for want of permission: such a file is left alone). Returns 1
// when it was damaged and has been renamed to *keptPath, with its journal files
// beside it; the next open creates a fresh file. Returns -1 when it is damaged but
// could not be renamed (*keptPath is then empty). now names the kept file:
// "<stem>-damaged-YYYYMMDD-HHMMSS<extension>" in the same folder, with "-2", "-3"...
// added before the extension when that name is taken.
[[nodiscard]] int db_check_or_move_aside(const std::string& path, std::string* keptPath,
                                         std::time_t now = std::time(nullptr));

// Carries what can still be read of the damaged database at damagedPath into the
// database at freshPath. The damaged file and its write-ahead log ("-wal" beside it)
// are only read: SQLite opens a copy of the two, made in an owner-only folder of its
// own beside the damaged file and removed afterwards, so the rows committed to the
// log are read as well (a rollback journal is ignored; where no copy can be made,
// the file alone is read as it stands). Every table of its schema is created in
// the fresh file unless it is there already (a schema entry that is anything but
// one CREATE TABLE statement is passed over), and every row that can be read is
// inserted where no row with the same key is; the rows of a damaged page are
// skipped and the reading goes on past them. freshPath is created owner-only, and
// only when some table could be read.
// Returns the rows carried over in all, with their count per table name in
// *rowsPerTable (when given); -1 when the fresh database could not be written.
[[nodiscard]] int64_t db_rescue_rows(const std::string& damagedPath, const std::string& freshPath,
                                     std::map<std::string, int64_t>* rowsPerTable = nullptr);

// Copies the database at sourcePath to targetPath through SQLite (its backup), so the
// copy holds every committed row, also those still in the source's write-ahead log
// while another connection keeps it open. targetPath must not exist yet; it is
// created owner-only. 0, or -1 when the source cannot be read or the copy cannot be
// written (no file is left at targetPath then).
[[nodiscard]] int db_copy_database(const std::string& sourcePath, const std::string& targetPath);

// Creates path as an empty file readable and writable by its owner only when it does
// not exist yet (SQLite would create it with the process's default mode); an existing
// file is left as it is. 0, or -1 when the file cannot be created.
[[nodiscard]] int db_create_private_file(const std::string& path);

}  // namespace nimbrel
