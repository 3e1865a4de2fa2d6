// The script's own application lock, as the table `ps_mutex` (also stored as
// `cv_mutex`) with the functions lock() and unlock().
//
// It serialises a script's main body against its HTTP callbacks, which run
// on other threads. The lock belongs to the calling thread and is recursive;
// unlock() by a thread that does not hold it logs an error and changes
// nothing. Both return no values. Waiting for the lock gives the
// interpreter lock up, and a script that is being halted stops waiting.
#pragma once

#include <lua.hpp>

namespace qrl {

void openMutexModule(lua_State* L);

}  // namespace qrl
