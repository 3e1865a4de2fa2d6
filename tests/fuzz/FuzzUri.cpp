// URIs read into their parts (parseUri, uriDecode) and rebuilt encoded
// (uriEncode), from arbitrary text.
//
// The parts keep their shape: a host part holds no "/", a path starts with "/",
// and an authority holds a "/" only after an "@". uriDecode is the decoded
// parts put together. Reading an encoded URI gives the same parts again,
// except that empty path pieces are gone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bindings/UtilityCodecs.h"

namespace {

using qrl::UriParts;

// `path` without empty pieces, as uriEncode writes it.
std::string withoutEmptyPieces(std::string_view path) {
  std::string kept;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) kept += "/" + std::string(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return kept.empty() ? "/" : kept;
}

bool isRepository(const UriParts& parts) {
  return parts.scheme == "repo" || parts.scheme == "device";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UriParts parts = qrl::parseUri(text);
  const std::string decoded = qrl::uriDecode(text);
  if (parts.path.empty()) {
    if (!parts.scheme.empty() || !parts.authority.empty() || !parts.host.empty() || !decoded.empty()) std::abort();
    return 0;
  }
  if (parts.path.front() != '/' || parts.host.find('/') != std::string::npos) std::abort();
  const std::size_t authoritySlash = parts.authority.find('/');
  if (authoritySlash != std::string::npos && parts.authority.find('@') > authoritySlash) std::abort();
  if (!parts.authority.empty() && !isRepository(parts)) std::abort();
  const std::string authority = parts.authority.empty() ? "" : parts.authority + "/";
  if (!parts.scheme.empty() && decoded != parts.scheme + "://" + authority + parts.host + parts.path) std::abort();

  // The scheme is written as it is, so it must read as itself; an empty
  // authority is not written, so a repository URI needs one to read the same.
  if (parts.scheme.find_first_of("%+") != std::string::npos || (isRepository(parts) && parts.authority.empty()))
    return 0;
  const UriParts again = qrl::parseUri(qrl::uriEncode(text));
  if (again.scheme != parts.scheme || again.authority != parts.authority || again.host != parts.host ||
      again.path != withoutEmptyPieces(parts.path)) {
    std::abort();
  }
  return 0;
}
