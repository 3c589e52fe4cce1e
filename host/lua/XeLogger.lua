--[[-- Named loggers.

`XeLogger(name)` gives the logger of that name (the same object for the
same name). Levels, lowest first: trace, debug, info, warn, error; each has
a plain form, whose values are joined by blanks, and an "f" form
(`string.format`; values that are neither strings nor numbers are passed
through `tostring` first, so "%s" takes any value). Both the method form
`log:info(...)` and the field form `log.info(...)` work.

A line goes to standard error when its level is at or above the threshold:

    2025-03-14 09:26:53.589 WARN  HttpClient: Cannot create listener nil

(local time with milliseconds, the level padded to five letters, the
logger's name). The threshold is read from the environment variable
`ZOHOST_LOG_LEVEL` when a Lua state first loads this module: one of the
level names, or "off"; anything else, or nothing, means warn. A message
whose format fails is still written, with the failure noted after it.
@module XeLogger
@usage
local XeLogger = import "XeLogger"
local log = XeLogger("HttpClient")
log:warn("Cannot create listener", err)
log:infof("Inserted Content-Length header (%d)", n)
]]

local LEVELS = { "trace", "debug", "info", "warn", "error" }
local RANK = { off = #LEVELS + 1 }
for i, name in ipairs(LEVELS) do
  RANK[name] = i
end
local DEFAULT_LEVEL = "warn"

local XeLogger = {}
local threshold
local output
local loggers = {}

local function levelRank(name)
  return type(name) == "string" and RANK[string.lower(name)] or nil
end

--- Changes the threshold of this Lua state.
-- @tparam string name a level name ("trace" to "error", any case) or "off"
-- @raise "XeLogger.setLevel: unknown level" for another text
function XeLogger.setLevel(name)
  local rank = levelRank(name)
  if not rank then
    error("XeLogger.setLevel: unknown level " .. tostring(name), 2)
  end
  threshold = rank
end

--- Sends this Lua state's lines to a function instead of standard error.
-- @tparam[opt] function fn called with each line, without its line end; nil
--   restores standard error
function XeLogger.setOutput(fn)
  if fn ~= nil and type(fn) ~= "function" then
    error("XeLogger.setOutput: expected a function or nil", 2)
  end
  output = fn
end

threshold = levelRank(os.getenv("ZOHOST_LOG_LEVEL")) or RANK[DEFAULT_LEVEL]

local function timestamp()
  local now = _ZoSys.time()
  local t = _ZoSys.localTime(now)
  local millis = math.floor((now - math.floor(now)) * 1000)
  return string.format("%04d-%02d-%02d %02d:%02d:%02d.%03d",
    t.year, t.month, t.day, t.hour, t.min, t.sec, millis)
end

local function joined(...)
  local parts = {}
  for i = 1, select("#", ...) do
    parts[i] = tostring((select(i, ...)))
  end
  return table.concat(parts, " ")
end

local function formatted(fmt, ...)
  local args = { n = select("#", ...), ... }
  for i = 1, args.n do
    local kind = type(args[i])
    if kind ~= "string" and kind ~= "number" then
      args[i] = tostring(args[i])
    end
  end
  local ok, text = pcall(string.format, tostring(fmt), unpack(args, 1, args.n))
  if ok then
    return text
  end
  return tostring(fmt) .. " [format failed: " .. tostring(text) .. "; values: " .. joined(...) .. "]"
end

local function write(rank, name, message)
  local line = string.format("%s %-5s %s: %s", timestamp(), string.upper(LEVELS[rank]), name, message)
  if output then
    output(line)
  else
    io.stderr:write(line, "\n")
  end
end

--- A logger, from `XeLogger(name)`. Its field `name` is its name.
-- @type logger
local Logger = {}

--- Writes the values joined by blanks at level info. `trace`, `debug`,
-- `warn` and `error` do the same at their levels.
-- @function logger:info
-- @param ... the values, each passed through `tostring`

--- Writes `string.format(fmt, ...)` at level info. `tracef`, `debugf`,
-- `warnf` and `errorf` do the same at their levels.
-- @function logger:infof
-- @tparam string fmt the format
-- @param ... its values

function Logger:__tostring()
  return "XeLogger(" .. self.name .. ")"
end

-- The methods are closures of each logger, so that log:info(...) and
-- log.info(...) both find the logger: a first value that is the logger
-- itself is the method form's self. `render` makes the message text.
local function levelMethod(logger, name, rank, render)
  return function(first, ...)
    if rank < threshold then
      return
    end
    if first == logger then
      write(rank, name, render(...))
    else
      write(rank, name, render(first, ...))
    end
  end
end

local function newLogger(name)
  local logger = setmetatable({ name = name }, Logger)
  for rank, level in ipairs(LEVELS) do
    logger[level] = levelMethod(logger, name, rank, joined)
    logger[level .. "f"] = levelMethod(logger, name, rank, formatted)
  end
  return logger
end

setmetatable(XeLogger, {
  __call = function(_, name)
    if type(name) ~= "string" or name == "" then
      error("XeLogger: a logger needs a name", 2)
    end
    local logger = loggers[name]
    if not logger then
      logger = newLogger(name)
      loggers[name] = logger
    end
    return logger
  end,
})

return XeLogger
