#pragma once

#include <QPixmap>

namespace nimbrel {

// Shows the file manager on the folder of path (UTF-8) with the item selected: asks the
// desktop's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) and, when no
// file manager answers, opens the containing folder instead. Nothing happens when the path
// does not exist. Returns at once; interface thread.
void selectFileInExplorer(const char* path);

// Results of extract7zArchive.
enum ExtractResult {
  kExtractOk = 0,
  kExtractDataError = 1,      // damaged data, or an entry refused ("..", absolute path, link)
  kExtractOutOfMemory = 2,
  kExtractCrcError = 3,
  kExtractUnsupported = 4,    // a compression method or entry kind that cannot be unpacked
  kExtractWriteFailed = 11,   // an output file or folder cannot be created, written or moved
  kExtractCannotOpen = 16,    // the archive file cannot be opened
  kExtractNotArchive = 17,    // the file is no 7z archive
};

// Unpacks the 7z archive at archivePath into outputFolder (UTF-8 paths). Entries are
// unpacked into a temporary folder inside outputFolder and moved into place only when the
// whole archive succeeded, replacing existing files of the same names; on failure the
// output folder is left as it was. Entries that would land outside the output folder
// ("..", absolute paths) and links are refused. Returns an ExtractResult.
int extract7zArchive(const char* archivePath, const char* outputFolder);

// A QR code of text (version 2 at least, level L, 8-bit mode) with one pixel per module,
// no quiet zone, scaled to width pixels without smoothing. Empty when text is null or
// cannot be encoded.
QPixmap makeQrPixmap(const char* text, int width);

}  // namespace nimbrel
