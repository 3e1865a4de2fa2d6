/*
 * Parses the run's command line into HostArguments and turns the sandbox choice into the text that
 * every script state gets.
 */
#include "startup/HostArguments.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "files/Directory.h"
#include "logging/Logger.h"

namespace qrl {

HostArguments parseHostArguments(int argc, const char* const* argv) {
  HostArguments arguments;
  const std::string etc = joinPath(currentDirectory(), "etc");
  // These defaults hold when no -cfg is given; a later -cfg replaces both.
  arguments.configFile = joinPath(etc, "config.lua");
  arguments.configDirectory = etc;

  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool hasNext = i + 1 < argc;
    if (word == "-cfg") {
      if (hasNext) arguments.configFile = argv[++i];
      // Also runs when -cfg is the last word, recomputing the directory from the current file.
      arguments.configDirectory = parentPath(fixPath(arguments.configFile, false));
    } else if (word == "-sandbox") {
      arguments.sandbox = true;
    } else if (word == "-sandboxFile") {
      if (hasNext) arguments.sandboxFile = argv[++i];
    } else if (word == "-service") {
      arguments.service = true;
    } else if (word == "-i" || word == "-u" || word == "-user") {
      // These options belong to processEntry; their values are skipped here so they do not count
      // as invalid words.
      if (hasNext) ++i;
    } else {
      arguments.invalidWord = word;
      break;
    }
  }
  return arguments;
}

std::string sandboxText(const HostArguments& arguments) {
  if (!arguments.sandbox) return {};
  if (arguments.sandboxFile.empty()) return kDefaultSandbox;
  std::ifstream file(arguments.sandboxFile);
  if (!file) {
    logMsg(kError, "Quorlane:main", "Error opening sandbox file '%s'.  Using default. Error = %s",
           arguments.sandboxFile.c_str(), std::strerror(errno));
    return kDefaultSandbox;
  }
  std::string text;
  for (std::string line; std::getline(file, line);) {
    // A CRLF line end loses its carriage return too, so such files give the same text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line;
  }
  return text;
}

}  // namespace qrl
