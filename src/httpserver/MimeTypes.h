// Content types of served files by their extension.
#pragma once

#include <string_view>

namespace qrl {

// The content type for the extension of `path` (the text after the last
// "." of its last element, compared case-sensitively): "text/plain" when
// there is no extension, "application/octet-stream" for one not in the
// table.
const char* mimeTypeOf(std::string_view path);

}  // namespace qrl
