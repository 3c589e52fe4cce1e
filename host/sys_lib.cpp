/*
 * sys_lib.cpp: the global table `_ZoSys`, the few operating-system calls that
 * the host's Lua modules (ZoFileUtils, ZoSystemInfo, ZoStringUtils, ZoDate,
 * XeLogger, ZoWorkspace) cannot make in plain Lua. Each function checks its
 * arguments first and reports system failures as nil plus a message.
 */
#include "sys_lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <locale.h>
#include <math.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "locks.h"

extern char **environ;

static int sys_getifaddrs(lua_State *L);
static int sys_localTime(lua_State *L);
static int sys_spawn(lua_State *L);
static int sys_stat(lua_State *L);
static int sys_strcoll(lua_State *L);
static int sys_time(lua_State *L);
static int sys_uname(lua_State *L);

static const luaL_Reg sys_functions[] = {
    {"getifaddrs", sys_getifaddrs}, {"localTime", sys_localTime},
    {"spawn", sys_spawn},           {"stat", sys_stat},
    {"strcoll", sys_strcoll},       {"time", sys_time},
    {"uname", sys_uname},           {nullptr, nullptr}};

/* Longest argument list that spawn accepts. */
enum { SPAWN_MAX_ARGS = 256 };

/* Children that spawn started and nobody has waited for yet; each spawn
 * collects those that have ended, so they do not stay zombies for long. */
enum { MAX_CHILDREN = 64 };
static Mutex g_children_lock;
static pid_t g_children[MAX_CHILDREN] GUARDED_BY(g_children_lock);
static int g_child_count GUARDED_BY(g_children_lock);

/* Pushes nil and the text of errno value `err` (with a prefix); returns 2. */
static int push_failure(lua_State *L, const char *what, int err) {
  char buf[128];
  const char *text = strerror_r(err, buf, sizeof buf);
  lua_pushnil(L);
  lua_pushfstring(L, "%s: %s", what, text);
  return 2;
}

/* A string argument that must not hold zero bytes (it goes to a C call). */
static const char *check_c_string(lua_State *L, int idx) {
  size_t len;
  const char *s = luaL_checklstring(L, idx, &len);
  if (strlen(s) != len) luaL_argerror(L, idx, "string contains a zero byte");
  return s;
}

static void set_string(lua_State *L, const char *key, const char *value) {
  lua_pushstring(L, value);
  lua_setfield(L, -2, key);
}

static void set_number(lua_State *L, const char *key, lua_Number value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

static void set_boolean(lua_State *L, const char *key, int value) {
  lua_pushboolean(L, value);
  lua_setfield(L, -2, key);
}

/* stat(path) -> { size, isDirectory, isFile, mtime } | nil, message
 * mtime is in seconds since 1970 with the fraction. Symbolic links are
 * followed. */
static int sys_stat(lua_State *L) {
  const char *path = check_c_string(L, 1);
  struct stat st;
  if (stat(path, &st) != 0) return push_failure(L, path, errno);
  lua_createtable(L, 0, 4);
  set_number(L, "size", (lua_Number)st.st_size);
  set_boolean(L, "isDirectory", S_ISDIR(st.st_mode));
  set_boolean(L, "isFile", S_ISREG(st.st_mode));
  set_number(L, "mtime", (lua_Number)st.st_mtim.tv_sec + (lua_Number)st.st_mtim.tv_nsec / 1e9);
  return 1;
}

/* uname() -> { sysname, nodename, release, version, machine } */
static int sys_uname(lua_State *L) {
  struct utsname u;
  if (uname(&u) != 0) return push_failure(L, "uname", errno);
  lua_createtable(L, 0, 5);
  set_string(L, "sysname", u.sysname);
  set_string(L, "nodename", u.nodename);
  set_string(L, "release", u.release);
  set_string(L, "version", u.version);
  set_string(L, "machine", u.machine);
  return 1;
}

/* getifaddrs() -> list of { name, family = "inet"|"inet6", address, up,
 * loopback } for every IPv4 and IPv6 address of every interface, in the
 * system's order | nil, message */
static int sys_getifaddrs(lua_State *L) {
  struct ifaddrs *list;
  if (getifaddrs(&list) != 0) return push_failure(L, "getifaddrs", errno);
  lua_newtable(L);
  int n = 0;
  for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    char host[NI_MAXHOST];
    if (getnameinfo(ifa->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    lua_createtable(L, 0, 5);
    set_string(L, "name", ifa->ifa_name);
    set_string(L, "family", family == AF_INET ? "inet" : "inet6");
    set_string(L, "address", host);
    set_boolean(L, "up", (ifa->ifa_flags & IFF_UP) != 0);
    set_boolean(L, "loopback", (ifa->ifa_flags & IFF_LOOPBACK) != 0);
    lua_rawseti(L, -2, ++n);
  }
  freeifaddrs(list);
  return 1;
}

/* The user's collation order (LC_ALL, LC_COLLATE or LANG), made once and
 * shared by all threads; the process-wide locale is left alone. */
static locale_t user_collation(void) {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_COLLATE_MASK, "", (locale_t)0);
    return l ? l : newlocale(LC_COLLATE_MASK, "C", (locale_t)0);
  }();
  return loc;
}

/* strcoll(a, b) -> -1, 0 or 1. Strings that collate equal are ordered by
 * their bytes, so the order is total (a sort gives one result). */
static int sys_strcoll(lua_State *L) {
  size_t la, lb;
  const char *a = luaL_checklstring(L, 1, &la);
  const char *b = luaL_checklstring(L, 2, &lb);
  int r = strcoll_l(a, b, user_collation());
  if (r == 0) {
    r = memcmp(a, b, la < lb ? la : lb);
    if (r == 0) r = la < lb ? -1 : (la > lb ? 1 : 0);
  }
  lua_pushinteger(L, r < 0 ? -1 : (r > 0 ? 1 : 0));
  return 1;
}

/* time() -> seconds since 1970 with the fraction. */
static int sys_time(lua_State *L) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec / 1e9);
  return 1;
}

/* localTime([seconds since 1970]) -> { year, month, day, hour, min, sec,
 * gmtoff } in the user's time zone; thread-safe unlike os.date. */
static int sys_localTime(lua_State *L) {
  time_t t;
  if (lua_isnoneornil(L, 1)) {
    t = time(nullptr);
  } else {
    lua_Number n = luaL_checknumber(L, 1);
    if (!(n > -1e15 && n < 1e15)) luaL_argerror(L, 1, "time out of range");
    t = (time_t)floor(n);
  }
  struct tm tm;
  if (!localtime_r(&t, &tm)) return push_failure(L, "localtime", errno);
  lua_createtable(L, 0, 7);
  set_number(L, "year", tm.tm_year + 1900);
  set_number(L, "month", tm.tm_mon + 1);
  set_number(L, "day", tm.tm_mday);
  set_number(L, "hour", tm.tm_hour);
  set_number(L, "min", tm.tm_min);
  set_number(L, "sec", tm.tm_sec);
  set_number(L, "gmtoff", (lua_Number)tm.tm_gmtoff);
  return 1;
}

/* Collects the children that have ended and, when there is room, adds
 * `pid` (0: none) to those still to collect. */
static void track_children(pid_t pid) {
  MutexLock guard(&g_children_lock);
  int kept = 0;
  for (int i = 0; i < g_child_count; i++) {
    int status;
    if (waitpid(g_children[i], &status, WNOHANG) == 0) g_children[kept++] = g_children[i];
  }
  g_child_count = kept;
  if (pid > 0 && g_child_count < MAX_CHILDREN) g_children[g_child_count++] = pid;
}

/* spawn({ program, args... }) -> pid | nil, message
 * Starts the program found on PATH with exactly these arguments, no shell
 * between: standard input from /dev/null, output and errors inherited, in a
 * session of its own with the default signal handling and an empty signal
 * mask (so it neither inherits the host's blocked signals nor dies with the
 * host's terminal). A child that has ended is collected by a later spawn. */
static int sys_spawn(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  int n = (int)lua_objlen(L, 1);
  if (n < 1 || n > SPAWN_MAX_ARGS) luaL_argerror(L, 1, "expected a list of 1 to 256 strings");
  char **argv = (char **)lua_newuserdata(L, (n + 1) * sizeof(char *));
  for (int i = 1; i <= n; i++) {
    lua_rawgeti(L, 1, i);
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    if (lua_type(L, -1) != LUA_TSTRING || strlen(s) != len)
      luaL_error(L, "spawn: argument %d must be a string without zero bytes", i);
    argv[i - 1] = (char *)s; /* stays valid: the table at index 1 holds it */
    lua_pop(L, 1);
  }
  argv[n] = nullptr;

  /* From here on nothing raises until the result is pushed. */
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  const int reset[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD};
  for (int sig : reset) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    track_children(0);
    lua_pushfstring(L, "cannot start %s", argv[0]);
    return push_failure(L, lua_tostring(L, -1), err);
  }
  track_children(pid);
  lua_pushinteger(L, (lua_Integer)pid);
  return 1;
}

extern "C" int ZoHost_openSysLib(lua_State *L) {
  lua_newtable(L);
  luaL_register(L, nullptr, sys_functions);
  lua_pushinteger(L, (lua_Integer)sizeof(void *));
  lua_setfield(L, -2, "pointerSize");
  lua_setfield(L, LUA_GLOBALSINDEX, "_ZoSys");
  return 0;
}
