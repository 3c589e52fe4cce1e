--[[ ZoFunctionContext: function contexts, which own clean-up work.

callWithContext(name, fn, ...)
  Makes a context, calls fn(context, ...) and returns fn's results. When fn
  returns or raises an error, the context ends: its clean-up handlers run,
  the most recently added first, each called as handler(success, message)
  (success false and the error value when fn raised). Then fn's error, if
  any, is raised again unchanged. A handler that raises is logged (logger
  "ZoFunctionContext") and the other handlers still run; handlers may wait
  as fn may.
  fn may wait where its caller could: inside an event-loop task it runs as
  a task of its own (ZoEventLoop.pcall) that the caller waits for; inside
  another coroutine it runs in a coroutine whose yields are passed on to
  the caller's resumer and whose resumptions are passed back. Called where
  no wait is possible (outside coroutines, or under a pcall), fn runs as a
  plain protected call.
currentContext()
  The innermost context whose fn is running at the point of the call, or
  nil; it is found from fn's own coroutine and from coroutines that
  callWithContext started inside it.
protectedCall(fn, ...)
  Like pcall (true and the results, or false and the error), but fn may
  wait where the caller could, as in callWithContext.
makeContext(name)
  A context whose end the caller decides, by calling
  context:runCleanupHandlers(success, message) once.

A context has `name`, addCleanupHandler(fn) and runCleanupHandlers; adding a
handler to a context that has ended raises an error.
]]

local ZoClass = import "ZoClass"
local XeLogger = import "XeLogger"

local log = XeLogger("ZoFunctionContext")

local ZoFunctionContext = {}

local MAIN = {}  -- stands for the main coroutine, which has no object in Lua 5.1
local contextOf = setmetatable({}, { __mode = "k" })  -- coroutine -> context running there
local parentOf = setmetatable({}, { __mode = "k" })   -- coroutine -> coroutine that drives it

local FunctionContext = ZoClass("ZoFunctionContext", {
  __fields = { "name", "_handlers", "_ended" },

  init = function(self, name)
    self.name = name
    self._handlers = {}
    self._ended = false
  end,

  addCleanupHandler = function(self, handler)
    if type(handler) ~= "function" then
      error("addCleanupHandler: expected a function, got " .. type(handler), 2)
    end
    if self._ended then
      error("addCleanupHandler: the function context " .. self.name .. " has ended", 2)
    end
    self._handlers[#self._handlers + 1] = handler
  end,

  runCleanupHandlers = function(self, success, message)
    if self._ended then
      error("runCleanupHandlers: the function context " .. self.name .. " has ended already", 2)
    end
    self._ended = true
    local handlers = self._handlers
    self._handlers = {}
    for i = #handlers, 1, -1 do
      local ok, err = ZoFunctionContext.protectedCall(handlers[i], success, message)
      if not ok then
        log:errorf("Clean-up handler of %s failed: %s", self.name, err)
      end
    end
  end,

  __tostring = function(self)
    return "ZoFunctionContext(" .. tostring(self.name) .. ")"
  end,
})

local function running()
  return coroutine.running() or MAIN
end

-- The event loop, where this Lua state has one.
local eventLoop
local function getEventLoop()
  if eventLoop == nil then
    local ok, module = pcall(import, "ZoEventLoop")
    eventLoop = ok and type(module) == "table" and module or false
  end
  return eventLoop or nil
end

-- Whether the running coroutine could be suspended here: Lua 5.1 cannot
-- yield across a C frame (pcall, a metamethod, a C callback).
local function canSuspend()
  local level = 2
  while true do
    local info = debug.getinfo(level, "S")
    if info == nil then
      return true
    elseif info.what == "C" then
      return false
    end
    level = level + 1
  end
end

-- Calls fn(...), letting it wait where the caller could, and records
-- context (if any) as the one of the coroutine that runs fn; returns
-- pack(true, results...) or pack(false, error).
local function protectedCall(context, fn, ...)
  local outer = running()
  if outer ~= MAIN and canSuspend() then
    local loop = getEventLoop()
    if loop and loop.inTask() then
      -- The event loop lets only its own tasks wait: fn becomes one.
      local outcome = pack(loop.pcall(function(...)
        local co = coroutine.running()
        contextOf[co], parentOf[co] = context, outer
        return fn(...)
      end, ...))
      if not outcome[1] then
        return pack(false, outcome[2])
      end
      return outcome
    end
    -- A plain coroutine: fn runs in one of its own, whose yields go on to
    -- whoever resumes this one, and whose resumptions come back.
    local co = coroutine.create(function(...) return fn(...) end)
    contextOf[co], parentOf[co] = context, outer
    local step = pack(coroutine.resume(co, ...))
    while coroutine.status(co) == "suspended" do
      step = pack(coroutine.resume(co, coroutine.yield(unpack(step, 2, step.n))))
    end
    return step
  end
  -- Nothing could take a yield here: a plain protected call.
  if context == nil then
    return pack(pcall(fn, ...))
  end
  local previous = contextOf[outer]
  contextOf[outer] = context
  local result = pack(pcall(fn, ...))
  contextOf[outer] = previous
  return result
end

function ZoFunctionContext.protectedCall(fn, ...)
  if type(fn) ~= "function" then
    error("protectedCall: expected a function, got " .. type(fn), 2)
  end
  local result = protectedCall(nil, fn, ...)
  return unpack(result, 1, result.n)
end

function ZoFunctionContext.makeContext(name)
  if type(name) ~= "string" then
    error("makeContext: a context needs a name string", 2)
  end
  return FunctionContext(name)
end

function ZoFunctionContext.callWithContext(name, fn, ...)
  if type(name) ~= "string" then
    error("callWithContext: the first argument must be a name string", 2)
  end
  if type(fn) ~= "function" then
    error("callWithContext: the second argument must be a function", 2)
  end
  local context = FunctionContext(name)
  local result = protectedCall(context, fn, context, ...)
  if not result[1] then
    context:runCleanupHandlers(false, result[2])
    error(result[2], 0)
  end
  context:runCleanupHandlers(true, nil)
  return unpack(result, 2, result.n)
end

function ZoFunctionContext.currentContext()
  local co = running()
  while co do
    local context = contextOf[co]
    if context then
      return context
    end
    co = parentOf[co]
  end
  return nil
end

return ZoFunctionContext
