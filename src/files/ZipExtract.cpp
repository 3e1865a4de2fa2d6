#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "files/FileDescriptor.h"
#include "files/FilesLog.h"
#include "files/Zip.h"
#include "platform/LogLevel.h"

// Extracting archives: decompress().
namespace qrl {
namespace {

bool isAllZero(const char* data, std::size_t size) {
  return size > 0 && data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0;
}

bool isSeparatorChar(char c) {
  return c == '/' || c == '\\';
}

// The parts of an entry's name, or false when the name would leave the
// output directory (absolute, a drive prefix, a ".." part).
bool entryParts(std::string_view name, std::vector<std::string>& parts) {
  if (name.empty() || isSeparatorChar(name.front())) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !isSeparatorChar(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return true;
}

// Opens (creating it when missing) the directory `parts[0..count)` below
// `base`, one level at a time and never through a symbolic link.
FileDescriptor openDirectoryBelow(int base, const std::vector<std::string>& parts, std::size_t count) {
  FileDescriptor current(::dup(base));
  for (std::size_t index = 0; index < count && current.valid(); ++index) {
    const char* part = parts[index].c_str();
    if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) return FileDescriptor();
    current = FileDescriptor(::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

bool isSymbolicLinkEntry(const unz_file_info64& info) {
  constexpr unsigned long kMadeOnUnix = 3;
  return (info.version >> 8) == kMadeOnUnix && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

// The entry's time (local time, as the format keeps it) in seconds since
// 1970. Not through mktime(), which resets the time zone at every call.
std::time_t entryTime(const unz_file_info64& info) {
  std::tm fields{};
  fields.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
  fields.tm_min = static_cast<int>(info.tmu_date.tm_min);
  fields.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
  fields.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
  fields.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
  fields.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
  const std::time_t asUtc = ::timegm(&fields);
  // The offset from UTC in force then; probed twice, since the first guess
  // can fall on the other side of a daylight-saving change.
  std::time_t when = asUtc;
  for (int probe = 0; probe < 2; ++probe) {
    std::tm local{};
    if (::localtime_r(&when, &local) == nullptr) break;
    when = asUtc - local.tm_gmtoff;
  }
  return when;
}

// The sizes of an entry. minizip leaves the 32-bit values of the central
// directory in place when the zip64 field holds the real ones (it compares
// them with a 64-bit all-ones value), so they are read from that field here.
struct EntrySizes {
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
};

EntrySizes entrySizes(const unz_file_info64& info, const unsigned char* extra, std::size_t extraSize) {
  constexpr std::uint64_t kMarker = 0xffffffffu;
  constexpr unsigned kZip64Field = 0x0001;
  EntrySizes sizes{info.compressed_size, info.uncompressed_size};
  const auto read = [extra](std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int index = bytes - 1; index >= 0; --index) value = value << 8 | extra[at + static_cast<std::size_t>(index)];
    return value;
  };
  for (std::size_t at = 0; at + 4 <= extraSize;) {
    const auto id = static_cast<unsigned>(read(at, 2));
    const auto size = static_cast<std::size_t>(read(at + 2, 2));
    std::size_t field = at + 4;
    const std::size_t end = std::min(field + size, extraSize);
    if (id == kZip64Field) {
      if (sizes.uncompressed == kMarker && field + 8 <= end) {
        sizes.uncompressed = read(field, 8);
        field += 8;
      }
      if (sizes.compressed == kMarker && field + 8 <= end) sizes.compressed = read(field, 8);
    }
    at = end;
  }
  return sizes;
}

// Writes the entry's data to `file` in the order it comes; blocks of zeros
// become holes.
class EntryWriter {
 public:
  explicit EntryWriter(int file) : file_(file) {}

  bool write(const unsigned char* data, std::size_t size) {
    crc_ = crc32_z(crc_, data, size);
    total_ += size;
    hole_ = isAllZero(reinterpret_cast<const char*>(data), size);
    if (hole_) return ::lseek(file_, static_cast<off_t>(size), SEEK_CUR) >= 0;
    return writeAll(file_, reinterpret_cast<const char*>(data), size);
  }
  // Gives a file that ends in a hole its full length.
  bool finish() { return !hole_ || ::ftruncate(file_, static_cast<off_t>(total_)) == 0; }
  std::uint64_t total() const { return total_; }
  uLong crc() const { return crc_; }

 private:
  int file_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t total_ = 0;
  bool hole_ = false;
};

constexpr std::size_t kDataBlock = 256 * 1024;

// Reads `size` bytes of the archive from `position` on, block by block.
class ArchiveData {
 public:
  ArchiveData(int archive, std::uint64_t position, std::uint64_t size)
      : archive_(archive), position_(position), remaining_(size) {}

  // The next block; 0 at the end, -1 on a read error or a truncated archive.
  ssize_t next(unsigned char* block, std::size_t capacity) {
    if (remaining_ == 0) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, remaining_));
    ssize_t count;
    do {
      count = ::pread(archive_, block, wanted, static_cast<off_t>(position_));
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return -1;
    position_ += static_cast<std::uint64_t>(count);
    remaining_ -= static_cast<std::uint64_t>(count);
    return count;
  }

 private:
  int archive_;
  std::uint64_t position_;
  std::uint64_t remaining_;
};

bool copyStored(ArchiveData& data, EntryWriter& writer) {
  std::vector<unsigned char> block(kDataBlock);
  for (;;) {
    const ssize_t count = data.next(block.data(), block.size());
    if (count <= 0) return count == 0;
    if (!writer.write(block.data(), static_cast<std::size_t>(count))) return false;
  }
}

// Inflates a deflated entry; stops with false on corrupt or truncated data,
// and once the output passes `limit` bytes.
bool copyInflated(ArchiveData& data, EntryWriter& writer, std::uint64_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
  std::vector<unsigned char> input(kDataBlock);
  std::vector<unsigned char> output(kDataBlock);
  for (;;) {
    if (stream.avail_in == 0) {
      const ssize_t count = data.next(input.data(), input.size());
      if (count <= 0) {
        filesLog(kError, "Zip::extractFromZip", "Error %d with zipfile in unzReadCurrentFile", UNZ_ERRNO);
        return false;
      }
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      filesLog(kError, "Zip::extractFromZip", "Error %d with zipfile in unzReadCurrentFile", status);
      return false;
    }
    const std::size_t produced = output.size() - stream.avail_out;
    if (!writer.write(output.data(), produced) || writer.total() > limit) return false;
    if (status == Z_STREAM_END) return true;
  }
}

// Copies the data of the current entry (its compressed data starts at
// `position` in `archive`) into `file`. False when the data cannot be read
// (corrupt or truncated), does not match the stored size and CRC, or cannot
// be written.
bool copyEntryData(int archive, std::uint64_t position, const unz_file_info64& info, const EntrySizes& sizes,
                   int file) {
  constexpr const char* kOrigin = "Zip::extractFromZip";
  constexpr uLong kEncrypted = 1;
  if ((info.flag & kEncrypted) != 0 || (info.compression_method != 0 && info.compression_method != Z_DEFLATED)) {
    filesLog(kError, kOrigin, "Entry is encrypted or compressed with method %lu, which is not supported",
             info.compression_method);
    return false;
  }
  ArchiveData data(archive, position, sizes.compressed);
  EntryWriter writer(file);
  const bool copied =
      info.compression_method == 0 ? copyStored(data, writer) : copyInflated(data, writer, sizes.uncompressed);
  if (!copied) return false;
  if (writer.total() != sizes.uncompressed || writer.crc() != info.crc) {
    filesLog(kError, kOrigin, "Data of the entry does not match its stored size and CRC (%llu bytes of %llu)",
             static_cast<unsigned long long>(writer.total()), static_cast<unsigned long long>(sizes.uncompressed));
    return false;
  }
  return writer.finish();
}

// Extracts the current entry of `reader` below the output directory `output`
// (an open descriptor). 0 or -1.
int extractFromZip(unzFile reader, int archive, const std::string& name, const unz_file_info64& info,
                   const EntrySizes& sizes, int output, const std::string& outputDir) {
  constexpr const char* kOrigin = "Zip::extractFromZip";
  filesLog(kDebug, kOrigin, "Extracting %s to directory %s", name.c_str(), outputDir.c_str());
  std::vector<std::string> parts;
  if (!entryParts(name, parts)) {
    filesLog(kError, kOrigin, "Entry %s would be written outside the directory %s", name.c_str(), outputDir.c_str());
    return -1;
  }
  if (isSymbolicLinkEntry(info)) {
    filesLog(kError, kOrigin, "Entry %s is a symbolic link, which is not extracted", name.c_str());
    return -1;
  }
  const bool isDirectoryEntry = isSeparatorChar(name.back());
  if (parts.empty() && !isDirectoryEntry) {
    filesLog(kError, kOrigin, "Error extracting file %s to directory %s", name.c_str(), outputDir.c_str());
    return -1;
  }
  const FileDescriptor directory =
      openDirectoryBelow(output, parts, isDirectoryEntry ? parts.size() : parts.size() - 1);
  if (!directory.valid()) {
    filesLog(kError, kOrigin, "Error extracting file %s to directory %s", name.c_str(), outputDir.c_str());
    return -1;
  }
  if (isDirectoryEntry) return 0;

  // Opening the entry checks its local header and finds where its data starts.
  const int opened = unzOpenCurrentFile(reader);
  if (opened != UNZ_OK) {
    filesLog(kError, kOrigin, "Error %d while opening file in zip", opened);
    return -1;
  }
  const std::uint64_t position = unzGetCurrentFileZStreamPos64(reader);
  unzCloseCurrentFile(reader);
  std::string temporary;
  const std::string& fileName = parts.back();
  const FileDescriptor file(createTemporaryAt(directory.get(), fileName, 0666, temporary));
  bool done = file.valid() && copyEntryData(archive, position, info, sizes, file.get());
  if (done) {
    const timespec times[2] = {{0, UTIME_OMIT}, {entryTime(info), 0}};
    ::futimens(file.get(), times);
    done = ::renameat(directory.get(), temporary.c_str(), directory.get(), fileName.c_str()) == 0;
  }
  if (!done) {
    if (file.valid()) ::unlinkat(directory.get(), temporary.c_str(), 0);
    filesLog(kError, kOrigin, "Error extracting file %s to directory %s", name.c_str(), outputDir.c_str());
    return -1;
  }
  return 0;
}

struct ReaderCloser {
  void operator()(void* reader) const { unzClose(reader); }
};

}  // namespace

int Zip::decompress(std::string_view archive, std::string_view outputDir) {
  constexpr const char* kOrigin = "Zip::decompress";
  const std::lock_guard<std::mutex> extracting(extracting_);
  const std::string archivePath = fixPath(archive, false);
  const std::unique_ptr<void, ReaderCloser> reader(unzOpen64(archivePath.c_str()));
  if (!reader) {
    filesLog(kError, kOrigin, "Error opening file %s", archivePath.c_str());
    return -1;
  }
  unz_global_info64 global{};
  if (const int status = unzGetGlobalInfo64(reader.get(), &global); status != UNZ_OK) {
    filesLog(kError, kOrigin, "Error %d getting global info from file %s", status, archivePath.c_str());
    return -1;
  }
  const std::string outputPath = fixPath(outputDir, false);
  const Directory created(outputPath);  // makes the directory when it is missing
  const FileDescriptor output(::open(outputPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!output.valid()) {
    filesLog(kError, kOrigin, "Error opening directory %s, error = %d", outputPath.c_str(), errno);
    return -1;
  }
  const FileDescriptor data(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!data.valid()) {
    filesLog(kError, kOrigin, "Error opening file %s", archivePath.c_str());
    return -1;
  }
  std::vector<char> nameBuffer(65536);
  std::vector<unsigned char> extraBuffer(65536);
  for (ZPOS64_T entry = 0; entry < global.number_entry; ++entry) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(reader.get(), &info, nameBuffer.data(), nameBuffer.size(), extraBuffer.data(),
                                extraBuffer.size(), nullptr, 0) != UNZ_OK) {
      filesLog(kError, kOrigin, "Error extracting file info for entry %d from file %s", static_cast<int>(entry),
               archivePath.c_str());
      return -1;
    }
    const std::string name(nameBuffer.data(), std::min<std::size_t>(info.size_filename, nameBuffer.size() - 1));
    const EntrySizes sizes =
        entrySizes(info, extraBuffer.data(), std::min<std::size_t>(info.size_file_extra, extraBuffer.size()));
    if (extractFromZip(reader.get(), data.get(), name, info, sizes, output.get(), outputPath) != 0) {
      filesLog(kError, kOrigin, "Error inflating %s from file %s", name.c_str(), archivePath.c_str());
      return -1;
    }
    if (entry + 1 < global.number_entry) {
      if (const int status = unzGoToNextFile(reader.get()); status != UNZ_OK) {
        filesLog(kError, kOrigin, "Error %d in unzGoToNextFile from file %s", status, archivePath.c_str());
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace qrl
