-- ZoToolkitLoader: chunks stored in the loaded toolkits.
--
--   toolkitRequire(toolkitIdentifier, chunkName)
--       runs the toolkit's stored chunk CHUNKNAME.LUA in the calling Lua
--       state, once per state, and returns what it returned (true for
--       nothing); an unknown toolkit or chunk is an error.
--   toolkits()
--       a list of { identifier, path, version = { major, minor, revision,
--       build }, exports = { name = source } }, read from the manifests.

local native = require "C:ZoToolkitLoader_openNative"

local ZoToolkitLoader = {
  toolkitRequire = native.toolkitRequire,
  toolkits = native.toolkits,
}

export("ZoToolkitLoader", ZoToolkitLoader)
return ZoToolkitLoader
