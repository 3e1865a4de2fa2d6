/*
 * Prints the usage text and builds the platform line that -version prints.
 */
#include "startup/ProgramInfo.h"

#include <cstdio>

namespace qrl {

void printUsage() {
  std::printf("\n");
  std::printf("Quorlane Version %s\n", kVersion);
  std::printf("Quorlane <arguments>\n");
  std::printf("    Arguments:\n");
  std::printf("      -cfg <Configuration file> - configuration file\n");
  std::printf("      -service - run as a service\n");
  std::printf(
      "      -i <service name> - install as a service - you MUST include any parameters you want the service to "
      "start with\n");
  std::printf("      -user <user name> - with -i: the service runs as this user and its group instead of root\n");
  std::printf("      -u <service name> - uninstall the service\n");
  std::printf("      -version, --version - print the version of the application and exit\n");
  std::printf("      -h, --help - print this text and exit\n");
  std::printf("      -encrypt <string> - print an encrypted version of the string and exit\n");
  std::printf("      -sandbox - run in a limited functionality sandbox.  Default is full functionality\n");
  std::printf("      -sandboxFile <file name> - an optional file that specifies the sandbox limitations\n");
}

// The string is joined from literals at compile time, so the returned pointer refers to static
// storage and needs no freeing.
const char* buildDescription() {
#if defined(__x86_64__)
#define QRL_ARCH "x86_64"
#elif defined(__aarch64__)
#define QRL_ARCH "aarch64"
#else
#define QRL_ARCH "unknown architecture"
#endif
#if defined(__clang__)
// __clang_version__ and __VERSION__ are string literals from the compiler, so they concatenate
// with the literal below.
#define QRL_COMPILER "clang " __clang_version__
#else
#define QRL_COMPILER "GCC " __VERSION__
#endif
  // QRL_BUILD_TYPE must be a string literal defined by the build; without it this line does not
  // compile.
  return "Platform: Linux " QRL_ARCH ", " QRL_BUILD_TYPE " build, compiled with " QRL_COMPILER;
}

}  // namespace qrl
