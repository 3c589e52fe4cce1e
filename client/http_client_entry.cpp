/*
 * http_client_entry.cpp: the namespace private_ZoHttpClient, its exported
 * register function, and the client's start-up state: the stored proxy
 * credentials and the client lock that guards them. Requests run on the
 * host's worker threads; the credentials are the one thing they share.
 */
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "http_client.h"
#include "locks.h"

/* ---- start-up state ------------------------------------------------------- */

/* Lives as long as the process: requests may still copy the credentials
 * while the library's other statics are being destroyed. */
static Mutex *const g_clientLock = new Mutex();

/* An empty user name means no proxy credentials. */
static std::string g_proxyUser GUARDED_BY(g_clientLock);
static std::string g_proxyPassword GUARDED_BY(g_clientLock);

static char *copy_text(const std::string &s) {
  char *p = (char *)malloc(s.size() + 1);
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int client_copy_proxy_credentials(char **user, char **password) {
  *user = *password = nullptr;
  MutexLock lock(g_clientLock);
  if (g_proxyUser.empty()) return 0;
  *user = copy_text(g_proxyUser);
  *password = copy_text(g_proxyPassword);
  if (*user && *password) return 1;
  free(*user);
  free(*password);
  *user = *password = nullptr;
  return 0;
}

/* setProxyCredentials(user, password): replaces the stored credentials for
 * every later request; an empty user name turns them off. */
static int client_set_proxy_credentials_L(lua_State *L) {
  size_t userLen, passwordLen;
  const char *user = ZoLua_checkNativeString(L, 1, &userLen);
  const char *password = ZoLua_checkNativeString(L, 2, &passwordLen);
  bool stored = false;
  try {
    std::string newUser(user, userLen), newPassword(password, passwordLen);
    MutexLock lock(g_clientLock);
    g_proxyUser.swap(newUser);
    g_proxyPassword.swap(newPassword);
    stored = true;
  } catch (const std::bad_alloc &) {
  }
  if (!stored) ZoLua_throwProgramError(L, "setProxyCredentials: out of memory");
  return 0;
}

/* ---- the namespace ---------------------------------------------------------- */

static const luaL_Reg kClientFunctions[] = {{"post", client_post_L},
                                            {"setProxyCredentials", client_set_proxy_credentials_L},
                                            {nullptr, nullptr}};

extern "C" ZO_EXPORT int private_ZoHttpClient_register(lua_State *L) {
  int top = lua_gettop(L);
  ZoNamespace_exportFunctions(L, "private_ZoHttpClient", kClientFunctions);
  lua_settop(L, top);
  return 0;
}
