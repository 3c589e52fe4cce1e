/*
 * zo_runtime.h: the host's native runtime, as the toolkit calls it.
 *
 * Conventions, stated once:
 * - A "native string" is UTF-8 on this platform; the *NativeString names are
 *   kept so that calling code reads the same on every platform.
 * - "check" functions raise a Lua argument error (a longjmp) on misuse; "opt"
 *   functions give the default when the value is absent or nil.
 * - Strings returned from a Lua state point into Lua-owned memory and stay
 *   valid while the value stays reachable (on the stack, or in a table that
 *   is on the stack).
 * - Transit queues and main-thread actions are counted references: every
 *   create, copy or retain is matched by one release. They may be used from
 *   any thread and any Lua state.
 * - Cargo is a sequence of values that arrives in another Lua state as one
 *   Lua value. A table is opened with its pair count and takes that many
 *   key/value pushes next; tables nest; a nil value leaves its key out.
 */
#ifndef ZO_RUNTIME_H
#define ZO_RUNTIME_H

#include <stddef.h>

#include <lua.hpp>

#if defined(__GNUC__)
#define ZO_EXPORT __attribute__((visibility("default")))
#define ZO_NORETURN __attribute__((noreturn))
#else
#define ZO_EXPORT
#define ZO_NORETURN
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZoTransitQueue ZoTransitQueue;
typedef struct ZoTransitCargo ZoTransitCargo;
typedef struct ZoTransitString ZoTransitString;
typedef struct ZoMainThreadAction ZoMainThreadAction;
typedef struct ZoMutex ZoMutex;

/* ---- arguments and errors ------------------------------------------- */

ZO_EXPORT const char *ZoLua_checkString(lua_State *L, int idx, size_t *len);
ZO_EXPORT lua_Integer ZoLua_checkInteger(lua_State *L, int idx);
ZO_EXPORT const char *ZoLua_optString(lua_State *L, int idx, const char *def, size_t *len);
/* Field `key` of the table at `t`; raises when present with the wrong type. */
ZO_EXPORT lua_Number ZoLuaTable_optNumber(lua_State *L, int t, const char *key, lua_Number def);
ZO_EXPORT int ZoLuaTable_optBoolean(lua_State *L, int t, const char *key, int def);
/* Raises a Lua error whose message is the formatted text; never returns. */
ZO_EXPORT ZO_NORETURN void ZoLua_throwProgramError(lua_State *L, const char *fmt, ...);

/* ---- native strings (UTF-8 here) ------------------------------------- */

ZO_EXPORT const char *ZoLua_checkNativeString(lua_State *L, int idx, size_t *len);
/* Field `key` of the table at `t`, which must be a string. */
ZO_EXPORT const char *ZoLuaTable_checkNativeString(lua_State *L, int t, const char *key,
                                                   size_t *len);
ZO_EXPORT const char *ZoLuaTable_optNativeString(lua_State *L, int t, const char *key,
                                                 const char *def, size_t *len);
ZO_EXPORT void ZoLua_pushNativeString(lua_State *L, const char *s, size_t len);
/* Copies `in` into `out` (at most outSize-1 bytes, zero-ended); returns the
 * bytes produced, so more than 0 means text was produced. */
ZO_EXPORT size_t UTF16ToUTF8(const char *in, size_t inLen, char *out, size_t outSize);

/* ---- namespaces -------------------------------------------------------- */

/* Makes the null-ended list callable as global table `name` in L. */
ZO_EXPORT void ZoNamespace_exportFunctions(lua_State *L, const char *name, const luaL_Reg *funcs);

/* ---- direct objects -------------------------------------------------- */

/* A method, getter or setter gets the payload and the Lua state; the object
 * itself is argument 1, so a method's own arguments start at 2. It returns
 * its number of results. */
typedef int (*ZoDirectFunction)(void *payload, lua_State *L);

typedef struct ZoDirectMethod {
  const char *name; /* "__gc" is run when the object is collected */
  ZoDirectFunction func;
} ZoDirectMethod;

typedef struct ZoDirectProperty {
  const char *name;
  ZoDirectFunction getter;
  ZoDirectFunction setter; /* null: read-only */
} ZoDirectProperty;

typedef struct ZoDirectClass {
  const char *name;
  size_t payloadSize;
  const ZoDirectMethod *methods;      /* ended by {NULL, NULL} */
  const ZoDirectProperty *properties; /* ended by {NULL, NULL, NULL} */
} ZoDirectClass;

/* Pushes a new userdata of the class and returns its zero-filled payload, or
 * null when it cannot be made. */
ZO_EXPORT void *ZoDirectObject_checkPushAllocToLua(lua_State *L, const ZoDirectClass *cls);
/* The payload of the object of class `cls` at idx; raises otherwise. */
ZO_EXPORT void *ZoDirectObject_checkPayload(lua_State *L, int idx, const ZoDirectClass *cls);

/* ---- transit queues ---------------------------------------------------- */

/* A new queue holding `references` references (1 for its creator). */
ZO_EXPORT ZoTransitQueue *ZoTransitQueue_createQueue(int references);
ZO_EXPORT void ZoTransitQueue_retain(ZoTransitQueue *q);
ZO_EXPORT void ZoTransitQueue_release(ZoTransitQueue *q);
/* The queue object at idx, retained for the caller; raises otherwise. */
ZO_EXPORT ZoTransitQueue *ZoTransitQueue_checkRetainFromLua(lua_State *L, int idx);
/* Pushes a Lua queue object (with enqueue/dequeue) that holds its own reference. */
ZO_EXPORT void ZoTransitQueue_pushQueue_L(lua_State *L, ZoTransitQueue *q);
/* Takes the next item and pushes it onto L as one value; returns non-zero
 * when it pushed one. With `wait` 0 it does not wait. With `wait` non-zero it
 * waits: for ever when timeoutSeconds is 0, else at most that long. */
ZO_EXPORT int ZoTransitQueue_dequeueToLuaState(ZoTransitQueue *q, lua_State *L, int wait,
                                               double timeoutSeconds);
/* Takes the next item, which must be a string, waiting as above (0: for
 * ever). Null when none came in time, or the item was not a string (it is
 * dropped). */
ZO_EXPORT ZoTransitString *ZoTransitQueue_dequeueCopyOfString(ZoTransitQueue *q,
                                                              double timeoutSeconds);
ZO_EXPORT const char *ZoTransitQueue_stringToCString(ZoTransitString *s, size_t *len);
ZO_EXPORT void ZoTransitQueue_releaseString(ZoTransitString *s);
ZO_EXPORT ZoTransitCargo *ZoTransitQueue_newCargo(void);
/* Puts the cargo on the queue; the queue takes ownership of it. */
ZO_EXPORT void ZoTransitQueue_enqueueAndReleaseCargo(ZoTransitQueue *q, ZoTransitCargo *c);
/* The same, giving 1 when the queue was empty before: a producer whose
 * consumer drains the queue on each wake-up need wake it only then. */
ZO_EXPORT int ZoTransitQueue_enqueueAndTellEmpty(ZoTransitQueue *q, ZoTransitCargo *c);
/* Number of items waiting. */
ZO_EXPORT size_t ZoTransitQueue_count(ZoTransitQueue *q);
/* Called with the first string enqueued once it is set, in place of the
 * queue: on the enqueuing thread (which holds a reference), with the
 * queue's lock held; the text is valid during the call only. */
typedef void (*ZoTransitQueue_stringTaker)(void *data, const char *text, size_t len);
/* The first string enqueued from now on goes to taker(data, ...) instead of
 * into the queue; other items, and strings after it, are queued as usual.
 * A null taker cancels it; cancelling waits for a call under way. */
ZO_EXPORT void ZoTransitQueue_takeFirstString(ZoTransitQueue *q, ZoTransitQueue_stringTaker taker,
                                              void *data);

/* ---- cargo ----------------------------------------------------------- */

ZO_EXPORT void ZoTransitCargo_newTable(ZoTransitCargo *c, int pairs);
ZO_EXPORT void ZoTransitCargo_pushString(ZoTransitCargo *c, const char *s);
ZO_EXPORT void ZoTransitCargo_pushLString(ZoTransitCargo *c, const char *s, size_t len);
/* Pushes a string of len bytes and gives them to be filled in, so that a
 * large text is made in place rather than copied in; they stay valid until
 * the next push. Null when there is no room (nothing is pushed then). */
ZO_EXPORT char *ZoTransitCargo_pushStringSpace(ZoTransitCargo *c, size_t len);
ZO_EXPORT void ZoTransitCargo_pushNumber(ZoTransitCargo *c, double n);
ZO_EXPORT void ZoTransitCargo_pushBoolean(ZoTransitCargo *c, int b);
ZO_EXPORT void ZoTransitCargo_pushNil(ZoTransitCargo *c);
ZO_EXPORT void ZoTransitCargo_pushTransitQueue(ZoTransitCargo *c, ZoTransitQueue *q);
ZO_EXPORT void ZoTransitCargo_pushMainThreadAction(ZoTransitCargo *c, ZoMainThreadAction *a);
/* Frees cargo that was never enqueued. */
ZO_EXPORT void ZoTransitCargo_free(ZoTransitCargo *c);

/* ---- main-thread actions ------------------------------------------- */

/* The action object at idx, retained for the caller; raises otherwise. */
ZO_EXPORT ZoMainThreadAction *ZoMainThreadAction_copy(lua_State *L, int idx);
/* Schedules one run of the action's function on the main thread; returns at once. */
ZO_EXPORT void ZoMainThreadAction_trigger(ZoMainThreadAction *a);
ZO_EXPORT void ZoMainThreadAction_release(ZoMainThreadAction *a);

/* ---- mutexes ------------------------------------------------------------ */

/* recursive: non-zero for a mutex that its owner may lock again. */
ZO_EXPORT ZoMutex *ZoMutex_new(int recursive);
ZO_EXPORT void ZoMutex_lock(ZoMutex *m);
ZO_EXPORT void ZoMutex_unlock(ZoMutex *m);
ZO_EXPORT void ZoMutex_free(ZoMutex *m);

#ifdef __cplusplus
}
#endif

#endif /* ZO_RUNTIME_H */
