/*
 * zohost: runs a Lua script on the host, with the toolkits loaded.
 *
 *   zohost SCRIPT.lua [ARGS...]   the script, with its arguments in `arg`
 *                                 (arg[0] the script, as lua5.1 does)
 *   zohost -e 'CODE' [ARGS...]    the code given
 *   zohost --toolkits             each loaded toolkit's identifier,
 *                                 version and exports
 */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zo_host.h"

static void usage(void) {
  fprintf(stderr, "usage: zohost SCRIPT.lua [ARGS...]\n"
                  "       zohost -e CODE [ARGS...]\n"
                  "       zohost --toolkits\n");
}

int main(int argc, char **argv) {
  /* The servers a script starts hold a descriptor per connection: the soft
   * limit goes up to the hard one, as a server's start-up does. */
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc < 2 || (strcmp(argv[1], "-e") == 0 && argc < 3)) {
    usage();
    return 1;
  }
  if (strcmp(argv[1], "--toolkits") == 0) {
    ZoHost_printToolkits(stdout);
    return 0;
  }
  char error[512];
  lua_State *L = ZoHost_newLuaState(1, error, sizeof error);
  if (L == nullptr) {
    fprintf(stderr, "zohost: %s\n", error);
    return 1;
  }
  int inlineCode = strcmp(argv[1], "-e") == 0;
  int script = inlineCode ? 2 : 1;
  const char *scriptPath = inlineCode ? "(command line)" : argv[1];

  lua_createtable(L, argc - script - 1, script + 1);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - script);
  }
  lua_setglobal(L, "arg");

  int status = inlineCode ? luaL_loadbuffer(L, argv[2], strlen(argv[2]), "=(command line)")
                          : luaL_loadfile(L, argv[1]);
  if (status != 0) {
    fprintf(stderr, "zohost: %s\n", lua_tostring(L, -1));
    return 1;
  }
  for (int i = script + 1; i < argc; i++) lua_pushstring(L, argv[i]);

  ZoHost_installSignalHandlers();
  int endAtOnce = 0;
  int code = ZoHost_runScript(L, scriptPath, argc - script - 1, &endAtOnce);
  if (endAtOnce) {
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  ZoHost_finish(L);
  return code;
}
