// The utilities module, registered as `ps_utils` and stored as `cv_utils`:
// sleeping that honours p_data.run, date-times (milliseconds since
// 0001-01-01), table text forms, base64, encrypted values ("DP:" values of
// the configuration's key store), CRC-16/MODBUS, URI encoding and a few
// facts about the process. Wrong argument counts raise Lua errors;
// wrong argument types answer nil and "Invalid parameter".
#pragma once

#include <lua.hpp>

namespace qrl {

void openUtilitiesModule(lua_State* L);

}  // namespace qrl
