/*
 * table_archive.cpp: the writer behind
 * ZoTableArchiving.archiveNameAndTableToString (host/lua/ZoTableArchiving.lua
 * describes the text and its errors). Native because the REST service
 * archives every result it sends: in Lua each table cost a list of pieces,
 * a key list and a sort call. The text grows in userdata, which the
 * collector frees also when an error ends the writing half-way.
 */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_internal.h"

static const int kMaxDepth = 100;
static const char *const kReserved[] = {
    "and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
    "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};

namespace {

/* The text so far, in a userdata at stack index `slot`: growing makes a
 * larger one in its place, and the collector takes the old. */
struct Out {
  lua_State *L;
  int slot;
  char *p;
  size_t len;
  size_t cap;
};

/* A key as it is sorted and named in errors; a string's bytes belong to
 * the table that holds it as a key. */
struct Key {
  int type;
  lua_Number n;
  const char *s;
  size_t len;
};

struct Archive {
  lua_State *L;
  Out *out;
  /* path[d]: the key at depth d (path[0] the name); tables[d]: the table
   * written at depth d, for the cycle check. */
  Key path[kMaxDepth + 2];
  const void *tables[kMaxDepth + 2];
};

} // namespace

static void out_init(lua_State *L, Out *o, size_t cap) {
  o->L = L;
  o->p = (char *)lua_newuserdata(L, cap);
  o->slot = lua_gettop(L);
  o->len = 0;
  o->cap = cap;
}

static void add(lua_State *L, Out *o, const char *s, size_t n) {
  if (o->cap - o->len < n) {
    size_t cap = o->cap * 2;
    while (cap - o->len < n) cap *= 2;
    char *p = (char *)lua_newuserdata(L, cap);
    memcpy(p, o->p, o->len);
    lua_replace(L, o->slot);
    o->p = p;
    o->cap = cap;
  }
  memcpy(o->p + o->len, s, n);
  o->len += n;
}

static void add_text(lua_State *L, Out *o, const char *s) { add(L, o, s, strlen(s)); }

static bool is_identifier(const char *s, size_t len) {
  if (len == 0 || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (size_t i = 1; i < len; i++)
    if (!(isalnum((unsigned char)s[i]) || s[i] == '_')) return false;
  for (const char *word : kReserved)
    if (strlen(word) == len && memcmp(word, s, len) == 0) return false;
  return true;
}

static bool is_special(unsigned char c) { return iscntrl(c) || c == '\\' || c == '"' || c == 127; }

static void add_quoted(lua_State *L, Out *o, const char *s, size_t len) {
  add(L, o, "\"", 1);
  size_t from = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)s[i];
    if (!is_special(c)) continue;
    add(L, o, s + from, i - from);
    from = i + 1;
    char escape[8];
    switch (c) {
      case '\\':
        add(L, o, "\\\\", 2);
        break;
      case '"':
        add(L, o, "\\\"", 2);
        break;
      case '\n':
        add(L, o, "\\n", 2);
        break;
      case '\r':
        add(L, o, "\\r", 2);
        break;
      case '\t':
        add(L, o, "\\t", 2);
        break;
      default:
        snprintf(escape, sizeof escape, "\\%03d", c);
        add(L, o, escape, 4);
    }
  }
  add(L, o, s + from, len - from);
  add(L, o, "\"", 1);
}

/* Exact: the shortest of 15 to 17 significant digits that reads back. */
static void add_number(lua_State *L, Out *o, lua_Number n) {
  char text[64];
  if (n != n) {
    add_text(L, o, "0/0");
  } else if (n == HUGE_VAL) {
    add_text(L, o, "1/0");
  } else if (n == -HUGE_VAL) {
    add_text(L, o, "-1/0");
  } else if (floor(n) == n && fabs(n) < 9007199254740992.0) {
    snprintf(text, sizeof text, "%ld", (long)n);
    add_text(L, o, text);
  } else {
    for (int digits = 15; digits <= 17; digits++) {
      snprintf(text, sizeof text, "%.*g", digits, n);
      if (digits == 17 || strtod(text, nullptr) == n) break;
    }
    add_text(L, o, text);
  }
}

static Key key_at(lua_State *L, int idx) {
  Key k = {lua_type(L, idx), 0, nullptr, 0};
  if (k.type == LUA_TNUMBER) k.n = lua_tonumber(L, idx);
  if (k.type == LUA_TBOOLEAN) k.n = lua_toboolean(L, idx);
  if (k.type == LUA_TSTRING) k.s = lua_tolstring(L, idx, &k.len);
  return k;
}

/* Whether the key is one of the sequence 1..count, written without keys. */
static bool in_sequence(const Key &k, int count) {
  return k.type == LUA_TNUMBER && k.n >= 1 && k.n <= count && floor(k.n) == k.n;
}

static int type_rank(int type) { return type == LUA_TNUMBER ? 1 : type == LUA_TSTRING ? 2 : 3; }

/* Numbers ascending, then strings in byte order, then false before true. */
static int key_compare(const void *pa, const void *pb) {
  const Key *a = (const Key *)pa, *b = (const Key *)pb;
  if (a->type != b->type) return type_rank(a->type) - type_rank(b->type);
  if (a->type == LUA_TSTRING) {
    int c = memcmp(a->s, b->s, a->len < b->len ? a->len : b->len);
    if (c != 0) return c;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
  }
  return a->n < b->n ? -1 : a->n > b->n ? 1 : 0;
}

/* Raises "archiveNameAndTableToString: " PLACE of `depth` then `what`,
 * without a position, as error(text, 0) does. `limit`: the place is cut
 * to that many bytes and "..." (0 for no cut). */
static void fail(Archive *a, int depth, size_t limit, const char *what, int backDepth) {
  lua_State *L = a->L;
  Out place;
  Out *o = &place;
  out_init(L, o, 256);
  add_text(L, o, "archiveNameAndTableToString: ");
  for (int pass = 0; pass < 2; pass++) {
    int d = pass == 0 ? depth : backDepth;
    if (d < 0) break;
    size_t start = o->len;
    add(L, o, a->path[0].s, a->path[0].len);
    for (int i = 1; i <= d; i++) {
      const Key &k = a->path[i];
      char text[64];
      if (k.type == LUA_TSTRING && is_identifier(k.s, k.len)) {
        add(L, o, ".", 1);
        add(L, o, k.s, k.len);
        continue;
      }
      add(L, o, "[", 1);
      if (k.type == LUA_TSTRING) {
        add_quoted(L, o, k.s, k.len);
      } else if (k.type == LUA_TNUMBER) {
        snprintf(text, sizeof text, LUA_NUMBER_FMT, k.n);
        add_text(L, o, text);
      } else {
        add_text(L, o, k.n != 0 ? "true" : "false");
      }
      add(L, o, "]", 1);
    }
    if (limit > 0 && o->len - start > limit) {
      o->len = start + limit;
      add_text(L, o, "...");
    }
    add_text(L, o, pass == 0 ? what : "");
  }
  lua_pushlstring(L, o->p, o->len);
  lua_error(L);
}

static void write_value(Archive *a, int idx, int depth);

static void add_indent(Archive *a, int depth) {
  for (int i = 0; i < depth; i++) add(a->L, a->out, "\t", 1);
}

static void write_table(Archive *a, int t, int depth) {
  lua_State *L = a->L;
  luaL_checkstack(L, 8, "archiveNameAndTableToString");
  const void *self = lua_topointer(L, t);
  for (int d = 0; d < depth; d++)
    if (a->tables[d] == self) fail(a, depth, 0, " is a cycle back to ", d);
  if (depth > kMaxDepth) fail(a, depth, 60, " is nested deeper than 100 tables", -1);
  a->tables[depth] = self;

  int count = 0;
  for (;;) {
    lua_rawgeti(L, t, count + 1);
    bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) break;
    count++;
  }
  size_t others = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    int type = lua_type(L, -1);
    if (type != LUA_TNUMBER && type != LUA_TSTRING && type != LUA_TBOOLEAN) {
      char what[64];
      snprintf(what, sizeof what, " has a key of type %s", lua_typename(L, type));
      fail(a, depth, 0, what, -1);
    }
    if (!in_sequence(key_at(L, -1), count)) others++;
  }
  Key few[8];
  Key *keys = others <= 8 ? few : (Key *)lua_newuserdata(L, others * sizeof(Key));
  size_t k = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    lua_pop(L, 1);
    Key key = key_at(L, -1);
    if (!in_sequence(key, count)) keys[k++] = key;
  }
  qsort(keys, others, sizeof(Key), key_compare);

  Out *o = a->out;
  if (count == 0 && others == 0) {
    add(L, o, "{}", 2);
  } else {
    add(L, o, "{\n", 2);
    for (int i = 1; i <= count; i++) {
      add_indent(a, depth + 1);
      a->path[depth + 1] = Key{LUA_TNUMBER, (lua_Number)i, nullptr, 0};
      lua_rawgeti(L, t, i);
      write_value(a, lua_gettop(L), depth + 1);
      lua_pop(L, 1);
      add(L, o, ",\n", 2);
    }
    for (size_t i = 0; i < others; i++) {
      const Key &key = keys[i];
      add_indent(a, depth + 1);
      if (key.type == LUA_TSTRING && is_identifier(key.s, key.len)) {
        add(L, o, key.s, key.len);
      } else {
        add(L, o, "[", 1);
        if (key.type == LUA_TSTRING)
          add_quoted(L, o, key.s, key.len);
        else if (key.type == LUA_TNUMBER)
          add_number(L, o, key.n);
        else
          add_text(L, o, key.n != 0 ? "true" : "false");
        add(L, o, "]", 1);
      }
      add(L, o, " = ", 3);
      a->path[depth + 1] = key;
      if (key.type == LUA_TSTRING)
        lua_pushlstring(L, key.s, key.len);
      else if (key.type == LUA_TNUMBER)
        lua_pushnumber(L, key.n);
      else
        lua_pushboolean(L, key.n != 0);
      lua_rawget(L, t);
      write_value(a, lua_gettop(L), depth + 1);
      lua_pop(L, 1);
      add(L, o, ",\n", 2);
    }
    add_indent(a, depth);
    add(L, o, "}", 1);
  }
  if (others > 8) lua_pop(L, 1);
}

static void write_value(Archive *a, int idx, int depth) {
  lua_State *L = a->L;
  size_t len;
  const char *s;
  switch (lua_type(L, idx)) {
    case LUA_TSTRING:
      s = lua_tolstring(L, idx, &len);
      add_quoted(L, a->out, s, len);
      return;
    case LUA_TNUMBER:
      add_number(L, a->out, lua_tonumber(L, idx));
      return;
    case LUA_TBOOLEAN:
      add_text(L, a->out, lua_toboolean(L, idx) ? "true" : "false");
      return;
    case LUA_TTABLE:
      write_table(a, idx, depth);
      return;
    default: {
      char what[64];
      snprintf(what, sizeof what, " is a %s, which cannot be archived",
               lua_typename(L, lua_type(L, idx)));
      fail(a, depth, 0, what, -1);
    }
  }
}

/* Raises "archiveNameAndTableToString: " what, and tostring(value) when
 * `value` is not 0, at the caller's place (as error(text, 2) in Lua). */
static int bad_argument(lua_State *L, const char *what, int value) {
  if (value == 0) return luaL_error(L, "archiveNameAndTableToString: %s", what);
  lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
  lua_pushvalue(L, value);
  lua_call(L, 1, 1);
  return luaL_error(L, "archiveNameAndTableToString: %s%s", what, lua_tostring(L, -1));
}

/* archiveNameAndTableToString(name, t) */
static int archive(lua_State *L) {
  lua_settop(L, 2);
  size_t len = 0;
  const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
  if (name == nullptr || !is_identifier(name, len))
    bad_argument(L, "name must be a Lua identifier, got ", 1);
  if (!lua_istable(L, 2)) {
    lua_pushfstring(L, "expected a table, got %s", luaL_typename(L, 2));
    bad_argument(L, lua_tostring(L, -1), 0);
  }
  Archive a;
  Out out;
  a.L = L;
  a.path[0] = key_at(L, 1);
  out_init(L, &out, 256);
  a.out = &out;
  add(L, a.out, name, len);
  add(L, a.out, " = ", 3);
  write_table(&a, 2, 0);
  add(L, a.out, "\n", 1);
  lua_pushlstring(L, out.p, out.len);
  return 1;
}

int ZoTableArchiving_openNative(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, archive);
  lua_setfield(L, -2, "archiveNameAndTableToString");
  return 1;
}
