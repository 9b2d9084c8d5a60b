// Unpacking 7z archives through libarchive, confined to the output folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qt/ui/desktop_utilities.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlockBytes = 1 << 16;

// Runs the extraction with UTF-8 as this thread's character set, so that entry names
// (UTF-16 in the archive) come out as UTF-8 bytes whatever the process locale is.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~ScopedUtf8Locale() {
    if (locale_ != static_cast<locale_t>(0)) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};

struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// The entry name as a path relative to the output folder, with "/" or "\" as separators
// and empty and "." parts dropped. False for absolute names and names with a ".." part.
bool relativeEntryPath(const std::string& name, std::string& relative) {
  relative.clear();
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    start = end + 1;
  }
  return true;
}

int readFailure(archive* reader) {
  return archive_errno(reader) == ENOMEM ? kExtractOutOfMemory : kExtractDataError;
}

int writeFailure(archive* writer) {
  return archive_errno(writer) == ENOMEM ? kExtractOutOfMemory : kExtractWriteFailed;
}

// Unpacks every entry of the open reader below folder (an existing, canonical folder).
int unpackEntries(archive* reader, const std::string& folder) {
  DiskWriter writer;
  if (writer.handle == nullptr) return kExtractOutOfMemory;
  archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(reader, &entry);
    if (header == ARCHIVE_EOF) return kExtractOk;
    if (header < ARCHIVE_WARN) return readFailure(reader);
    if (header == ARCHIVE_WARN) return kExtractDataError;  // e.g. a name that cannot be converted

    const char* rawName = archive_entry_pathname_utf8(entry);
    if (rawName == nullptr) rawName = archive_entry_pathname(entry);
    std::string relative;
    if (rawName == nullptr || !relativeEntryPath(rawName, relative)) return kExtractDataError;

    const mode_t type = archive_entry_filetype(entry);
    const bool isDirectory = type == AE_IFDIR;
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (!isDirectory && type != AE_IFREG)) {
      return kExtractDataError;  // links and special files are refused
    }
    if (relative.empty()) {
      if (isDirectory) continue;  // the output folder itself
      return kExtractDataError;   // a file without a name
    }

    const std::string target = folder + "/" + relative;
    archive_entry_copy_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, isDirectory ? 0755 : 0644);
    if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN) return writeFailure(writer.handle);
    if (!isDirectory) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return readFailure(reader);
        if (read == ARCHIVE_WARN) return kExtractCrcError;  // the reader's only data warning: bad CRC
        if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN) {
          return writeFailure(writer.handle);
        }
      }
    }
    if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) return writeFailure(writer.handle);
  }
}

// Moves the unpacked tree from staging into output, replacing files of the same names.
// Checks every destination first (no links, no file where a folder goes or the reverse),
// so that a conflict leaves the output folder untouched.
int moveIntoPlace(const fs::path& staging, const fs::path& output) {
  std::vector<std::pair<fs::path, bool>> items;  // relative path, is a folder (parents first)
  std::error_code error;
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) return kExtractWriteFailed;
    items.emplace_back(fs::relative(it->path(), staging, error), fs::is_directory(status));
    if (error) break;
  }
  if (error) return kExtractWriteFailed;

  for (const auto& [relative, isDirectory] : items) {
    const fs::path target = output / relative;
    if (target == staging) return kExtractWriteFailed;
    const fs::file_status status = fs::symlink_status(target, error);
    if (error && error != std::errc::no_such_file_or_directory) return kExtractWriteFailed;
    error.clear();
    if (!fs::exists(status)) continue;
    if (fs::is_symlink(status)) return kExtractWriteFailed;
    if (isDirectory ? !fs::is_directory(status) : !fs::is_regular_file(status)) return kExtractWriteFailed;
  }

  for (const auto& [relative, isDirectory] : items) {
    const fs::path target = output / relative;
    if (isDirectory) {
      fs::create_directory(target, error);
    } else {
      fs::rename(staging / relative, target, error);
    }
    if (error) return kExtractWriteFailed;
  }
  return kExtractOk;
}

}  // namespace

int extract7zArchive(const char* archivePath, const char* outputFolder) {
  if (archivePath == nullptr || outputFolder == nullptr) return kExtractCannotOpen;
  FileDescriptor file;
  file.fd = open(archivePath, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return kExtractCannotOpen;

  std::error_code error;
  const fs::path output = fs::canonical(fs::path(outputFolder), error);
  if (error || !fs::is_directory(output, error)) return kExtractWriteFailed;

  ScopedUtf8Locale utf8;
  ArchiveReader reader;
  if (reader.handle == nullptr) return kExtractOutOfMemory;
  archive_read_support_format_7zip(reader.handle);
  if (archive_read_open_fd(reader.handle, file.fd, kReadBlockBytes) != ARCHIVE_OK) {
    return archive_errno(reader.handle) == ENOMEM ? kExtractOutOfMemory : kExtractNotArchive;
  }

  std::string stagingName = (output / ".unpack-XXXXXX").string();
  if (mkdtemp(stagingName.data()) == nullptr) return kExtractWriteFailed;
  const fs::path staging(stagingName);

  int result = unpackEntries(reader.handle, stagingName);
  if (result == kExtractOk) result = moveIntoPlace(staging, output);
  fs::remove_all(staging, error);
  return result;
}

}  // namespace nimbrel
