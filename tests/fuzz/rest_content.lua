--[[ rest_content.lua: the driver of the REST content fuzz target.

Loads RestAPI from its source file (given as the chunk's argument) with a
logger that writes nothing, reaches the literal reader behind asyncCall,
and returns the check for one input: the reader either accepts the text or
refuses it with its own message; what it accepts, Lua itself reads as the
same value; and argument building never raises. ]]

local source = ...

local function noop() end
local logger = setmetatable({}, { __index = function() return noop end })
local module
local env = setmetatable({
  import = function(name)
    if name == "XeLogger" then
      return function() return logger end
    end
    return {}
  end,
  export = function()
    return function(t) module = t end
  end,
}, { __index = _G })

local chunk = assert(loadfile(source))
setfenv(chunk, env)
chunk()

local function upvalue(fn, wanted)
  for i = 1, 255 do
    local name, value = debug.getupvalue(fn, i)
    if name == nil then break end
    if name == wanted then return value end
  end
  error("no upvalue " .. wanted)
end

local buildArguments = upvalue(module.asyncCall, "buildArguments")
local readLiteralChunk = upvalue(buildArguments, "readLiteralChunk")

local function same(a, b, depth)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then return a == b or (a ~= a and b ~= b) end
  if type(a) ~= "table" then return a == b end
  assert(depth < 250, "too deep to compare")
  for k, v in pairs(a) do
    if not same(v, rawget(b, k), depth + 1) then return false end
  end
  for k in pairs(b) do
    if rawget(a, k) == nil then return false end
  end
  return true
end

return function(text, query)
  local ok, value = pcall(readLiteralChunk, text)
  if not ok then
    if type(value) ~= "string" or not (string.find(value, " at byte %d+$") or string.find(value, "stack overflow")) then
      error("the reader raised: " .. tostring(value), 0)
    end
  else
    local lua = loadstring(text)
    if lua then
      setfenv(lua, {})
      local ran, expected = pcall(lua)
      if ran and not same(value, expected, 0) then
        error("the reader and Lua read different values", 0)
      end
    end
  end
  local arguments = buildArguments({ content = text, query_string = query })
  assert(type(arguments) == "table")
end
