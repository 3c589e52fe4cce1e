/*
 * toolkit_loader.cpp: finds and loads the toolkit libraries, reads their
 * manifests, and finds their stored chunks and exported functions.
 *
 * The toolkit is libnet_client.so, looked for in the directories of
 * ZOHOST_TOOLKIT_PATH (colon-separated), then in ../lib beside the program,
 * then beside the program itself; the first one found is loaded. A
 * toolkit's own functions are told from those of the libraries it links
 * (libc's `socket`, say) by the object that defines them.
 */
#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "host_internal.h"

static const char *kToolkitFile = "libnet_client.so";
// Registry key of the table that holds the results of chunks already run. The registry belongs to
// one Lua state, so each state keeps its own results.
static const char *kModulesKey = "ZoHost.toolkitModules";

// Set once by load_all and read through toolkit_all. The list does not change afterwards, so
// pointers to its elements stay good.
static std::vector<ZoToolkit> *g_toolkits;

static std::string program_dir(void) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return buf;
}

static std::vector<std::string> search_dirs(void) {
  std::vector<std::string> dirs;
  const char *env = getenv("ZOHOST_TOOLKIT_PATH");
  if (env != nullptr) {
    std::string all = env;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) dirs.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  std::string exe = program_dir();
  if (!exe.empty()) {
    dirs.push_back(exe + "/../lib");
    dirs.push_back(exe);
  }
  return dirs;
}

static void *object_base(void *sym) {
  Dl_info info;
  if (sym == nullptr || dladdr(sym, &info) == 0) return nullptr;
  return info.dli_fbase;
}

/* Runs the manifest chunk in a bare state and copies what it says. */
static bool read_manifest(ZoToolkit *tk, std::string *why) {
  size_t len;
  const unsigned char *chunk = tk->findChunk("INFO.LUA", &len);
  if (chunk == nullptr) {
    *why = "no manifest chunk INFO.LUA";
    return false;
  }
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    *why = "out of memory";
    return false;
  }
  luaL_openlibs(L);
  bool ok = false;
  if (luaL_loadbuffer(L, (const char *)chunk, len, "=INFO.LUA") != 0 ||
      lua_pcall(L, 0, 1, 0) != 0) {
    *why = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "the manifest raised an error";
  } else if (!lua_istable(L, -1)) {
    *why = "the manifest does not return a table";
  } else {
    int m = lua_gettop(L);
    lua_getfield(L, m, "ZoToolkitIdentifier");
    lua_getfield(L, m, "ZoExports");
    lua_getfield(L, m, "VERSION");
    if (lua_type(L, m + 1) != LUA_TSTRING || lua_objlen(L, m + 1) == 0) {
      *why = "the manifest has no ZoToolkitIdentifier";
    } else if (!lua_istable(L, m + 2)) {
      *why = "the manifest has no ZoExports table";
    } else if (!lua_istable(L, m + 3)) {
      *why = "the manifest has no VERSION table";
    } else {
      tk->identifier = lua_tostring(L, m + 1);
      ok = true;
      static const char *const parts[] = {"major", "minor", "revision", "build"};
      for (int i = 0; i < 4; i++) {
        lua_getfield(L, m + 3, parts[i]);
        if (lua_type(L, -1) != LUA_TNUMBER) {
          *why = std::string("VERSION.") + parts[i] + " is not a number";
          ok = false;
        }
        tk->version[i] = (int)lua_tointeger(L, -1);
        lua_pop(L, 1);
      }
      lua_pushnil(L);
      while (ok && lua_next(L, m + 2) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING) {
          *why = "ZoExports maps names to source strings";
          ok = false;
        } else {
          tk->exports.push_back({lua_tostring(L, -2), lua_tostring(L, -1)});
        }
        lua_pop(L, 1);
      }
      std::sort(tk->exports.begin(), tk->exports.end(),
                [](const ZoToolkitExport &a, const ZoToolkitExport &b) { return a.name < b.name; });
    }
  }
  lua_close(L);
  return ok;
}

static void load_toolkit(const std::string &path, std::vector<ZoToolkit> *out) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "zohost: cannot load toolkit %s: %s\n", path.c_str(), dlerror());
    return;
  }
  ZoToolkit tk;
  tk.path = path;
  tk.handle = handle;
  tk.findChunk = (ZoFindChunkFunction)dlsym(handle, "ZoToolkit_findChunk");
  tk.base = object_base((void *)tk.findChunk);
  std::string why;
  if (tk.findChunk == nullptr || tk.base == nullptr) {
    fprintf(stderr, "zohost: %s is not a toolkit: it has no chunk store\n", path.c_str());
    return; /* left loaded: unloading a library that ran constructors is not safe */
  }
  if (!read_manifest(&tk, &why)) {
    fprintf(stderr, "zohost: toolkit %s: %s\n", path.c_str(), why.c_str());
    return;
  }
  out->push_back(tk);
}

static void load_all(void) {
  std::vector<ZoToolkit> *toolkits = new std::vector<ZoToolkit>();
  for (const std::string &dir : search_dirs()) {
    std::string path = dir + "/" + kToolkitFile;
    char real[PATH_MAX];
    if (access(path.c_str(), R_OK) != 0 || realpath(path.c_str(), real) == nullptr) continue;
    load_toolkit(real, toolkits);
    break;
  }
  g_toolkits = toolkits;
}

// The first caller loads the toolkits while others that arrive meanwhile wait; after that the list
// is only read, so it needs no lock.
const std::vector<ZoToolkit> &toolkit_all(void) {
  static std::once_flag once;
  std::call_once(once, load_all);
  return *g_toolkits;
}

const ZoToolkit *toolkit_withIdentifier(const char *identifier) {
  for (const ZoToolkit &tk : toolkit_all()) {
    if (tk.identifier == identifier) return &tk;
  }
  return nullptr;
}

lua_CFunction toolkit_findFunction(const char *name) {
  for (const ZoToolkit &tk : toolkit_all()) {
    void *sym = dlsym(tk.handle, name);
    if (sym != nullptr && object_base(sym) == tk.base) return (lua_CFunction)sym;
  }
  return nullptr;
}

int toolkit_loadChunk(lua_State *L, const ZoToolkit *tk, const char *upperName,
                      const char *displayName) {
  size_t len = 0;
  const unsigned char *data =
      tk != nullptr ? tk->findChunk(upperName, &len) : ZoHost_findChunk(upperName, &len);
  if (data == nullptr) {
    lua_pushfstring(L, "no stored chunk %s", upperName);
    return -1;
  }
  return luaL_loadbuffer(L, (const char *)data, len, displayName);
}

std::string toolkit_describe(void) {
  std::string out;
  char line[512];
  for (const ZoToolkit &tk : toolkit_all()) {
    snprintf(line, sizeof line, "%s %d.%d.%d (build %d)\n  file: %s\n  exports:\n",
             tk.identifier.c_str(), tk.version[0], tk.version[1], tk.version[2], tk.version[3],
             tk.path.c_str());
    out += line;
    for (const ZoToolkitExport &e : tk.exports) {
      out += "    " + e.name + " = " + e.source + "\n";
    }
  }
  return out;
}

/* ---- ZoToolkitLoader's native half ------------------------------------ */

/* The stored-chunk name of a chunk name: "SDKSocketWorker" and
 * "SDKSocketWorker.lua" are both "SDKSOCKETWORKER.LUA". */
static void push_upper_chunk_name(lua_State *L, const char *name, size_t len) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  // toupper is defined only for EOF and unsigned char values, so a byte above 127 must not reach
  // it as a negative char.
  for (size_t i = 0; i < len; i++) luaL_addchar(&b, (char)toupper((unsigned char)name[i]));
  // The length test comes first, since name + len - 4 would point before the start of a shorter
  // name.
  if (len < 4 || strcasecmp(name + len - 4, ".lua") != 0) luaL_addstring(&b, ".LUA");
  luaL_pushresult(&b);
}

/* toolkitRequire(identifier, chunkName): runs the toolkit's stored chunk
 * once per Lua state and returns what it returned (true for nothing). */
static int toolkit_require(lua_State *L) {
  const char *identifier = luaL_checkstring(L, 1);
  size_t len;
  const char *chunkName = luaL_checklstring(L, 2, &len);
  lua_settop(L, 2);
  const ZoToolkit *tk = toolkit_withIdentifier(identifier);
  if (tk == nullptr)
    return luaL_error(L, "toolkitRequire: no loaded toolkit is named '%s'", identifier);
  push_upper_chunk_name(L, chunkName, len); /* 3 */
  lua_getfield(L, LUA_REGISTRYINDEX, kModulesKey);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kModulesKey);
  }
  int cache = lua_gettop(L); /* 4 */
  lua_pushfstring(L, "%s/%s", identifier, lua_tostring(L, 3));
  int key = lua_gettop(L); /* 5 */
  lua_pushvalue(L, key);
  lua_rawget(L, cache);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_pushfstring(L, "@%s", chunkName);
  int status = toolkit_loadChunk(L, tk, lua_tostring(L, 3), lua_tostring(L, -1));
  if (status == -1) {
    return luaL_error(L, "toolkitRequire: toolkit '%s' has no chunk '%s'", identifier, chunkName);
  }
  if (status != 0) return lua_error(L);
  lua_pushvalue(L, 2);
  lua_call(L, 1, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, key);
  lua_pushvalue(L, -2);
  lua_rawset(L, cache);
  return 1;
}

/* toolkits(): a list of {identifier, version = {major, minor, revision,
 * build}, path, exports = {name = source}}. */
static int toolkit_list(lua_State *L) {
  // The tables are built afresh on every call, so a script that changes them does not alter the
  // loader's own list.
  lua_newtable(L);
  int i = 1;
  for (const ZoToolkit &tk : toolkit_all()) {
    lua_newtable(L);
    lua_pushstring(L, tk.identifier.c_str());
    lua_setfield(L, -2, "identifier");
    lua_pushstring(L, tk.path.c_str());
    lua_setfield(L, -2, "path");
    lua_newtable(L);
    static const char *const parts[] = {"major", "minor", "revision", "build"};
    for (int p = 0; p < 4; p++) {
      lua_pushinteger(L, tk.version[p]);
      lua_setfield(L, -2, parts[p]);
    }
    lua_setfield(L, -2, "version");
    lua_newtable(L);
    for (const ZoToolkitExport &e : tk.exports) {
      lua_pushstring(L, e.source.c_str());
      lua_setfield(L, -2, e.name.c_str());
    }
    lua_setfield(L, -2, "exports");
    lua_rawseti(L, -2, i++);
  }
  return 1;
}

static const luaL_Reg loader_functions[] = {
    {"toolkitRequire", toolkit_require},
    {"toolkits", toolkit_list},
    {nullptr, nullptr},
};

int ZoToolkitLoader_openNative(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, nullptr, loader_functions);
  return 1;
}
