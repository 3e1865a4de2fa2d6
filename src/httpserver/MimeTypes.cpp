/*
 * Maps a file path to a content type by its last extension, using a flat table in which one or
 * more extensions, each starting with '.', come before the type they share. Lookup is a linear
 * scan with exact comparison, so case matters and the first matching entry wins.
 */
#include "httpserver/MimeTypes.h"

namespace qrl {
namespace {

// Each content type follows its extensions.
// clang-format off
constexpr const char* kMimeTable[] = {
    ".json", "application/json",
    ".html", ".htm", "text/html",
    ".css", "text/css",
    ".gif", "image/gif",
    ".jpeg", ".jpg", ".jpe", "image/jpeg",
    ".png", "image/png",
    ".js", "application/x-javascript",
    ".mpga", ".mp2", ".mp3", "audio/mpeg",
    ".mid", ".midi", ".kar", "audio/midi",
    ".mpeg", ".mpg", ".mpe", "video/mpeg",
    ".avi", "video/x-msvideo",
    ".zip", "application/zip",
    ".hqx", "application/mac-binhex40",
    ".xml", ".xsl", "text/xml",
    ".swf", "application/x-shockwave-flash",
    ".bin", ".dms", ".lha", ".lzh", ".exe", ".class", ".so", ".dll", "application/octet-stream",
    ".pdf", "application/pdf",
    ".asc", ".txt", "text/plain",
    ".doc", "application/msword",
    ".rtf", "text/rtf",
    ".ai", ".eps", ".ps", "application/postscript",
    ".ez", "application/andrew-inset",
    ".cpt", "application/mac-compactpro",
    ".oda", "application/oda",
    ".smi", ".smil", "application/smil",
    ".mif", "application/vnd.mif",
    ".xls", "application/vnd.ms-excel",
    ".ppt", "application/vnd.ms-powerpoint",
    ".wbxml", "application/vnd.wap.wbxml",
    ".wmlc", "application/vnd.wap.wmlc",
    ".wmlsc", "application/vnd.wap.wmlscriptc",
    ".bcpio", "application/x-bcpio",
    ".vcd", "application/x-cdlink",
    ".pgn", "application/x-chess-pgn",
    ".cpio", "application/x-cpio",
    ".csh", "application/x-csh",
    ".dcr", ".dir", ".dxr", "application/x-director",
    ".dvi", "application/x-dvi",
    ".spl", "application/x-futuresplash",
    ".gtar", "application/x-gtar",
    ".hdf", "application/x-hdf",
    ".skp", ".skd", ".skt", ".skm", "application/x-koan",
    ".latex", "application/x-latex",
    ".nc", ".cdf", "application/x-netcdf",
    ".sh", "application/x-sh",
    ".shar", "application/x-shar",
    ".sit", "application/x-stuffit",
    ".sv4cpio", "application/x-sv4cpio",
    ".sv4crc", "application/x-sv4crc",
    ".tar", "application/x-tar",
    ".tcl", "application/x-tcl",
    ".tex", "application/x-tex",
    ".texinfo", ".texi", "application/x-texinfo",
    ".t", ".tr", ".roff", "application/x-troff",
    ".man", "application/x-troff-man",
    ".me", "application/x-troff-me",
    ".ms", "application/x-troff-ms",
    ".ustar", "application/x-ustar",
    ".src", "application/x-wais-source",
    ".xhtml", ".xht", "application/xhtml+xml",
    ".au", ".snd", "audio/basic",
    ".aif", ".aiff", ".aifc", "audio/x-aiff",
    ".m3u", "audio/x-mpegurl",
    ".ram", ".rm", "audio/x-pn-realaudio",
    ".rpm", "audio/x-pn-realaudio-plugin",
    ".ra", "audio/x-realaudio",
    ".wav", "audio/x-wav",
    ".pdb", "chemical/x-pdb",
    ".xyz", "chemical/x-xyz",
    ".bmp", "image/bmp",
    ".ief", "image/ief",
    ".tiff", ".tif", "image/tiff",
    ".djvu", ".djv", "image/vnd.djvu",
    ".wbmp", "image/vnd.wap.wbmp",
    ".ras", "image/x-cmu-raster",
    ".pnm", "image/x-portable-anymap",
    ".pbm", "image/x-portable-bitmap",
    ".pgm", "image/x-portable-graymap",
    ".ppm", "image/x-portable-pixmap",
    ".rgb", "image/x-rgb",
    ".xbm", "image/x-xbitmap",
    ".xpm", "image/x-xpixmap",
    ".xwd", "image/x-xwindowdump",
    ".igs", ".iges", "model/iges",
    ".msh", ".mesh", ".silo", "model/mesh",
    ".wrl", ".vrml", "model/vrml",
    ".rtx", "text/richtext",
    ".sgml", ".sgm", "text/sgml",
    ".tsv", "text/tab-separated-values",
    ".wml", "text/vnd.wap.wml",
    ".wmls", "text/vnd.wap.wmlscript",
    ".etx", "text/x-setext",
    ".qt", ".mov", "video/quicktime",
    ".mxu", "video/vnd.mpegurl",
    ".movie", "video/x-sgi-movie",
    ".ice", "x-conference/x-cooltalk",
};
// clang-format on

}  // namespace

const char* mimeTypeOf(std::string_view path) {
  // Only the last path component is examined, so a dot in a directory name is ignored: for
  // "a.d/file" the name is "file". With no slash, find_last_of gives npos and npos + 1 wraps to 0,
  // taking the whole path.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.rfind('.');
  // No dot, or a trailing dot as in "notes.", answers text/plain rather than the unknown-extension
  // type; a name like ".profile" still counts as having an extension.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "text/plain";
  // The extension keeps its dot, matching the table's form; only the text after the last dot
  // counts, so "a.tar.gz" looks up ".gz".
  const std::string_view extension = name.substr(dot);
  for (std::size_t i = 0; i < std::size(kMimeTable); ++i) {
    // Type entries never start with '.', so they are skipped as keys and a type string cannot
    // match an extension.
    if (kMimeTable[i][0] != '.' || extension != kMimeTable[i]) continue;
    while (kMimeTable[i][0] == '.') ++i;
    return kMimeTable[i];
  }
  // An extension the table lacks, such as ".gz", is served as an opaque binary type.
  return "application/octet-stream";
}

}  // namespace qrl
