/*
 * sys_lib.h: the operating-system helpers that the host's Lua library is
 * built on (file status, uname, interfaces, collation, clock, process start).
 */
#ifndef ZO_SYS_LIB_H
#define ZO_SYS_LIB_H

#include <lua.hpp>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the global table `_ZoSys` in L and returns 0, leaving the stack as it
 * was. The host calls it in every Lua state before the prelude runs; it
 * raises only when memory runs out. */
int ZoHost_openSysLib(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif /* ZO_SYS_LIB_H */
