#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "files/FileDescriptor.h"
#include "files/FilesLog.h"
#include "files/Zip.h"
#include "platform/LogLevel.h"

// Writing archives: compressFiles(), compressFile(), compressDir().
namespace qrl {
namespace {

// Files are read in large blocks: deflate takes any amount, and fewer calls
// matter for big (and sparse) files.
constexpr std::size_t kReadBlock = 256 * 1024;
// Entries of this size and more need the zip64 extension.
constexpr std::int64_t kZip64Threshold = 0xffffffffLL;
// Entry names are UTF-8 (general purpose flag bit 11); "made by" says
// MS-DOS, so readers take no Unix permissions from the zero attributes.
constexpr uLong kUtf8NamesFlag = 1u << 11;
constexpr uLong kVersionMadeBy = 0;

// minizip opens the archive through these functions: the file is the
// pending temporary file, whose descriptor is the opaque value, so the
// archive is never opened by a name that someone could swap.
voidpf openPendingArchive(voidpf opaque, const void* /*name*/, int /*mode*/) {
  const int descriptor = ::dup(*static_cast<const int*>(opaque));
  if (descriptor < 0) return nullptr;
  FILE* file = ::fdopen(descriptor, "w+b");
  if (file == nullptr) ::close(descriptor);
  return file;
}

zlib_filefunc64_def pendingArchiveFunctions(const int& descriptor) {
  zlib_filefunc64_def functions{};
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = openPendingArchive;
  functions.opaque = const_cast<int*>(&descriptor);
  return functions;
}

tm_zip zipTime(std::time_t modified) {
  std::tm local{};
  ::localtime_r(&modified, &local);
  tm_zip time{};
  time.tm_sec = static_cast<uInt>(local.tm_sec);
  time.tm_min = static_cast<uInt>(local.tm_min);
  time.tm_hour = static_cast<uInt>(local.tm_hour);
  time.tm_mday = static_cast<uInt>(local.tm_mday);
  time.tm_mon = static_cast<uInt>(local.tm_mon);
  time.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return time;
}

// The root as the rest of the code names it: an absolute path without a
// trailing separator ("" for the file-system root).
std::string normalRoot(std::string_view rootDir) {
  std::string root = absolutePath(rootDir.empty() ? std::string_view("/") : rootDir);
  if (root == std::string(1, kPathSeparator)) root.clear();
  return root;
}

// The path of `file` below `root` ("" when it is not below it), with the
// native separator, "." and ".." resolved.
std::string pathBelowRoot(const std::string& root, std::string_view file) {
  const std::string absolute = absolutePath(Directory(root.empty() ? "/" : root).makePath(file));
  if (absolute.size() <= root.size() + 1 || absolute.compare(0, root.size(), root) != 0 ||
      absolute[root.size()] != kPathSeparator) {
    return {};
  }
  return absolute.substr(root.size() + 1);
}

// Adds the file `relative` (below `root`) to the archive as one entry. 0 or -1.
int addToZip(zipFile writer, const std::string& relative, const std::string& root) {
  constexpr const char* kOrigin = "Zip::addToZip";
  const std::string path = root + kPathSeparator + relative;
  filesLog(kDebug, kOrigin, "Adding %s to zipfile.  Root dir = %s", relative.c_str(), root.c_str());
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    filesLog(kError, kOrigin, "Input file %s does not exist", path.c_str());
    return -1;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    filesLog(kError, kOrigin, "Error retrieving file info for %s", path.c_str());
    return -1;
  }
  zip_fileinfo entryInfo{};
  entryInfo.tmz_date = zipTime(status.st_mtime);
  const std::string name = unixPath(relative, false);
  const int zip64 = status.st_size >= kZip64Threshold ? 1 : 0;
  if (zipOpenNewFileInZip4_64(writer, name.c_str(), &entryInfo, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kVersionMadeBy, kUtf8NamesFlag, zip64) != ZIP_OK) {
    filesLog(kError, kOrigin, "Error oepning new file in zip file");
    return -1;
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  int result = 0;
  std::vector<char> block(kReadBlock);
  for (;;) {
    const ssize_t count = ::read(file.get(), block.data(), block.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      filesLog(kError, kOrigin, "Error opening file: %s, Error = %s", path.c_str(), std::strerror(errno));
      result = -1;
      break;
    }
    if (count == 0) break;
    if (zipWriteInFileInZip(writer, block.data(), static_cast<unsigned>(count)) != ZIP_OK) {
      filesLog(kError, kOrigin, "Error writing compressed file %s to zip", path.c_str());
      result = -1;
      break;
    }
  }
  if (zipCloseFileInZip(writer) != ZIP_OK) result = -1;
  return result;
}

}  // namespace

std::string Zip::compressFiles(const std::vector<std::string>& files, std::string_view rootDir,
                               std::string_view archiveName) {
  constexpr const char* kOrigin = "Zip::compressFiles";
  if (files.empty()) {
    filesLog(kError, kOrigin, "Empty file list - nothing to do");
    return {};
  }
  const std::string rootText(rootDir.empty() ? std::string_view("/") : rootDir);
  if (isRelative(rootText) || !isDirectory(rootText)) {
    filesLog(kError, kOrigin, "rootdir %s must be an absolute path that exists", rootText.c_str());
    return {};
  }
  const std::string root = normalRoot(rootText);
  const std::string archive = !archiveName.empty()
                                  ? fixPath(archiveName, false)
                                  : Directory(root.empty() ? "/" : root).makePath(files.front()) + ".zip";

  const std::lock_guard<std::mutex> writing(writing_);
  PendingFile pending(archive);
  if (pending.descriptor() < 0) {
    filesLog(kError, kOrigin, "Error opening output file %s, error = %d", archive.c_str(), errno);
    return {};
  }
  const int descriptor = pending.descriptor();
  zlib_filefunc64_def functions = pendingArchiveFunctions(descriptor);
  zipFile writer = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (writer == nullptr) {
    filesLog(kError, kOrigin, "Error opening output file %s, error = %d", archive.c_str(), errno);
    return {};
  }
  bool failed = false;
  for (const std::string& file : files) {
    const std::string relative = pathBelowRoot(root, file);
    struct stat status {};
    if (relative.empty() || ::stat((root + kPathSeparator + relative).c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
      filesLog(kWarn, kOrigin, "Input file %s does not exist", file.c_str());
      continue;
    }
    if (addToZip(writer, relative, root) != 0) {
      failed = true;
      break;
    }
  }
  if (zipClose(writer, nullptr) != ZIP_OK) failed = true;
  if (failed || !pending.commit()) {
    if (!failed) filesLog(kError, kOrigin, "Error writing output file %s, error = %d", archive.c_str(), errno);
    return {};
  }
  return archive;
}

std::string Zip::compressFile(std::string_view file, std::string_view rootDir, std::string_view archiveName) {
  if (file.empty()) {
    filesLog(kError, "Zip::compressFile", "Empty filename - nothing to do");
    return {};
  }
  return compressFiles({std::string(file)}, rootDir, archiveName);
}

namespace {

// Appends the regular files in `relative` (a directory below `directory`'s
// root) and, with `recursive`, below it. Symbolic links to directories are
// not followed, so a link to a parent cannot make the walk endless.
void collectFiles(Directory& directory, const std::string& relative, bool recursive, std::vector<std::string>& files) {
  directory.setCurrent(relative);
  std::vector<std::string> names;
  directory.listFiles(names);
  for (const std::string& name : names) files.push_back(joinPath(relative, name));
  if (!recursive) return;
  std::vector<std::string> subdirectories;
  directory.listSubdirs(subdirectories);
  for (const std::string& name : subdirectories) {
    const std::string below = joinPath(relative, name);
    struct stat status {};
    if (::lstat(directory.makePath(kPathSeparator + below).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      continue;
    }
    collectFiles(directory, below, recursive, files);
  }
}

}  // namespace

std::string Zip::compressDir(std::string_view directory, std::string_view rootDir, std::string_view archiveName,
                             bool recursive) {
  // Without a root, a drive prefix ("C:\") of the directory becomes the root.
  const bool rootFromDrive = rootDir.empty() && directory.size() >= 3 && directory.find(':') != std::string_view::npos;
  const std::string_view rootText = rootFromDrive ? directory.substr(0, 3) : rootDir.empty() ? "/" : rootDir;
  const std::string root(rootText);
  const std::string_view subdirectory = rootFromDrive ? directory.substr(3) : directory;
  // The directory is taken relative to the root; an absolute one below the
  // root is taken as it stands.
  const std::string rootPrefix = fixPath(root, true);
  std::string fixedDirectory = fixPath(subdirectory, true);
  if (rootPrefix.size() > 1 && fixedDirectory.compare(0, rootPrefix.size(), rootPrefix) == 0) {
    fixedDirectory = fixedDirectory.substr(rootPrefix.size());
  }
  std::string relative =
      fixedDirectory.substr(std::min(fixedDirectory.find_first_not_of(kPathSeparator), fixedDirectory.size()));
  const std::string resolved = joinPath(rootPrefix, relative);
  if (!isDirectory(resolved) || isRelative(resolved)) {
    filesLog(kError, "Zip::compressFiles", "directory %s must be an absolute path that exists", resolved.c_str());
    return {};
  }
  std::string archive(archiveName);
  if (archive.empty()) {
    archive = resolved;
    while (archive.size() > 1 && archive.back() == kPathSeparator) archive.pop_back();
    archive += ".zip";
  }
  std::vector<std::string> files;
  Directory walker(root);
  while (!relative.empty() && relative.back() == kPathSeparator) relative.pop_back();
  collectFiles(walker, relative, recursive, files);
  return compressFiles(files, root, archive);
}

}  // namespace qrl
