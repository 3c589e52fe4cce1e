-- A short tour of the host: a job on a worker thread with its completion on
-- the main thread, a queue processor that answers through a transit queue
-- and wakes the main thread with an action, and two tasks that wait on each
-- other. Run it with build/bin/zohost examples/host_tour.lua; it ends by itself.

local ZoEventLoop = import "ZoEventLoop"
local ZoWorkerThreads = import "ZoWorkerThreads"
local ZoAlternateUniverseSupport = import "ZoAlternateUniverseSupport"
local ZoToolkitLoader = import "ZoToolkitLoader"

local function say(fmt, ...)
  io.stdout:write(string.format(fmt, ...), "\n")
  io.stdout:flush()
end

for _, toolkit in ipairs(ZoToolkitLoader.toolkits()) do
  local v = toolkit.version
  say("toolkit %s %d.%d.%d (build %d)", toolkit.identifier, v.major, v.minor, v.revision, v.build)
end

-- 1. A worker thread runs string.rep in its own Lua state; the completion
--    comes back to this task through a condition.
local done = {}
ZoWorkerThreads.post {
  namespace = "string", func = "rep", params = { "ab", 3 },
  completion = function(ok, result)
    say("worker job finished: ok=%s result=%s", tostring(ok), tostring(result))
    ZoEventLoop.signalOne(done)
  end,
}
ZoEventLoop.wait(done)

-- 2. A queue processor squares the numbers it is given and puts the answers
--    on a transit queue; its trigger runs the pump below on the main thread.
local answers = ZoAlternateUniverseSupport.makeTransitQueue()
local received, expected = 0, 5
local allAnswered = {}
local pump = ZoWorkerThreads.makeMainThreadAction(function()
  while true do
    local answer = answers:dequeue()
    if answer == nil then break end
    received = received + 1
    say("processor answered %d^2 = %d", answer.n, answer.square)
  end
  if received == expected then ZoEventLoop.signalOne(allAnswered) end
end)
local squarer = ZoWorkerThreads.makeQueueProcessor("squarer", function(queue, action, n)
  queue:enqueue({ n = n, square = n * n })
  action:trigger()
end)
for n = 1, expected do squarer:enqueue(nil, answers, pump, n) end
while received < expected do ZoEventLoop.wait(allAnswered) end
squarer:quit()

-- 3. Two tasks hand a token back and forth.
local ping, pong = {}, {}
ZoEventLoop.postASAP(function()
  for _ = 1, 3 do
    local token = ZoEventLoop.wait(ping)
    say("pong task got %s", token)
    ZoEventLoop.signalOne(pong, token + 1)
  end
end)
ZoEventLoop.sleep(0) -- the pong task starts and waits first: a signal with no waiter is lost
local token = 1
for _ = 1, 3 do
  ZoEventLoop.signalOne(ping, token)
  token = ZoEventLoop.wait(pong)
  say("ping task got %s", token)
  token = token + 1
end

ZoEventLoop.sleep(0.1)
say("tour done")
