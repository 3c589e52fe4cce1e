--- The main thread's loop. Every piece of Lua that runs on the main thread
-- (the script, main-thread action functions, worker completions, `postASAP`
-- calls, the shutdown listeners) runs as a task, a coroutine, so any of them
-- may wait.
--
-- Lua 5.1 cannot suspend a coroutine from inside `pcall`, a metamethod or a
-- C callback; `wait` and `sleep` say so instead of failing obscurely (use
-- `ZoEventLoop.pcall`, which may wait).
-- @module ZoEventLoop
-- @usage
-- local ZoEventLoop = import "ZoEventLoop"
-- local done = {}
-- ZoEventLoop.postASAP(function()
--   ZoEventLoop.sleep(0.5)
--   ZoEventLoop.signalOne(done, "finished")
-- end)
-- print(ZoEventLoop.wait(done))   -- "finished", half a second later

local native = require "C:ZoEventLoop_openNative"

local ZoEventLoop = {}

local WAIT = {}   -- what a task yields to wait on a condition
local SLEEP = {}  -- what a task yields to sleep

-- Idle periods: after this long without anything to do while native code
-- still holds references, a full collection lets garbage holders go; then
-- the loop looks again at least this often.
local IDLE_COLLECT_DELAY = 0.05
local IDLE_RECHECK = 1.0
-- At termination, how long the queue processors have to end their jobs and
-- run their own states' shutdown listeners.
local PROCESSOR_GRACE = 2.0

local EXIT = {}   -- what a task yields after exit()

local exitStatus = 0
local exitNow                                     -- status given to exit()
local tasks = setmetatable({}, { __mode = "k" })  -- coroutine -> task
-- Tasks to resume, in order, each with the values to resume it with (nil:
-- the task starts).
local ready, readyArgs, readyHead, readyTail = {}, {}, 1, 0
local waiters = {}                                -- cond -> list of tasks
local waitingCount = 0
local timers = {}                                 -- sorted by due time
local timerSerial = 0

local NO_VALUES = { n = 0 }

local function pack(...)
  local n = select("#", ...)
  if n == 0 then return NO_VALUES end
  return { n = n, ... }
end

local function pushReady(task, args)
  readyTail = readyTail + 1
  ready[readyTail], readyArgs[readyTail] = task, args
end

local function popReady()
  local task, args = ready[readyHead], readyArgs[readyHead]
  ready[readyHead], readyArgs[readyHead] = nil, nil
  if readyHead == readyTail then
    -- Empty again: start over, so that the lists stay small arrays.
    readyHead, readyTail = 1, 0
  else
    readyHead = readyHead + 1
  end
  return task, args
end

local function hasReady()
  return readyHead <= readyTail
end

local DONE = {}   -- what a reusable task's coroutine yields when its function has returned

-- Finished coroutines of tasks without onDone, kept to run later tasks:
-- starting a task is then a resume rather than a new coroutine. A task with
-- onDone (a protected call) gets a coroutine of its own that ends with it,
-- since its caller may key state on that coroutine.
local idle = {}
local IDLE_KEEP = 16

-- A task's coroutine body. Between tasks nothing of the finished one stays
-- referenced from here.
local function runTasks(task)
  while task.onDone == nil do
    task.fn(unpack(task.args, 1, task.args.n))
    task = nil
    task = coroutine.yield(DONE)
  end
  return task.fn(unpack(task.args, 1, task.args.n))
end

-- onDone(ok, ...) runs when the task ends: true and its results, or false,
-- the error and a traceback.
local function spawn(fn, onDone, ...)
  local co
  if onDone == nil and idle[1] then
    co = idle[#idle]
    idle[#idle] = nil
  else
    co = coroutine.create(runTasks)
  end
  local task = { co = co, fn = fn, args = pack(...), onDone = onDone }
  tasks[co] = task
  pushReady(task, nil)
  return task
end

local function reportTaskError(traceback)
  io.stderr:write("zohost: error in a task: ", traceback, "\n")
end

local function addTimer(task, seconds)
  timerSerial = timerSerial + 1
  local timer = { due = native.now() + seconds, serial = timerSerial, task = task }
  local pos = #timers + 1
  while pos > 1 and timers[pos - 1].due > timer.due do
    pos = pos - 1
  end
  table.insert(timers, pos, timer)
end

local function settle(task, ok, what, ...)
  local co = task.co
  if not ok then
    tasks[co] = nil
    local traceback = debug.traceback(co, tostring(what))
    if task.onDone then
      task.onDone(false, what, traceback)
    else
      reportTaskError(traceback)
    end
  elseif task.onDone and coroutine.status(co) == "dead" then
    tasks[co] = nil
    task.onDone(true, what, ...)
  elseif what == DONE then
    tasks[co] = nil
    if #idle < IDLE_KEEP then idle[#idle + 1] = co end
  elseif what == WAIT then
    local cond = ...
    local list = waiters[cond]
    if not list then
      list = { head = 1, tail = 0 }
      waiters[cond] = list
    end
    list.tail = list.tail + 1
    list[list.tail] = task
    waitingCount = waitingCount + 1
  elseif what == SLEEP then
    addTimer(task, (...))
  elseif what == EXIT then
    tasks[co] = nil
  else
    -- A bare coroutine.yield() in a task: it runs again after the others.
    pushReady(task, NO_VALUES)
  end
end

local function step(task, args)
  if args == nil then
    settle(task, coroutine.resume(task.co, task))
  else
    settle(task, coroutine.resume(task.co, unpack(args, 1, args.n)))
  end
end

-- The task that may suspend itself here, or an error naming `what`.
local function suspendableTask(what)
  local co = coroutine.running()
  if co == nil or tasks[co] == nil then
    error("ZoEventLoop." .. what .. " must be called from an event-loop task", 3)
  end
  if native.callsFromC(3) then
    error("ZoEventLoop." .. what .. " cannot suspend a task from inside pcall, a metamethod "
      .. "or a C callback (ZoEventLoop.pcall is a protected call that may wait)", 3)
  end
  return tasks[co]
end

--- Suspends the current task until `signalOne(cond, ...)`.
-- @param cond the condition: any value but nil, compared by identity
-- @return the values given to `signalOne`
-- @raise outside a task, or inside `pcall`, a metamethod or a C callback
function ZoEventLoop.wait(cond)
  if cond == nil then error("ZoEventLoop.wait needs a condition (any value but nil)", 2) end
  suspendableTask("wait")
  return coroutine.yield(WAIT, cond)
end

--- Wakes the task that has waited longest on `cond`; it runs later, not
-- inside this call.
-- @param cond the condition
-- @param ... the values its `wait` returns
-- @treturn boolean true when a task was waiting
function ZoEventLoop.signalOne(cond, ...)
  local list = waiters[cond]
  if list == nil then return false end
  local task = list[list.head]
  list[list.head] = nil
  list.head = list.head + 1
  if list.head > list.tail then waiters[cond] = nil end
  waitingCount = waitingCount - 1
  pushReady(task, pack(...))
  return true
end

--- Runs `fn(...)` as a new task soon, after the current task's step. An
-- error in it goes to standard error with its traceback.
-- @tparam function fn the task's function
-- @param ... its arguments
-- @raise outside the main Lua state
function ZoEventLoop.postASAP(fn, ...)
  if type(fn) ~= "function" then error("ZoEventLoop.postASAP needs a function", 2) end
  if not native.isMainState() then error("ZoEventLoop.postASAP: tasks run only in the main Lua state", 2) end
  spawn(fn, nil, ...)
end

--- Suspends the current task for a time.
-- @tparam number seconds how long, 0 or more (fractions allowed)
-- @raise outside a task, or inside `pcall`, a metamethod or a C callback
function ZoEventLoop.sleep(seconds)
  if type(seconds) ~= "number" or seconds ~= seconds or seconds < 0 then
    error("ZoEventLoop.sleep needs a number of seconds, 0 or more", 2)
  end
  suspendableTask("sleep")
  coroutine.yield(SLEEP, seconds)
end

--- Like `pcall`, but `fn` may wait: inside a task it runs as a task of its
-- own, which the caller waits for.
-- @tparam function fn the function
-- @param ... its arguments
-- @return true and the results of `fn`; or false, the error and, inside a
--   task, a traceback
function ZoEventLoop.pcall(fn, ...)
  local co = coroutine.running()
  if co == nil or tasks[co] == nil then return pcall(fn, ...) end
  suspendableTask("pcall")
  local done = {}
  local outcome
  spawn(fn, function(...)
    outcome = pack(...)
    ZoEventLoop.signalOne(done)
  end, ...)
  ZoEventLoop.wait(done)
  return unpack(outcome, 1, outcome.n)
end

--- Whether the calling code runs as an event-loop task (and so may wait).
-- @treturn boolean
function ZoEventLoop.inTask()
  local co = coroutine.running()
  return co ~= nil and tasks[co] ~= nil
end

--- Sets the status that zohost exits with once nothing is pending (0
-- unless set).
-- @tparam number status the exit status
function ZoEventLoop.setExitStatus(status)
  if type(status) ~= "number" then error("ZoEventLoop.setExitStatus needs a number", 2) end
  exitStatus = status
end

--- Ends the process with `status` after the calling task's current step,
-- without waiting for anything pending.
-- @tparam number status the exit status
function ZoEventLoop.exit(status)
  if type(status) ~= "number" then error("ZoEventLoop.exit needs a number", 2) end
  exitNow = status
  if ZoEventLoop.inTask() then
    suspendableTask("exit")
    coroutine.yield(EXIT)
  end
end

-- What native code still holds that may bring work to the main thread:
-- total, jobs in flight, live queue processors, held action references.
ZoEventLoop._pending = native.pending

local function describeWaiters()
  local lines = {}
  for _, list in pairs(waiters) do
    for i = list.head, list.tail do
      lines[#lines + 1] = debug.traceback(list[i].co, "waiting task:")
    end
  end
  return table.concat(lines, "\n")
end

-- Runs fn(...) as the script's task and then the loop, until the script
-- has ended and nothing is pending, or it raised, or a signal's shutdown
-- listeners have run. Returns the exit status and whether the process
-- should end at once (threads may still be busy) rather than wind down.
function ZoEventLoop._runMain(fn, ...)
  if not native.isMainState() then error("ZoEventLoop._runMain runs only in the main Lua state", 2) end
  local exitCode, immediate

  spawn(fn, function(ok, _, traceback)
    if not ok then
      io.stderr:write(traceback, "\n")
      exitCode, immediate = 1, true
    end
  end, ...)

  local function shutDown()
    spawn(function()
      local ok, ZoShutdown = pcall(import, "ZoShutdown")
      if ok and type(ZoShutdown) == "table" and ZoShutdown._runShutdownListeners then
        ZoShutdown._runShutdownListeners()
      end
    end, function(ok, _, traceback)
      if not ok then io.stderr:write("zohost: shutdown: ", traceback, "\n") end
      native.quitProcessors(PROCESSOR_GRACE)
      exitCode, immediate = 0, true
    end)
  end

  local function handleEvent(kind, fn, ...)
    if kind == "call" then
      spawn(fn, nil, ...)
    elseif kind == "signal" then
      shutDown()
    end
    return kind ~= nil
  end
  -- Takes what native code posted; the first call may wait `timeout`.
  local function handleEvents(timeout)
    if not handleEvent(native.next(timeout)) then return false end
    while handleEvent(native.next(0)) do
    end
    return true
  end

  local lastActivity = native.now()
  local collected = false
  while true do
    local count = readyTail - readyHead + 1
    for _ = 1, count do
      step(popReady())
      if exitNow then return exitNow, true end
      if exitCode then return exitCode, immediate end
    end
    local now = native.now()
    while timers[1] and timers[1].due <= now do
      pushReady(table.remove(timers, 1).task, NO_VALUES)
    end
    local busy = handleEvents(0) or count > 0 or hasReady()
    if exitCode then return exitCode, immediate end
    if busy then
      lastActivity, collected = now, false
    else
      local pending = native.pending()
      if pending == 0 and #timers == 0 then
        if waitingCount > 0 then
          io.stderr:write("zohost: deadlock: ", waitingCount, " task(s) wait on conditions that ",
            "nothing can signal any more\n", describeWaiters(), "\n")
          return 1, true
        end
        -- The script's task is neither ready, waiting nor sleeping: it ended.
        return exitStatus, false
      end
      local timeout
      if #timers > 0 then timeout = math.max(0, timers[1].due - now) end
      if pending > 0 then
        if not collected and now - lastActivity >= IDLE_COLLECT_DELAY then
          collectgarbage("collect")
          collected = true
          timeout = 0
        end
        local limit = collected and IDLE_RECHECK or IDLE_COLLECT_DELAY - (now - lastActivity)
        timeout = math.min(timeout or limit, limit)
      end
      if handleEvents(timeout) then lastActivity, collected = native.now(), false end
      if exitCode then return exitCode, immediate end
    end
  end
end

export("ZoEventLoop", ZoEventLoop)
return ZoEventLoop
