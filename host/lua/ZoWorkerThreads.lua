-- ZoWorkerThreads: work on other threads, each with a Lua state of its own
-- whose imports resolve through the loaded toolkits.
--
--   post{ namespace, func, params, completion }
--       runs _G[namespace][func](unpack(params)) on a pool worker (the
--       namespace is imported there when the state lacks it). params is a
--       list (nil entries keep their places; params.n, when given, is the
--       count) of values that cargo carries. The completion, if any, runs on
--       the main thread as a task with true and the function's results, or
--       false and the error text (a job with more than 7000 results fails
--       so). Many posts may be in flight at once: the pool grows while jobs
--       wait.
--   makeMainThreadAction(fn)
--       an action object: action:trigger(), from any thread or Lua state,
--       runs fn() once on the main thread as a task. It crosses queues and
--       jobs as a working object.
--   makeQueueProcessor(name, processorFunction)
--       a named thread with a Lua state of its own that runs the function
--       (which must not capture upvalues: it is carried over as a dumped
--       chunk) once per job. processor:enqueue(key, ...) queues a job whose
--       values are the function's arguments; the key (nil) is not passed.
--       processor:quit() ends the thread after its current job; jobs not
--       started are dropped. A collected processor quits the same way.

local native = require "C:ZoWorkerThreads_openNative"

local ZoWorkerThreads = {}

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

ZoWorkerThreads.makeMainThreadAction = native.makeMainThreadAction
ZoWorkerThreads.makeQueueProcessor = native.makeQueueProcessor

export("ZoWorkerThreads", ZoWorkerThreads)
return ZoWorkerThreads
