/*
 * version_record.cpp: the library's version record, which repeats the
 * manifest's version and carries the toolkit identifier, for tools that
 * look at the library without running Lua.
 */
#include "zo_runtime.h"

/* NET_CLIENT_BUILD_NUMBER is the manifest's (lua/Info.lua), read by CMake. */

extern "C" {

typedef struct ZoToolkitVersionRecord {
  int major;
  int minor;
  int revision;
  int build;
  const char *fileDescription; /* the toolkit identifier */
  const char *internalName;    /* the same */
} ZoToolkitVersionRecord;

ZO_EXPORT const ZoToolkitVersionRecord *ZoToolkit_versionRecord(void) {
  static const ZoToolkitVersionRecord record = {
      6, 9, 0, NET_CLIENT_BUILD_NUMBER, "com.corvane.net_client", "com.corvane.net_client",
  };
  return &record;
}
}
