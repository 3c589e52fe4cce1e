--- Work on other threads, each with a Lua state of its own whose imports
-- resolve through the loaded toolkits. Values cross between the states as
-- cargo: nil, booleans, numbers, strings, tables of these, and the host's
-- working objects (queues, actions).
-- @module ZoWorkerThreads

local native = require "C:ZoWorkerThreads_openNative"

local ZoWorkerThreads = {}

--- Runs `_G[namespace][func](unpack(params))` on a pool worker; the
-- namespace is imported there when that thread's state lacks it. Many posts
-- may be in flight at once: the pool grows while jobs wait.
-- @tparam table job the job:
-- @tparam string job.namespace the global table (or module) that holds the function
-- @tparam string job.func the function's name in it
-- @tparam[opt] table job.params the arguments, a list whose nil entries keep
--   their places (`params.n`, when given, is the count)
-- @tparam[opt] function job.completion runs on the main thread as a task
--   with true and the function's results, or false and the error text (a job
--   with more than 7000 results fails so)
-- @raise "ZoWorkerThreads.post: namespace must be a string" and the like for
--   a malformed job
-- @usage ZoWorkerThreads.post {
--   namespace = "string", func = "rep", params = { "ab", 3 },
--   completion = function(ok, text) print(ok, text) end,   -- true ababab
-- }
function ZoWorkerThreads.post(job)
  if type(job) ~= "table" then
    error("ZoWorkerThreads.post needs a table with namespace, func, params and completion", 2)
  end
  if type(job.namespace) ~= "string" then error("ZoWorkerThreads.post: namespace must be a string", 2) end
  if type(job.func) ~= "string" then error("ZoWorkerThreads.post: func must be a string", 2) end
  if job.params ~= nil and type(job.params) ~= "table" then
    error("ZoWorkerThreads.post: params must be a list", 2)
  end
  if job.completion ~= nil and type(job.completion) ~= "function" then
    error("ZoWorkerThreads.post: completion must be a function", 2)
  end
  native.post(job.namespace, job.func, job.params, job.completion)
end

--- Makes an action that runs a function on the main thread when triggered.
-- It crosses queues and jobs as a working object, so another thread can
-- trigger it.
-- @function makeMainThreadAction
-- @tparam function fn runs as `fn()`, as a task, once per trigger
-- @treturn action the action
ZoWorkerThreads.makeMainThreadAction = native.makeMainThreadAction

--- Makes a named thread with a Lua state of its own that runs a function
-- once per job.
-- @function makeQueueProcessor
-- @tparam string name the thread's name
-- @tparam function processorFunction runs with each job's values; it must
--   not capture upvalues, as it is carried over as a dumped chunk
-- @treturn processor the processor
-- @usage local processor = ZoWorkerThreads.makeQueueProcessor("lines", function(path)
--   local ZoFileUtils = import "ZoFileUtils"   -- imports work there too
--   -- ... read path on this thread ...
-- end)
-- processor:enqueue(nil, "/tmp/input.txt")
ZoWorkerThreads.makeQueueProcessor = native.makeQueueProcessor

--- A main-thread action, from `makeMainThreadAction`.
-- @type action

--- Runs the action's function once on the main thread, as a task. May be
-- called from any thread or Lua state.
-- @function action:trigger

--- A queue processor, from `makeQueueProcessor`. A collected processor
-- quits as `quit` does.
-- @type processor

--- Queues a job.
-- @function processor:enqueue
-- @param key not passed on; give nil
-- @param ... the job's values: the processor function's arguments

--- Ends the thread after its current job; jobs not started are dropped.
-- @function processor:quit

export("ZoWorkerThreads", ZoWorkerThreads)
return ZoWorkerThreads
