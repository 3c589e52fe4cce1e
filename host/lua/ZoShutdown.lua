--[[ ZoShutdown: work to do when the application terminates.

registerShutdownListener(name, priority, listener)
  Registers a listener under a name; the arguments may come in any order
  and are told apart by type. The listener is a table whose
  applicationWillTerminate method is called (listener:applicationWillTerminate()),
  or a function, called without arguments. A single table argument may
  carry all three: { name = "ZoHttpServer", priority = 200,
  applicationWillTerminate = function() ... end }. The priority defaults to
  100. A second registration under a name replaces the first.
unregisterShutdownListener(name)
  Forgets the listener of that name.
callWhenApplicationIsShuttingDownIfObjectAlive(object, fn, priority)
  At termination calls fn(object) if the object is still alive then. The
  object is held weakly: fn must get it as its argument and not refer to it
  itself, or the object stays alive for ever. Priority as above.

At termination the host calls ZoShutdown._runShutdownListeners(), which
calls every listener and object function once, in ascending priority
(equal priorities in the order of registration). One that raises an error
is logged (logger "ZoShutdown") and the rest still run; when the host runs
them as an event-loop task, a listener may wait. Registrations made
while the listeners run are not called; a second run does nothing.

Every Lua state has its own listeners. Those of a worker thread's state (a
queue processor's or a pool worker's) run on that thread when the state
ends: when the processor quits, and at termination, after the main state's
listeners, when every processor is told to quit and has two seconds to
finish its current job.
]]

local XeLogger = import "XeLogger"
local ZoFunctionContext = import "ZoFunctionContext"

local log = XeLogger("ZoShutdown")

local ZoShutdown = {}

local DEFAULT_PRIORITY = 100

local listeners = {}     -- name -> { name, priority, seq, call }
local objectCalls = setmetatable({}, { __mode = "k" })  -- object -> list of { priority, seq, fn }
local sequence = 0
local hasRun = false

local function nextSequence()
  sequence = sequence + 1
  return sequence
end

local function checkPriority(priority, what)
  if type(priority) ~= "number" or priority ~= priority then
    error(what .. ": priority must be a number, got " .. tostring(priority), 3)
  end
end

function ZoShutdown.registerShutdownListener(...)
  local name, priority, listener
  for i = 1, select("#", ...) do
    local arg = select(i, ...)
    local kind = type(arg)
    if kind == "string" and name == nil then
      name = arg
    elseif kind == "number" and priority == nil then
      priority = arg
    elseif (kind == "table" or kind == "function") and listener == nil then
      listener = arg
    elseif arg ~= nil then
      error("registerShutdownListener: unexpected argument " .. tostring(arg), 2)
    end
  end
  if type(listener) == "table" then
    name = name or listener.name
    priority = priority or listener.priority
  end
  if type(name) ~= "string" then
    error("registerShutdownListener: a listener needs a name", 2)
  end
  priority = priority or DEFAULT_PRIORITY
  checkPriority(priority, "registerShutdownListener")

  local call
  if type(listener) == "function" then
    call = listener
  elseif type(listener) == "table" and type(listener.applicationWillTerminate) == "function" then
    call = function() listener:applicationWillTerminate() end
  else
    error("registerShutdownListener: listener " .. name
      .. " must be a function or have an applicationWillTerminate function", 2)
  end
  listeners[name] = { name = name, priority = priority, seq = nextSequence(), call = call }
end

function ZoShutdown.unregisterShutdownListener(name)
  listeners[name] = nil
end

function ZoShutdown.callWhenApplicationIsShuttingDownIfObjectAlive(object, fn, priority)
  local kind = type(object)
  if kind ~= "table" and kind ~= "userdata" and kind ~= "function" and kind ~= "thread" then
    error("callWhenApplicationIsShuttingDownIfObjectAlive: the object must be collectable, got " .. kind, 2)
  end
  if type(fn) ~= "function" then
    error("callWhenApplicationIsShuttingDownIfObjectAlive: expected a function, got " .. type(fn), 2)
  end
  priority = priority or DEFAULT_PRIORITY
  checkPriority(priority, "callWhenApplicationIsShuttingDownIfObjectAlive")
  local calls = objectCalls[object]
  if not calls then
    calls = {}
    objectCalls[object] = calls
  end
  calls[#calls + 1] = { priority = priority, seq = nextSequence(), fn = fn }
end

function ZoShutdown._runShutdownListeners()
  if hasRun then
    return
  end
  hasRun = true
  local due = {}
  for _, entry in pairs(listeners) do
    due[#due + 1] = { priority = entry.priority, seq = entry.seq, label = entry.name, call = entry.call }
  end
  for object, calls in pairs(objectCalls) do
    for _, entry in ipairs(calls) do
      -- The object is held by `due` only while the shutdown runs.
      due[#due + 1] = { priority = entry.priority, seq = entry.seq, label = tostring(object),
                        call = entry.fn, object = object }
    end
  end
  table.sort(due, function(a, b)
    if a.priority ~= b.priority then
      return a.priority < b.priority
    end
    return a.seq < b.seq
  end)
  for _, entry in ipairs(due) do
    local ok, err
    if entry.object ~= nil then
      ok, err = ZoFunctionContext.protectedCall(entry.call, entry.object)
    else
      ok, err = ZoFunctionContext.protectedCall(entry.call)
    end
    if not ok then
      log:errorf("Shutdown listener %s failed: %s", entry.label, err)
    end
  end
end

return ZoShutdown
