--[[ prelude.lua: globals that every Lua state of the host has, run after the
standard libraries and the host's native globals.

  hasmethod(obj, name)  true when obj[name] can be called; never raises
  halt(message)         logs message at error level with a traceback and
                        returns: a broken assumption is reported, the
                        application goes on
  ZoDebugPrint(...)     a debug-level line (logger "Debug") made of the values
                        as print would show them
  pack(...)             { n = select("#", ...), ... }: keeps trailing nils
  WIN_ENV, MAC_ENV      false on this platform
  LINUX_ENV             true on this platform
]]

WIN_ENV = false
MAC_ENV = false
LINUX_ENV = true

local function isCallable(value)
  if type(value) == "function" then
    return true
  end
  local mt = getmetatable(value)
  return type(mt) == "table" and rawget(mt, "__call") ~= nil
end

function hasmethod(obj, name)
  local kind = type(obj)
  if kind ~= "table" and kind ~= "userdata" and kind ~= "string" then
    return false
  end
  local ok, member = pcall(function() return obj[name] end)
  return ok and isCallable(member)
end

function pack(...)
  return { n = select("#", ...), ... }
end

-- The logger is looked up at the first call: the prelude runs before any
-- module could be imported.
local loggers = {}
local function logger(name)
  local log = loggers[name]
  if not log then
    log = import("XeLogger")(name)
    loggers[name] = log
  end
  return log
end

function halt(message)
  logger("halt"):error(debug.traceback(tostring(message), 2))
end

function ZoDebugPrint(...)
  logger("Debug"):debug(...)
end
