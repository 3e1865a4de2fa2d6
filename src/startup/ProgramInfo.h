// The program's name, version and usage text.
#pragma once

namespace qrl {

inline constexpr const char* kProgramName = "Quorlane";
inline constexpr const char* kVersion = "5.4.9.1154";

// Prints the usage text to standard output.
void printUsage();
// The line that `-version` prints after the version: platform and build.
const char* buildDescription();

}  // namespace qrl
