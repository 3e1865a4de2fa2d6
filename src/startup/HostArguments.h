// The command line as the run function reads it.
#pragma once

#include <string>

#include "scripting/Sandbox.h"

namespace qrl {

struct HostArguments {
  std::string configFile;       // default: <working directory>/etc/config.lua
  std::string configDirectory;  // default: <working directory>/etc
  bool sandbox = false;
  std::string sandboxFile;
  bool service = false;
  std::string invalidWord;  // the first word that is no option; empty when all were
};

// Reads the words after the program path. "-cfg" takes the next word when
// there is one; after every "-cfg" the configuration directory becomes the
// configuration file's directory. "-sandboxFile" takes the next word when
// there is one; "-i", "-u" and "-user" skip theirs. Scanning stops at the
// first word that is no option.
HostArguments parseHostArguments(int argc, const char* const* argv);

// The sandbox text: none (empty) without `sandbox`; the default text
// (kDefaultSandbox), or the sandbox file's lines joined without their line
// ends.
std::string sandboxText(const HostArguments& arguments);

}  // namespace qrl
