/*
 * zo_host.h: the host program's side of the runtime: making the main Lua
 * state and running a script on the main loop. zohost is built on it; an
 * application that embeds the toolkit may use it the same way.
 *
 * Order: ZoHost_newLuaState(1, ...), push the script function and its
 * arguments, ZoHost_installSignalHandlers(), ZoHost_runScript(), then
 * ZoHost_finish() unless told to end at once.
 */
#ifndef ZO_HOST_H
#define ZO_HOST_H

#include <stdio.h>

#include "zo_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A Lua state with the host's libraries, globals and prelude; isMain for
 * the one main state, made on the main thread. Null on failure, with the
 * reason in error. */
ZO_EXPORT lua_State *ZoHost_newLuaState(int isMain, char *error, size_t errorSize);

/* Writes each loaded toolkit's identifier, version and exports. */
ZO_EXPORT void ZoHost_printToolkits(FILE *out);

/* SIGINT and SIGTERM then run the shutdown listeners as a task. */
ZO_EXPORT void ZoHost_installSignalHandlers(void);

/* Runs the function below the top `nargs` values of the main state as the
 * script's task, with those arguments, and the main loop until the script
 * has ended and nothing is pending. Sets _PLUGIN for scriptPath first.
 * Returns the exit status: 0, or 1 when the script raised (its traceback
 * is on standard error). *endAtOnce is set when the process must end
 * without waiting for its threads (an error, or a signal's shutdown). */
ZO_EXPORT int ZoHost_runScript(lua_State *L, const char *scriptPath, int nargs, int *endAtOnce);

/* Ends the idle worker threads and closes the main state. */
ZO_EXPORT void ZoHost_finish(lua_State *L);

#ifdef __cplusplus
}
#endif

#endif /* ZO_HOST_H */
