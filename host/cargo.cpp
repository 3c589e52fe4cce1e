/*
 * cargo.cpp: the values that cross between Lua states and threads.
 *
 * Encoding: one tag byte per value, then its data in host byte order:
 *   'N' nil   'F' false   'T' true   'D' double (8 bytes)
 *   'S' length (8 bytes) and the bytes, zero bytes included
 *   'H' pair count (4 bytes), then that many key and value encodings
 *   'Q' transit queue, 'A' main-thread action: index (4 bytes) into refs
 *   'L' a lent string: index (4 bytes) into lent
 * The reader is lenient with native producers: data that ends early reads
 * as nil, and a pair with a nil key or value leaves its key out.
 */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host_internal.h"

static const int kMaxDepth = 100;
static const char *kHolderType = "ZoHost.cargoHolder";
static const char *kFreeHolderKey = "ZoHost.cargoFreeHolder";

struct CargoReader {
  const ZoTransitCargo *c;
  // Stays at or below the byte count, so the size minus pos in the readers cannot wrap around.
  size_t pos;
};

static void put_bytes(ZoTransitCargo *c, const void *p, size_t n);
static void put_ref(ZoTransitCargo *c, char kind, void *ref);
static void encode_at(lua_State *L, int idx, int keyIdx, ZoTransitCargo *c, int visiting,
                      int depth);
static void decode(lua_State *L, CargoReader *r, int depth);
static int holder_gc(lua_State *L);

static void put_bytes(ZoTransitCargo *c, const void *p, size_t n) {
  c->bytes.append((const char *)p, n);
}

// The caller must already hold a reference for the cargo to own. refs and refKinds grow in step,
// and the index is taken before the push: the third reference gets index 2.
static void put_ref(ZoTransitCargo *c, char kind, void *ref) {
  uint32_t index = (uint32_t)c->refs.size();
  c->refs.push_back(ref);
  c->refKinds.push_back(kind);
  c->bytes.push_back(kind);
  put_bytes(c, &index, sizeof index);
}

/* ---- the native producer's interface ------------------------------- */

ZoTransitCargo *ZoTransitQueue_newCargo(void) { return new ZoTransitCargo(); }

// Writes only the header: the caller must append exactly `pairs` keys and values next,
// alternating. With newTable(c, 2) the next four values belong to the table, and one too few makes
// it swallow whatever follows. A negative count becomes 0.
void ZoTransitCargo_newTable(ZoTransitCargo *c, int pairs) {
  uint32_t n = pairs > 0 ? (uint32_t)pairs : 0;
  c->bytes.push_back('H');
  put_bytes(c, &n, sizeof n);
}

void ZoTransitCargo_pushString(ZoTransitCargo *c, const char *s) {
  if (s == nullptr) {
    ZoTransitCargo_pushNil(c);
    return;
  }
  ZoTransitCargo_pushLString(c, s, strlen(s));
}

void ZoTransitCargo_pushLString(ZoTransitCargo *c, const char *s, size_t len) {
  if (s == nullptr) len = 0;
  uint64_t n = len;
  c->bytes.push_back('S');
  put_bytes(c, &n, sizeof n);
  if (len > 0) put_bytes(c, s, len);
}

char *ZoTransitCargo_pushStringSpace(ZoTransitCargo *c, size_t len) {
  size_t at = c->bytes.size();
  uint64_t n = len;
  try {
    /* Room for the few small values that usually follow as well. */
    c->bytes.reserve(at + 1 + sizeof n + len + 256);
  } catch (...) {
    return nullptr;
  }
  c->bytes.push_back('S');
  put_bytes(c, &n, sizeof n);
  c->bytes.resize(at + 1 + sizeof n + len);
  return &c->bytes[at + 1 + sizeof n];
}

void ZoTransitCargo_pushNumber(ZoTransitCargo *c, double n) {
  c->bytes.push_back('D');
  put_bytes(c, &n, sizeof n);
}

void ZoTransitCargo_pushBoolean(ZoTransitCargo *c, int b) { c->bytes.push_back(b ? 'T' : 'F'); }

void ZoTransitCargo_pushNil(ZoTransitCargo *c) { c->bytes.push_back('N'); }

void ZoTransitCargo_pushTransitQueue(ZoTransitCargo *c, ZoTransitQueue *q) {
  if (q == nullptr) {
    ZoTransitCargo_pushNil(c);
    return;
  }
  ZoTransitQueue_retain(q);
  put_ref(c, 'Q', q);
}

void ZoTransitCargo_pushMainThreadAction(ZoTransitCargo *c, ZoMainThreadAction *a) {
  if (a == nullptr) {
    ZoTransitCargo_pushNil(c);
    return;
  }
  action_retain(a);
  put_ref(c, 'A', a);
}

void ZoTransitCargo_free(ZoTransitCargo *c) {
  if (c == nullptr) return;
  for (size_t i = 0; i < c->refs.size(); i++) {
    if (c->refKinds[i] == 'Q') {
      ZoTransitQueue_release((ZoTransitQueue *)c->refs[i]);
    } else {
      ZoMainThreadAction_release((ZoMainThreadAction *)c->refs[i]);
    }
  }
  void (*onFree)(void *) = c->onFree;
  void *onFreeArg = c->onFreeArg;
  delete c;
  if (onFree != nullptr) onFree(onFreeArg);
}

/* ---- from Lua --------------------------------------------------------- */

/* Names the place of a bad value by its key, when the key is printable. */
static int cannot_carry(lua_State *L, int idx, int keyIdx, const char *what) {
  if (what == nullptr) {
    lua_pushfstring(L, "a %s", luaL_typename(L, idx));
    what = lua_tostring(L, -1);
  }
  const char *type = what;
  if (keyIdx != 0 && lua_type(L, keyIdx) == LUA_TSTRING) {
    return luaL_error(L, "transit cargo cannot carry %s (at key '%s')", type,
                      lua_tostring(L, keyIdx));
  }
  if (keyIdx != 0 && lua_type(L, keyIdx) == LUA_TNUMBER) {
    return luaL_error(L, "transit cargo cannot carry %s (at index %s)", type,
                      lua_tostring(L, keyIdx));
  }
  return luaL_error(L, "transit cargo cannot carry %s", type);
}

/* idx is absolute; `visiting` holds the tables on the path down to this
 * value, so a table met again on its own path is a cycle (a table shared by
 * two branches is copied twice, which is fine). */
static void encode_at(lua_State *L, int idx, int keyIdx, ZoTransitCargo *c, int visiting,
                      int depth) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
      c->bytes.push_back('N');
      return;
    case LUA_TBOOLEAN:
      c->bytes.push_back(lua_toboolean(L, idx) ? 'T' : 'F');
      return;
    case LUA_TNUMBER:
      ZoTransitCargo_pushNumber(c, lua_tonumber(L, idx));
      return;
    case LUA_TSTRING: {
      size_t len;
      const char *s = lua_tolstring(L, idx, &len);
      if (c->lendFrom > 0 && len >= c->lendFrom) {
        uint32_t index = (uint32_t)c->lent.size();
        c->lent.emplace_back(s, len);
        c->bytes.push_back('L');
        put_bytes(c, &index, sizeof index);
      } else {
        ZoTransitCargo_pushLString(c, s, len);
      }
      return;
    }
    case LUA_TUSERDATA: {
      ZoTransitQueue *q = queue_fromLua(L, idx);
      if (q != nullptr) {
        ZoTransitCargo_pushTransitQueue(c, q);
        return;
      }
      ZoMainThreadAction *a = action_fromLua(L, idx);
      if (a != nullptr) {
        ZoTransitCargo_pushMainThreadAction(c, a);
        return;
      }
      cannot_carry(L, idx, keyIdx,
                   "a userdata that is neither a transit queue nor a main-thread action");
      return;
    }
    case LUA_TTABLE:
      break;
    default:
      cannot_carry(L, idx, keyIdx, nullptr);
      return;
  }
  if (depth >= kMaxDepth)
    luaL_error(L, "transit cargo cannot carry tables nested deeper than %d", kMaxDepth);
  luaL_checkstack(L, 6, "transit cargo");
  lua_pushvalue(L, idx);
  lua_rawget(L, visiting);
  if (!lua_isnil(L, -1)) cannot_carry(L, idx, keyIdx, "a table that contains itself");
  lua_pop(L, 1);
  lua_pushvalue(L, idx);
  lua_pushboolean(L, 1);
  lua_rawset(L, visiting);

  int pairs = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    pairs++;
    lua_pop(L, 1);
  }
  ZoTransitCargo_newTable(c, pairs);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    int top = lua_gettop(L);
    encode_at(L, top - 1, 0, c, visiting, depth + 1);
    encode_at(L, top, top - 1, c, visiting, depth + 1);
    lua_pop(L, 1);
  }

  lua_pushvalue(L, idx);
  lua_pushnil(L);
  lua_rawset(L, visiting);
}

void cargo_encodeValue(lua_State *L, int idx, ZoTransitCargo *c) {
  // Makes a relative index absolute, since the pushes below would shift it: -1 with five values on
  // the stack becomes 5. Pseudo-indices stay as they are.
  if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
  if (lua_type(L, idx) != LUA_TTABLE) {
    // Passing 0 for `visiting` works because only tables reach the code that uses it.
    encode_at(L, idx, 0, c, 0, 0);
    return;
  }
  lua_newtable(L);
  encode_at(L, idx, 0, c, lua_gettop(L), 0);
  lua_pop(L, 1);
}

// Nil arguments are left out, but "n" records the full count so cargo_pushList can restore the
// gaps. For "a", nil, "b" the table has three pairs: 1 = "a", 3 = "b" and n = 3.
void cargo_encodeList(lua_State *L, int first, int last, ZoTransitCargo *c) {
  int present = 0;
  for (int i = first; i <= last; i++) present += !lua_isnil(L, i);
  ZoTransitCargo_newTable(c, present + 1);
  lua_newtable(L);
  int visiting = lua_gettop(L);
  for (int i = first; i <= last; i++) {
    if (lua_isnil(L, i)) continue;
    ZoTransitCargo_pushNumber(c, i - first + 1);
    lua_pushinteger(L, i - first + 1);
    // The arguments start at depth 1 because the list itself is the outermost table. The integer
    // just pushed at visiting + 1 serves only to name the position in an error.
    encode_at(L, i, visiting + 1, c, visiting, 1);
    lua_pop(L, 1);
  }
  ZoTransitCargo_pushString(c, "n");
  ZoTransitCargo_pushNumber(c, last >= first ? last - first + 1 : 0);
  lua_pop(L, 1);
}

/* ---- into Lua --------------------------------------------------------- */

static bool read_bytes(CargoReader *r, void *out, size_t n) {
  if (r->c->bytes.size() - r->pos < n) {
    // Jumping to the end makes everything decoded after a truncated item nil, instead of reading
    // its leftover bytes as tags.
    r->pos = r->c->bytes.size();
    return false;
  }
  memcpy(out, r->c->bytes.data() + r->pos, n);
  r->pos += n;
  return true;
}

static void *read_ref(CargoReader *r) {
  uint32_t index;
  if (!read_bytes(r, &index, sizeof index) || index >= r->c->refs.size()) return nullptr;
  return r->c->refs[index];
}

/* Pushes exactly one value. */
static void decode(lua_State *L, CargoReader *r, int depth) {
  const std::string &b = r->c->bytes;
  if (r->pos >= b.size()) {
    lua_pushnil(L);
    return;
  }
  char tag = b[r->pos++];
  switch (tag) {
    case 'F':
    case 'T':
      lua_pushboolean(L, tag == 'T');
      return;
    case 'D': {
      double n;
      if (read_bytes(r, &n, sizeof n))
        lua_pushnumber(L, n);
      else
        lua_pushnil(L);
      return;
    }
    case 'S': {
      uint64_t n;
      if (!read_bytes(r, &n, sizeof n) || b.size() - r->pos < n) {
        r->pos = b.size();
        lua_pushnil(L);
        return;
      }
      lua_pushlstring(L, b.data() + r->pos, (size_t)n);
      r->pos += (size_t)n;
      return;
    }
    case 'L': {
      uint32_t index;
      if (read_bytes(r, &index, sizeof index) && index < r->c->lent.size()) {
        lua_pushlstring(L, r->c->lent[index].first, r->c->lent[index].second);
      } else {
        lua_pushnil(L);
      }
      return;
    }
    case 'Q': {
      ZoTransitQueue *q = (ZoTransitQueue *)read_ref(r);
      if (q != nullptr)
        ZoTransitQueue_pushQueue_L(L, q);
      else
        lua_pushnil(L);
      return;
    }
    case 'A': {
      ZoMainThreadAction *a = (ZoMainThreadAction *)read_ref(r);
      if (a != nullptr)
        action_pushObject(L, a);
      else
        lua_pushnil(L);
      return;
    }
    case 'H':
      break;
    default:
      lua_pushnil(L);
      return;
  }
  uint32_t pairs;
  if (!read_bytes(r, &pairs, sizeof pairs)) {
    lua_pushnil(L);
    return;
  }
  if (depth > 2 * kMaxDepth) luaL_error(L, "transit cargo nested too deeply");
  luaL_checkstack(L, 4, "transit cargo");
  size_t room = (b.size() - r->pos) / 2;
  lua_createtable(L, 0, (int)(pairs < room ? pairs : room));
  for (uint32_t i = 0; i < pairs && r->pos < b.size(); i++) {
    decode(L, r, depth + 1);
    decode(L, r, depth + 1);
    bool badKey =
        lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && isnan(lua_tonumber(L, -2)));
    if (badKey || lua_isnil(L, -1)) {
      lua_pop(L, 2);
    } else {
      lua_rawset(L, -3);
    }
  }
}

// Reads from the start with a reader of its own and leaves the cargo unchanged, so one cargo can
// be pushed repeatedly. Bytes after the first complete value are ignored.
void cargo_push(lua_State *L, const ZoTransitCargo *c) {
  CargoReader r = {c, 0};
  decode(L, &r, 0);
}

// Returns how many values it left on the stack. Without a table, or without a positive "n", that
// is 0 and the stack is as before; missing positions below n come out as nil.
int cargo_pushList(lua_State *L, const ZoTransitCargo *c) {
  cargo_push(L, c);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 0;
  }
  int t = lua_gettop(L);
  lua_getfield(L, t, "n");
  int n = (int)lua_tointeger(L, -1);
  lua_pop(L, 1);
  if (n < 0) n = 0;
  luaL_checkstack(L, n, "too many values in transit cargo");
  for (int i = 1; i <= n; i++) lua_rawgeti(L, t, i);
  lua_remove(L, t);
  return n;
}

// Succeeds only when one copied string fills the whole cargo. "hello" takes 14 bytes, a tag, 8 of
// length and 5 of text, giving offset 9 and length 5. A lent string fails, as its bytes are
// elsewhere.
bool cargo_stringSpan(const ZoTransitCargo *c, size_t *offset, size_t *len) {
  const std::string &b = c->bytes;
  uint64_t n;
  if (b.size() < 9 || b[0] != 'S') return false;
  memcpy(&n, b.data() + 1, sizeof n);
  if (b.size() - 9 != n) return false;
  *offset = 9;
  *len = (size_t)n;
  return true;
}

/* ---- holders --------------------------------------------------------- */

static int holder_gc(lua_State *L) {
  ZoTransitCargo **slot = (ZoTransitCargo **)lua_touserdata(L, 1);
  if (slot != nullptr && *slot != nullptr) {
    ZoTransitCargo_free(*slot);
    *slot = nullptr;
  }
  return 0;
}

/* A state keeps one holder in its registry and lends it while its slot is
 * empty: the main thread holds every request's cargo so, and a userdata to
 * collect and finalize for each would cost more than the request's table.
 * A holder that is not empty (a nested use, or a raise left a cargo in it)
 * is not taken: a new one takes its place in the registry, and the old one
 * frees its cargo when it is collected. */
void cargo_pushHolder(lua_State *L, ZoTransitCargo *c) {
  lua_getfield(L, LUA_REGISTRYINDEX, kFreeHolderKey);
  ZoTransitCargo **slot = (ZoTransitCargo **)lua_touserdata(L, -1);
  if (slot != nullptr && *slot == nullptr) {
    *slot = c;
    return;
  }
  lua_pop(L, 1);
  slot = (ZoTransitCargo **)lua_newuserdata(L, sizeof(ZoTransitCargo *));
  *slot = nullptr;
  if (luaL_newmetatable(L, kHolderType)) {
    lua_pushcfunction(L, holder_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kFreeHolderKey);
  *slot = c;
}

ZoTransitCargo *cargo_newInHolder(lua_State *L) {
  cargo_pushHolder(L, nullptr);
  ZoTransitCargo **slot = (ZoTransitCargo **)lua_touserdata(L, -1);
  *slot = new ZoTransitCargo();
  return *slot;
}

ZoTransitCargo *cargo_takeFromHolder(lua_State *L, int idx) {
  ZoTransitCargo **slot = (ZoTransitCargo **)luaL_checkudata(L, idx, kHolderType);
  ZoTransitCargo *c = *slot;
  *slot = nullptr;
  return c;
}
