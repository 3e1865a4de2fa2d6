/*
 * Opens each host module on a Lua state by walking a fixed table of name and open-function pairs
 * in declaration order, so the logger module opens first and the info-table module last. Only the
 * open functions are called; the names just travel with them.
 */
#include "bindings/HostModules.h"

#include "bindings/ConvertModule.h"
#include "bindings/DirectoryModule.h"
#include "bindings/HttpModule.h"
#include "bindings/InfoTableModule.h"
#include "bindings/InterscriptModule.h"
#include "bindings/LoggerModule.h"
#include "bindings/MutexModule.h"
#include "bindings/RapModule.h"
#include "bindings/UtilitiesModule.h"

namespace qrl {
namespace {

constexpr HostModule kHostModules[] = {
    {"logger", openLoggerModules},
    {"rap", openRapModule},
    {"utilities", openUtilitiesModule},
    {"http", openHttpModule},
    {"directory", openDirectoryModule},
    {"interscript", openInterscriptModule},
    {"convert", openConvertModule},
    {"mutex", openMutexModule},
    {"infotable", openInfoTableModule},
};

}  // namespace

void openHostModules(lua_State* L) {
  // A Lua error raised by one open function leaves this loop, so the modules after it in the table
  // are not opened.
  for (const HostModule& module : kHostModules) module.open(L);
}

}  // namespace qrl
