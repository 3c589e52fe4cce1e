--[[ ZoSdkPluginLoader: the registry of SDK plug-ins.

A plug-in object (class "XePlugin") has `id` (a unique string), `name`,
`path` (its script or folder), `enabled` (true or false; set it to enable
or disable the plug-in) and type(), which returns "XePlugin".

  makePlugin{ id = ..., name = ..., path = ..., enabled = ... }
      makes and registers a plug-in; enabled defaults to true, name to the
      id. An id already registered raises an error.
  pluginForId(id)     the registered plug-in of that id, or nil
  removePlugin(id)    takes the plug-in out of the registry (pluginForId
                      then gives nil)
  scriptPlugin(scriptPath)
      the plug-in of a script that the host runs: id "script:" followed by
      the path, name the file name without ".lua", enabled. A second call
      for the same path gives the same object.
]]

local ZoClass = import "ZoClass"

local ZoSdkPluginLoader = {}

local plugins = {}

local XePlugin = ZoClass("XePlugin", {
  __fields = { "id", "name", "path", "enabled" },

  init = function(self, id, name, path, enabled)
    self.id = id
    self.name = name
    self.path = path
    self.enabled = enabled
  end,

  type = function()
    return "XePlugin"
  end,

  __tostring = function(self)
    return "XePlugin(" .. self.id .. ")"
  end,
})

function ZoSdkPluginLoader.makePlugin(params)
  if type(params) ~= "table" then
    error("makePlugin: expected a table with id, name, path and enabled", 2)
  end
  local id = params.id
  if type(id) ~= "string" or id == "" then
    error("makePlugin: a plug-in needs an id string", 2)
  end
  if plugins[id] then
    error("makePlugin: a plug-in with the id " .. id .. " is registered already", 2)
  end
  local enabled = params.enabled
  if enabled == nil then
    enabled = true
  end
  local plugin = XePlugin(id, params.name or id, params.path, enabled == true)
  plugins[id] = plugin
  return plugin
end

function ZoSdkPluginLoader.pluginForId(id)
  return plugins[id]
end

function ZoSdkPluginLoader.removePlugin(id)
  plugins[id] = nil
end

function ZoSdkPluginLoader.scriptPlugin(scriptPath)
  if type(scriptPath) ~= "string" or scriptPath == "" then
    error("scriptPlugin: expected the script's path", 2)
  end
  local id = "script:" .. scriptPath
  local plugin = plugins[id]
  if plugin then
    return plugin
  end
  local name = string.match(scriptPath, "([^/]*)$")
  name = string.gsub(name, "%.lua$", "")
  return ZoSdkPluginLoader.makePlugin({ id = id, name = name, path = scriptPath, enabled = true })
end

return ZoSdkPluginLoader
