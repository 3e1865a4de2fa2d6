#include "httpserver/HttpFileHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "httpserver/Codecs.h"
#include "httpserver/MimeTypes.h"
#include "httpserver/RequestRecord.h"

namespace qrl {
namespace {

constexpr std::size_t kBlockSize = 4096;

// Whether `path`, with every symbolic link resolved, lies inside `root`.
bool staysInside(const std::string& root, const std::string& path) {
  std::error_code error;
  const std::filesystem::path realRoot = std::filesystem::canonical(root, error);
  if (error) return false;
  const std::filesystem::path realPath = std::filesystem::canonical(path, error);
  if (error) return false;
  return std::mismatch(realRoot.begin(), realRoot.end(), realPath.begin(), realPath.end()).first == realRoot.end();
}

// Sets `path` to the file the segments name below `root`, or answers 404
// when a part is missing, 403 for a directory, a ".ht" file or a path that
// leaves the root, and returns that response.
std::optional<Responded> resolveFile(request_rec& request, const std::string& root, std::string& path) {
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.empty()) return request.forbidden();
  path = root;
  struct stat info {};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    path += segments[i];
    if (::stat(path.c_str(), &info) != 0) return request.notFound();
    const bool last = i + 1 == segments.size();
    if (S_ISDIR(info.st_mode)) {
      if (last) return request.forbidden();
      path += '/';
    } else if (!last) {
      return request.notFound();
    }
  }
  if (!S_ISREG(info.st_mode) || segments.back().starts_with(".ht") || !staysInside(root, path)) {
    return request.forbidden();
  }
  return std::nullopt;
}

}  // namespace

HttpFileHandler::HttpFileHandler(std::string rootDir) : rootDir_(std::move(rootDir)) {}

Responded HttpFileHandler::callback(request_rec& request) {
  if (request.method != request_rec::kGet) return request.methodNotAllowed("GET");
  std::string path;
  if (std::optional<Responded> refused = resolveFile(request, rootDir_ + "/", path)) return *refused;

  std::ifstream file(path, std::ios::binary);
  struct stat info {};
  if (!file || ::stat(path.c_str(), &info) != 0) return request.notFound();
  const std::int64_t size = info.st_size;
  if (size < 0) return request.notFound();

  std::int64_t first = 0;
  std::int64_t last = size - 1;
  bool partial = false;
  if (request.hasRange) {
    const std::int64_t rangeLast = request.rangeLast < 0 ? size - 1 : request.rangeLast;
    if (request.rangeFirst >= 0 && request.rangeFirst <= rangeLast && rangeLast < size) {
      first = request.rangeFirst;
      last = rangeLast;
      partial = true;
    }
  }
  // HTTP dates have whole seconds: a file is as new as the second it was written in.
  const DateTime modified = dateTimeFromUnixMillis(static_cast<std::int64_t>(info.st_mtime) * 1000);
  if (request.ifModifiedSince >= 0 && modified <= request.ifModifiedSince) return request.notModified();

  const std::int64_t length = last - first + 1;
  request.beginResponse(partial ? 206 : 200, partial ? "Partial Content" : "OK");
  request.writeContentType(mimeTypeOf(path));
  request.writeContentLength(length);
  if (partial) {
    request.writeHeader("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  request.writeHeader("Last-Modified", formatIsoDate(modified, true));
  request.endHeaders();

  file.seekg(first);
  char block[kBlockSize];
  std::int64_t remaining = length;
  while (remaining > 0 && file) {
    file.read(block, static_cast<std::streamsize>(std::min<std::int64_t>(remaining, kBlockSize)));
    const std::streamsize count = file.gcount();
    if (count <= 0) break;
    request.writeBody(std::string_view(block, static_cast<std::size_t>(count)));
    remaining -= count;
  }
  // The announced length was not sent: only closing the connection ends the body.
  if (remaining > 0) request.keepAlive = false;
  return request.endResponse();
}

}  // namespace qrl
