-- The toolkit's manifest: its identifier, the names Lua code may import
-- from it with the source of each (a stored chunk, or "C:" and an exported
-- native function), and its version.

local exports = {}
exports.ZoHttpClient = "ZoHttpClient.lua"
exports.ZoHttpServer = "ZoHttpServer.lua"
exports.ZoHttpService = "ZoHttpService.lua"
exports.ZoHttpServerReader = "ZoHttpServerReader.lua"
exports.ZoNetServiceBrowser = "ZoNetServiceBrowser.lua"
exports.ZoNetServicePublisher = "C:ZoNetServicePublisher_load"
exports.RestAPI = "RestAPI.lua"
exports.XeHttp = "XeHttp.lua"
exports.XeSocket = "XeSocket.lua"
exports.private_ZoHttpClient = "C:private_ZoHttpClient_register"

return {
  ZoToolkitIdentifier = "com.corvane.net_client",
  ZoExports = exports,
  VERSION = { major = 6, minor = 9, revision = 0, build = 1 },
}
