/*
 * main_thread_action.cpp: handles to a Lua function of the main state that
 * any thread may trigger. A trigger only posts a run to the main loop; the
 * function runs there as a task. The function is kept in the main state's
 * registry until the last reference goes, and that reference is freed on
 * the main thread.
 */
#include "host_internal.h"

static const char *kActionType = "ZoMainThreadAction";

struct ZoMainThreadAction {
  std::atomic<long> refs;
  int fnRef;
};

/* The Lua object. `local` marks an object of the main state, whose
 * reference does not count among the held ones. */
struct ActionSlot {
  ZoMainThreadAction *a;
  int local;
};

std::atomic<long> g_heldActionRefs{0};

static void retain_local(ZoMainThreadAction *a) { a->refs.fetch_add(1, std::memory_order_relaxed); }

static void release_common(ZoMainThreadAction *a) {
  if (a->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  loop_postUnref(a->fnRef);
  delete a;
}

void action_retain(ZoMainThreadAction *a) {
  g_heldActionRefs.fetch_add(1, std::memory_order_relaxed);
  retain_local(a);
}

void ZoMainThreadAction_release(ZoMainThreadAction *a) {
  if (a == nullptr) return;
  /* The last held reference gone may be what the main loop waits for. */
  if (g_heldActionRefs.fetch_sub(1, std::memory_order_relaxed) == 1) loop_wake();
  release_common(a);
}

void ZoMainThreadAction_trigger(ZoMainThreadAction *a) {
  if (a == nullptr) return;
  action_retain(a); /* the loop releases it after the run */
  loop_postAction(a);
}

ZoMainThreadAction *action_fromLua(lua_State *L, int idx) {
  ActionSlot *slot = (ActionSlot *)lua_touserdata(L, idx);
  if (slot == nullptr || lua_islightuserdata(L, idx) || !lua_getmetatable(L, idx)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, kActionType);
  int same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? slot->a : nullptr;
}

ZoMainThreadAction *ZoMainThreadAction_copy(lua_State *L, int idx) {
  ZoMainThreadAction *a = action_fromLua(L, idx);
  if (a == nullptr) luaL_typerror(L, idx, kActionType);
  action_retain(a);
  return a;
}

void action_pushFunction(lua_State *L, ZoMainThreadAction *a) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, a->fnRef);
}

/* ---- Lua objects ------------------------------------------------------ */

static ActionSlot *check_slot(lua_State *L) {
  if (action_fromLua(L, 1) == nullptr) luaL_typerror(L, 1, kActionType);
  return (ActionSlot *)lua_touserdata(L, 1);
}

static int action_trigger(lua_State *L) {
  ZoMainThreadAction_trigger(check_slot(L)->a);
  return 0;
}

static int action_gc(lua_State *L) {
  ActionSlot *slot = (ActionSlot *)lua_touserdata(L, 1);
  if (slot == nullptr || slot->a == nullptr) return 0;
  if (slot->local) {
    release_common(slot->a);
  } else {
    ZoMainThreadAction_release(slot->a);
  }
  slot->a = nullptr;
  return 0;
}

static int action_tostring(lua_State *L) {
  lua_pushfstring(L, "ZoMainThreadAction: %p", (void *)check_slot(L)->a);
  return 1;
}

static const luaL_Reg action_methods[] = {
    {"trigger", action_trigger},
    {nullptr, nullptr},
};

void action_pushObject(lua_State *L, ZoMainThreadAction *a) {
  ActionSlot *slot = (ActionSlot *)lua_newuserdata(L, sizeof(ActionSlot));
  slot->a = nullptr;
  slot->local = 0;
  host_pushClassMetatable(L, kActionType, action_methods, action_gc, action_tostring, false);
  lua_setmetatable(L, -2);
  slot->local = host_isMainState(L);
  if (slot->local) {
    retain_local(a);
  } else {
    action_retain(a);
  }
  slot->a = a;
}

/* makeMainThreadAction(fn): main Lua state only, since the function runs
 * there. */
int action_luaMake(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (!host_isMainState(L)) {
    return luaL_error(L, "makeMainThreadAction must be called in the main Lua state");
  }
  lua_settop(L, 1);
  lua_pushvalue(L, 1);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  ZoMainThreadAction *a = new ZoMainThreadAction();
  a->refs.store(0);
  a->fnRef = ref;
  action_pushObject(L, a);
  return 1;
}
