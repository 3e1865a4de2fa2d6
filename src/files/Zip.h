// Zip archives: files and directory trees written into an archive, archives
// extracted into a directory.
//
// Entries are named by their path relative to a root directory, with "/"
// between the parts, and carry the file's modification time (local time,
// two-second resolution, as the format keeps it). Files of 4 GiB and more
// get zip64 entries. Names are UTF-8 paths handled as files/Directory.h
// handles them, and are marked as UTF-8 in the archive.
//
// An archive is written under a temporary name beside its target and
// renamed into place when complete: a failure or a kill leaves no partial
// archive under the target's name, and an archive that was there stays
// whole until the new one replaces it.
//
// Extraction writes nothing outside the output directory: an entry whose
// name is absolute or climbs out with "..", and an entry stored as a
// symbolic link, is refused, and symbolic links already below the output
// directory are never followed. Each file is written under a temporary name
// and renamed into place once its data matched the stored size and CRC, so
// a corrupt entry leaves no file; it gets the entry's modification time.
// Extraction stops at the first entry that fails; the entries written
// before it stay. Stored and deflated entries are read; blocks of zeros
// become holes in the files written.
//
// Operations log what fails (files/FilesLog.h) and report by result; they
// never throw. One object orders its own archive writes and its own
// extractions; separate objects work in parallel.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

class Zip {
 public:
  // Archives `files` (names relative to `rootDir`, an absolute existing
  // directory; empty means the file-system root). The archive is
  // `archiveName` when given, else the first file's path + ".zip". A name
  // that is no regular file below the root is skipped with a warning. Gives
  // the archive's path, or "" on failure (no archive is left then).
  std::string compressFiles(const std::vector<std::string>& files, std::string_view rootDir,
                            std::string_view archiveName);
  // compressFiles() of one name.
  std::string compressFile(std::string_view file, std::string_view rootDir, std::string_view archiveName);
  // compressFiles() of every regular file in `directory` (taken relative to
  // `rootDir`, or as it stands when it is an absolute path below the root),
  // and with `recursive` of every file below it (symbolic links to
  // directories are not followed). Without `archiveName` the archive is the
  // directory's path + ".zip". With an empty `rootDir` a drive prefix
  // ("C:\") of the directory becomes the root, else "/" is the root.
  std::string compressDir(std::string_view directory, std::string_view rootDir, std::string_view archiveName,
                          bool recursive);
  // Extracts every entry of `archive` below `outputDir` (created when
  // missing). 0 on success, -1 on failure.
  int decompress(std::string_view archive, std::string_view outputDir);

 private:
  std::mutex writing_;
  std::mutex extracting_;
};

}  // namespace qrl
