// HttpFileHandler: serves files below a root directory.
//
// The request's path segments name the file below `rootDir` (empty: the
// file system's root). Only GET (405 otherwise). A missing file is 404; a
// directory, a file whose name begins with ".ht", and a path that leaves
// the root (through a symbolic link) are 403. The answer is 200 with the
// whole file, or 206 with "Content-Range" for a satisfiable byte range;
// 304 when If-Modified-Since is not older than the file. The content type
// comes from the file's extension (MimeTypes.h); "Last-Modified" carries
// the file's time in the ISO form of formatIsoDate.
#pragma once

#include <string>

#include "httpserver/HttpHandler.h"

namespace qrl {

class HttpFileHandler : public HttpHandler {
 public:
  explicit HttpFileHandler(std::string rootDir = {});

  Responded callback(request_rec& request) override;

 private:
  std::string rootDir_;
};

}  // namespace qrl
