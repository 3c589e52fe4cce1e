--[[ ZoFunctionContext: function contexts, which own clean-up work.

callWithContext(name, fn, ...)
  Makes a context, calls fn(context, ...) and returns fn's results. When fn
  returns or raises an error, the context ends: its clean-up handlers run,
  the most recently added first, each called as handler(success, message)
  (success false and the error value when fn raised). Then fn's error, if
  any, is raised again unchanged. A handler that raises is logged (logger
  "ZoFunctionContext") and the other handlers still run.
  Inside a task (a coroutine) fn may wait: it runs in a coroutine of its
  own whose yields are passed through to the task and whose resumptions
  are passed back.
currentContext()
  The innermost context whose fn is running at the point of the call, or
  nil; it is found from fn's own coroutine and from coroutines that
  callWithContext started inside it.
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
      local ok, err = pcall(handlers[i], success, message)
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

-- Runs fn(...) in a coroutine of its own, passing its yields on to the
-- coroutine that called us; returns pack(true, results...) or
-- pack(false, error).
local function protectedCallInCoroutine(context, fn, ...)
  local outer = coroutine.running()
  local co = coroutine.create(fn)
  contextOf[co] = context
  parentOf[co] = outer or MAIN
  local step = pack(coroutine.resume(co, ...))
  while coroutine.status(co) == "suspended" do
    step = pack(coroutine.resume(co, coroutine.yield(unpack(step, 2, step.n))))
  end
  return step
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
  local result
  if coroutine.running() then
    result = protectedCallInCoroutine(context, fn, context, ...)
  else
    -- Outside any coroutine nothing could take a yield: a plain call.
    local previous = contextOf[MAIN]
    contextOf[MAIN] = context
    result = pack(pcall(fn, context, ...))
    contextOf[MAIN] = previous
  end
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
