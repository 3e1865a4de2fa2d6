// The conversion module, registered as `ps_convert` and stored as
// `cv_convert`: raw register bytes (a Lua string, big-endian) to numbers,
// bit fields, Unix time stamps and text. Every function answers two
// results: the value and the number of input bytes it stands for, or nil
// and an error text ("Invalid parameter", "Input string is not long enough
// to convert", ...). Optional numeric arguments are read from the end, so
// toUint16(data, x) takes x as the offset and toUint16(data, scale, offset)
// both. Wrong argument counts raise Lua errors.
#pragma once

#include <lua.hpp>

namespace qrl {

void openConvertModule(lua_State* L);

}  // namespace qrl
