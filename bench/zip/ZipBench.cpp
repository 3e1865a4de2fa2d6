// The archive and digest work of cv_dir's compressDir, decompress and
// calculateMD5, one operation per run, for bench/zip/run.sh to time:
//
//   bench_zip compress DIRECTORY ROOT ARCHIVE
//   bench_zip extract ARCHIVE OUTPUT_DIRECTORY
//   bench_zip md5 FILE
#include <cstdio>
#include <cstring>
#include <string>

#include "files/FileDigest.h"
#include "files/Zip.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  qrl::Zip zip;
  if (command == "compress" && argc == 5) return zip.compressDir(argv[2], argv[3], argv[4], true).empty() ? 1 : 0;
  if (command == "extract" && argc == 4) return zip.decompress(argv[2], argv[3]) == 0 ? 0 : 1;
  if (command == "md5" && argc == 3) {
    std::string hex;
    if (qrl::fileMd5(argv[2], hex) != qrl::DigestStatus::Ok) return 1;
    std::printf("%s  %s\n", hex.c_str(), argv[2]);
    return 0;
  }
  std::fprintf(stderr, "usage: bench_zip compress DIR ROOT ARCHIVE | extract ARCHIVE OUT | md5 FILE\n");
  return 2;
}
