-- The host runtime as Lua code meets it: cargo crossing to worker states and
-- back, main-thread actions, the event loop's tasks, queue processors,
-- imports through the toolkit's manifest, and zohost as a process.

local ZoEventLoop = import "ZoEventLoop"
local ZoWorkerThreads = import "ZoWorkerThreads"
local ZoAlternateUniverseSupport = import "ZoAlternateUniverseSupport"
local ZoToolkitLoader = import "ZoToolkitLoader"

local TOOLKIT = "com.corvane.net_client"
local ZOHOST = (os.getenv("NET_CLIENT_BIN_DIR") and os.getenv("NET_CLIENT_BIN_DIR") .. "/zohost") or arg[-1]

local makeTransitQueue = ZoAlternateUniverseSupport.makeTransitQueue

-- Posts a job and waits for its completion; returns the completion's values.
local function postAndWait(namespace, func, params)
  local done = {}
  local result
  ZoWorkerThreads.post {
    namespace = namespace, func = func, params = params,
    completion = function(...)
      result = pack(...)
      ZoEventLoop.signalOne(done)
    end,
  }
  ZoEventLoop.wait(done)
  return unpack(result, 1, result.n)
end

local support = dofile("test_support.lua")
local shellQuote, writeTemp = support.quote, support.writeTemp

-- Runs a shell command line; returns its output (both streams) and status.
local function shell(command)
  local p = io.popen(command .. " 2>&1; echo \"status $?\"")
  local out = p:read("*a")
  p:close()
  local text, status = string.match(out, "^(.-)status (%d+)\n$")
  return text, tonumber(status)
end

local function zohost(...)
  local words = { shellQuote(ZOHOST) }
  for i = 1, select("#", ...) do words[#words + 1] = shellQuote(select(i, ...)) end
  return shell(table.concat(words, " "))
end

-- Waits until fn() is true, for at most `seconds`.
local function eventually(fn, seconds)
  local deadline = os.time() + (seconds or 5)
  while not fn() do
    if os.time() > deadline then return false end
    collectgarbage("collect")
    ZoEventLoop.sleep(0.02)
  end
  return true
end

local function liveProcessors()
  return select(3, ZoEventLoop._pending())
end

-- ---- cargo through worker states ------------------------------------------

case("tables, binary strings, queues and actions cross to a worker and back", function()
  local queue = makeTransitQueue()
  local fired = {}
  local action = ZoWorkerThreads.makeMainThreadAction(function() ZoEventLoop.signalOne(fired) end)
  local value = {
    text = "a\0b\0\255", number = -1.5, flag = false,
    nested = { list = { 1, 2, { 3 } }, empty = {} },
    queue = queue, action = action,
  }
  -- assert returns its arguments: an echo in the worker's own state.
  local ok, back, extra = postAndWait("_G", "assert", { value, "second" })
  check(ok, back)
  checkeq(extra, "second")
  checkeq(back.text, "a\0b\0\255")
  check(deepEqual(back.nested, value.nested), "nested tables arrive whole")
  checkeq(back.number, -1.5)
  checkeq(back.flag, false)
  back.queue:enqueue("through the copy")
  checkeq(queue:dequeue(), "through the copy", "the same queue came back")
  back.action:trigger()
  ZoEventLoop.wait(fired)
end)

case("posts keep nil parameters in place and report errors as false and the text", function()
  local ok, a, b, c = postAndWait("_G", "select", { 1, "x", nil, "z", n = 4 })
  check(ok)
  checkeq(a, "x")
  checkeq(b, nil)
  checkeq(c, "z")
  local failed, message = postAndWait("_G", "error", { "went wrong", 0 })
  checkeq(failed, false)
  checkeq(message, "went wrong")
  local _, missing = postAndWait("string", "nope", {})
  checkeq(missing, "namespace 'string' has no function 'nope'")
  local _, unsendable = postAndWait("_G", "require", { "string" })
  check(string.find(unsendable, "cannot carry a function", 1, true), unsendable)
end)

case("a job with more results than a completion takes fails alone", function()
  local many = {}
  for i = 1, 7001 do many[i] = i end
  local ok, message = postAndWait("_G", "unpack", { many })
  checkeq(ok, false)
  checkeq(message, "_G.unpack returned 7001 values; a completion takes at most 7000")
  many[7001] = nil
  local results = pack(postAndWait("_G", "unpack", { many }))
  checkeq(results.n, 7001, "true and the 7000 values")
  checkeq(results[7001], 7000)
end)

case("a worker imports a module that is not yet its global", function()
  local ok, uri = postAndWait("ZoURI", "parse", { "http://example.com/a?b=1" })
  check(ok, uri)
  checkeq(uri.rawPath, "/a")
  checkeq(uri.query, "b=1")
end)

case("large results cross back whole, and their workers are free for the next jobs", function()
  -- Results this large are read from the worker's own strings; the worker
  -- waits until the main thread has its copies, with or without a completion.
  local big = string.rep("\0\1\255", 700000)
  local huge = string.rep("z\0", 3 * 1024 * 1024)
  local ok, a, nested, small, b = postAndWait("_G", "assert", { big, { inner = huge, n = 1 }, "s", huge })
  check(ok, a)
  checkeq(#a, #big)
  check(a == big, "the large result differs")
  check(nested.inner == huge and b == huge, "the huge results differ")
  checkeq(small, "s")
  checkeq(string.sub(a, -3), "\0\1\255")
  for _ = 1, 80 do
    ZoWorkerThreads.post { namespace = "string", func = "rep", params = { "x", 2 * 1024 * 1024 } }
  end
  local _, last = postAndWait("string", "rep", { "y\0", 1024 * 1024 })
  checkeq(#last, 2 * 1024 * 1024)
end)

case("post checks its request on the caller's side", function()
  checkerror("namespace must be a string", ZoWorkerThreads.post, { func = "x" })
  checkerror("completion must be a function", ZoWorkerThreads.post,
    { namespace = "_G", func = "print", completion = "later" })
  checkerror("cannot carry a function", ZoWorkerThreads.post,
    { namespace = "_G", func = "print", params = { print } })
end)

case("sixteen posts run at once", function()
  local barrier = os.tmpname()
  -- Each job adds a line and waits (at most 20 s) until all sixteen have.
  local command = string.format("echo x >> %s; i=0; while [ $(wc -l < %s) -lt 16 ] && [ $i -lt 400 ]; "
    .. "do sleep 0.05; i=$((i+1)); done; [ $(wc -l < %s) -ge 16 ]", barrier, barrier, barrier)
  local done, results = {}, {}
  for i = 1, 16 do
    ZoWorkerThreads.post {
      namespace = "os", func = "execute", params = { command },
      completion = function(ok, status)
        results[#results + 1] = ok and status
        if #results == 16 then ZoEventLoop.signalOne(done) end
      end,
    }
  end
  ZoEventLoop.wait(done)
  os.remove(barrier)
  for i = 1, 16 do checkeq(results[i], 0, "job " .. i .. " met the others") end
end)

case("jobs posted one after another are all run by one worker thread", function()
  -- In a fresh zohost: each job's completion comes before the worker's clean-up
  -- of its state, and the next job waits for neither a wake-up nor a new thread.
  -- The count is taken once the first job has started the worker (and a
  -- sanitizer its own thread).
  local out, status = zohost("-e", [[
    local ZoEventLoop, ZoWorkerThreads = import "ZoEventLoop", import "ZoWorkerThreads"
    local stat = io.open("/proc/self/stat")
    local pid = string.match(stat:read("*l"), "^%d+")
    stat:close()
    local function threads()
      local tasks, count = io.popen("ls /proc/" .. pid .. "/task"), 0
      for _ in tasks:lines() do count = count + 1 end
      tasks:close()
      return count
    end
    local done, before = {}, nil
    for i = 1, 300 do
      local length
      ZoWorkerThreads.post { namespace = "string", func = "rep", params = { "x", i },
        completion = function(ok, text) length = ok and #text; ZoEventLoop.signalOne(done) end }
      if length == nil then ZoEventLoop.wait(done) end
      assert(length == i, "job " .. i)
      before = before or threads()
    end
    print("new threads", threads() - before)]])
  checkeq(status, 0, out)
  checkeq(out, "new threads\t0\n")
end)

-- ---- main-thread actions --------------------------------------------------

case("a worker's trigger runs the action's function on the main thread as a task", function()
  local fired = {}
  local runs = 0
  local action = ZoWorkerThreads.makeMainThreadAction(function()
    runs = runs + 1
    check(ZoEventLoop.inTask(), "actions run as tasks")
    ZoEventLoop.sleep(0) -- so it may wait
    ZoEventLoop.signalOne(fired)
  end)
  local processor = ZoWorkerThreads.makeQueueProcessor("trigger", function(a, times)
    for _ = 1, times do a:trigger() end
  end)
  processor:enqueue(nil, action, 3)
  while runs < 3 do ZoEventLoop.wait(fired) end
  checkeq(runs, 3, "one run per trigger")
  processor:quit()
end)

case("worker states cannot make actions or tasks, which belong to the main state", function()
  local p = ZoWorkerThreads.makeQueueProcessor("maker", function(q)
    local _, actionError = pcall(import("ZoWorkerThreads").makeMainThreadAction, print)
    local _, taskError = pcall(import("ZoEventLoop").postASAP, print)
    q:enqueue({ actionError, taskError })
  end)
  local q = makeTransitQueue()
  p:enqueue(nil, q)
  local errors = q:dequeue(true, 5)
  p:quit()
  check(string.find(errors[1], "makeMainThreadAction must be called in the main Lua state", 1, true), errors[1])
  check(string.find(errors[2], "tasks run only in the main Lua state", 1, true), errors[2])
end)

-- ---- the event loop -------------------------------------------------------

case("wait and signalOne pass control between two tasks", function()
  local cond, order = {}, {}
  ZoEventLoop.postASAP(function(tag)
    order[#order + 1] = tag .. " waits"
    local got = ZoEventLoop.wait(cond)
    order[#order + 1] = tag .. " got " .. got
  end, "first")
  ZoEventLoop.postASAP(function()
    order[#order + 1] = "second waits"
    ZoEventLoop.wait(cond)
    order[#order + 1] = "second woke"
  end)
  ZoEventLoop.sleep(0)
  checkeq(table.concat(order, ", "), "first waits, second waits")
  checkeq(ZoEventLoop.signalOne(cond, "hello"), true)
  ZoEventLoop.sleep(0)
  checkeq(table.concat(order, ", "), "first waits, second waits, first got hello", "the longest waiter")
  ZoEventLoop.signalOne(cond)
  ZoEventLoop.sleep(0)
  checkeq(order[4], "second woke")
  checkeq(ZoEventLoop.signalOne(cond), false, "nobody waits")
end)

case("sleeping tasks wake in the order of their times", function()
  local order = {}
  for _, t in ipairs({ 0.06, 0.02, 0.04 }) do
    ZoEventLoop.postASAP(function()
      ZoEventLoop.sleep(t)
      order[#order + 1] = t
    end)
  end
  ZoEventLoop.sleep(0.1)
  checkeq(table.concat(order, " "), "0.02 0.04 0.06")
end)

case("waiting is refused outside a task and where Lua 5.1 cannot suspend", function()
  checkerror("must be called from an event-loop task", coroutine.wrap(function() ZoEventLoop.wait({}) end))
  checkerror("from inside pcall", function()
    local ok, err = pcall(ZoEventLoop.sleep, 0)
    error(err)
  end)
  checkerror("needs a condition", ZoEventLoop.wait, nil)
  checkerror("needs a number of seconds", ZoEventLoop.sleep, -1)
end)

case("ZoEventLoop.pcall is a protected call that may wait", function()
  local ok, a, b = ZoEventLoop.pcall(function(x)
    ZoEventLoop.sleep(0.01)
    return x, "after"
  end, "before")
  check(ok)
  checkeq(a, "before")
  checkeq(b, "after")
  local failed, err, traceback = ZoEventLoop.pcall(function()
    ZoEventLoop.sleep(0)
    error("inner")
  end)
  checkeq(failed, false)
  check(string.find(err, "inner"), err)
  check(string.find(traceback, "stack traceback"), traceback)
end)

case("finished tasks keep nothing of theirs alive, and a failed one does not stop the next", function()
  local seen = setmetatable({}, { __mode = "k" })
  local order = {}
  for i = 1, 3 do
    local given = {}
    seen[given] = i
    ZoEventLoop.postASAP(function(value, tag)
      order[#order + 1] = tag .. (ZoEventLoop.inTask() and " in a task" or " outside")
      if tag == "fails" then error("on purpose") end
      return value
    end, given, i == 2 and "fails" or "runs")
  end
  ZoEventLoop.sleep(0)
  ZoEventLoop.sleep(0)
  checkeq(table.concat(order, ", "), "runs in a task, fails in a task, runs in a task")
  collectgarbage("collect")
  checkeq(next(seen), nil, "the tasks' arguments were collected")
end)

-- ---- transit queues -----------------------------------------------------

case("a timed dequeue gives nothing once its time-out has passed", function()
  local q = makeTransitQueue()
  local gettime = require("socket").gettime
  local start = gettime()
  checkeq(q:dequeue(true, 0.2), nil)
  local waited = gettime() - start
  check(waited >= 0.19, "waited " .. waited .. " s")
  checkeq(q:dequeue(), nil, "no wait")
  q:enqueue(false)
  checkeq(q:dequeue(true, 0.2), false)
  checkeq(q:count(), 0)
  checkerror("cannot carry a function", q.enqueue, q, function() end)
  checkerror("contains itself", function()
    local t = {}
    t.t = t
    q:enqueue(t)
  end)
  checkeq(q:count(), 0, "nothing half-sent")
end)

-- ---- queue processors -----------------------------------------------------

case("a queue processor runs its jobs in order in its own state", function()
  local out = makeTransitQueue()
  local processor = ZoWorkerThreads.makeQueueProcessor("order", function(q, i, text)
    q:enqueue({ i = i, text = text, separate = (rawget(_G, "runnerState") == nil) })
  end)
  runnerState = true
  for i = 1, 20 do processor:enqueue(nil, out, i, "job\0" .. i) end
  for i = 1, 20 do
    local job = out:dequeue(true, 5)
    checkeq(job and job.i, i)
    checkeq(job.text, "job\0" .. i)
    check(job.separate, "the processor's globals are its own")
  end
  runnerState = nil
  processor:quit()
  checkerror("was told to quit", processor.enqueue, processor, nil, out, 21)
end)

case("a quit ends the processor after its current job; later jobs are dropped", function()
  local out = makeTransitQueue()
  local gate = makeTransitQueue()
  check(eventually(function() return liveProcessors() == 0 end), "earlier processors ended")
  local before = liveProcessors()
  local processor = ZoWorkerThreads.makeQueueProcessor("quitting", function(q, g, i)
    q:enqueue("started " .. i)
    g:dequeue(true, 5)
    q:enqueue("finished " .. i)
  end)
  checkeq(liveProcessors(), before + 1)
  processor:enqueue(nil, out, gate, 1)
  processor:enqueue(nil, out, gate, 2)
  checkeq(out:dequeue(true, 5), "started 1")
  processor:quit()
  gate:enqueue("go")
  checkeq(out:dequeue(true, 5), "finished 1")
  check(eventually(function() return liveProcessors() <= before end), "the thread ended")
  checkeq(out:dequeue(), nil, "job 2 never started")
end)

case("a processor survives a job that raises, and refuses functions with upvalues", function()
  local out = makeTransitQueue()
  local processor = ZoWorkerThreads.makeQueueProcessor("raising", function(q, fail)
    if fail then error("job failed on purpose") end
    q:enqueue("next job ran")
  end)
  processor:enqueue(nil, out, true)
  processor:enqueue(nil, out, false)
  checkeq(out:dequeue(true, 5), "next job ran")
  processor:quit()
  checkerror("must not use upvalues", ZoWorkerThreads.makeQueueProcessor, "captures",
    function() return out end)
  checkerror("a Lua function expected", ZoWorkerThreads.makeQueueProcessor, "native", print)
end)

case("a processor that is collected quits", function()
  check(eventually(function() return liveProcessors() == 0 end), "earlier processors ended")
  local before = liveProcessors()
  ZoWorkerThreads.makeQueueProcessor("dropped", function() end)
  check(eventually(function() return liveProcessors() <= before end), "the thread ended")
end)

case("a quitting processor runs its own state's shutdown listeners, in priority order", function()
  local out = makeTransitQueue()
  local processor = ZoWorkerThreads.makeQueueProcessor("listening", function(q)
    local ZoShutdown = import "ZoShutdown"
    ZoShutdown.registerShutdownListener("second", 201, function() q:enqueue("second") end)
    ZoShutdown.registerShutdownListener { name = "first", priority = 100,
      applicationWillTerminate = function() q:enqueue("first") end }
    q:enqueue("registered")
  end)
  processor:enqueue(nil, out)
  checkeq(out:dequeue(true, 5), "registered")
  checkeq(out:dequeue(), nil, "nothing runs before the quit")
  processor:quit()
  checkeq(out:dequeue(true, 5), "first")
  checkeq(out:dequeue(true, 5), "second")
end)

case("LuaSocket loads in worker states", function()
  local out = makeTransitQueue()
  local processor = ZoWorkerThreads.makeQueueProcessor("sockets", function(q)
    local socket = require "socket"
    local server = assert(socket.bind("127.0.0.1", 0))
    local _, port = server:getsockname()
    server:close()
    q:enqueue({ version = socket._VERSION, port = port, zo = import("ZoSocket") == socket })
  end)
  processor:enqueue(nil, out)
  local got = out:dequeue(true, 5)
  processor:quit()
  check(got and string.find(got.version, "^LuaSocket"), got and got.version)
  check(tonumber(got.port) > 0)
end)

-- ---- modules and the toolkit -----------------------------------------------

case("import and export in both forms, with members", function()
  local module = { answer = 42, name = "test" }
  checkeq(export("TestModuleA", module), module)
  checkeq(export("TestModuleB")(module), module)
  local m, answer, name = import("TestModuleA", "answer", "name")
  checkeq(m, module)
  checkeq(answer, 42)
  checkeq(name, "test")
  checkeq(import("TestModuleB"), module)
  checkerror("has no member 'nothing'", import, "TestModuleA", "nothing")
  checkerror("import: no module 'NoSuchModule'", import, "NoSuchModule")
  checkerror("export: no module given", export, "Empty", nil)
end)

case("exports that the library does not contain raise errors naming them", function()
  checkerror("'ZoHttpServerReader' of toolkit com.corvane.net_client names the chunk ZoHttpServerReader.lua",
    import, "ZoHttpServerReader")
  checkerror("'ZoNetServicePublisher' of toolkit com.corvane.net_client names the native function "
    .. "ZoNetServicePublisher_load", import, "ZoNetServicePublisher")
  -- A failed import can be tried again and fails the same way.
  checkerror("ZoHttpServerReader", import, "ZoHttpServerReader")
end)

case("require loads exported native functions for C: names and Lua modules otherwise", function()
  checkeq(require("C:ZoToolkitLoader_openNative"), require("C:ZoToolkitLoader_openNative"), "once per state")
  checkerror("no exported native function 'socket'", require, "C:socket") -- libc's, not the toolkit's
  checkerror("no exported native function 'ZoMutex_new'", require, "C:ZoMutex_new") -- not a Lua function
  checkeq(require("string"), string)
  checkeq(type(_BUNDLE:getCFunction("ZoToolkit_versionRecord")), "function")
  checkerror("no loaded toolkit exports a function 'ZoEventLoop_openNative'", _BUNDLE.getCFunction,
    _BUNDLE, "ZoEventLoop_openNative")
end)

case("toolkitRequire runs a stored chunk of the toolkit once per state", function()
  local manifest = ZoToolkitLoader.toolkitRequire(TOOLKIT, "Info")
  checkeq(manifest.ZoToolkitIdentifier, TOOLKIT)
  check(deepEqual(manifest.VERSION, { major = 6, minor = 9, revision = 0, build = 1 }))
  local n = 0
  for _ in pairs(manifest.ZoExports) do n = n + 1 end
  checkeq(n, 10)
  checkeq(manifest.ZoExports.private_ZoHttpClient, "C:private_ZoHttpClient_register")
  checkeq(ZoToolkitLoader.toolkitRequire(TOOLKIT, "Info.lua"), manifest)
  checkerror("no loaded toolkit is named 'org.example.none'", ZoToolkitLoader.toolkitRequire,
    "org.example.none", "Info")
  checkerror("has no chunk 'Missing'", ZoToolkitLoader.toolkitRequire, TOOLKIT, "Missing")
  local toolkits = ZoToolkitLoader.toolkits()
  checkeq(#toolkits, 1)
  checkeq(toolkits[1].identifier, TOOLKIT)
end)

-- ---- zohost, the program ------------------------------------------------------

case("zohost --toolkits lists identifier, version and exports", function()
  local out, status = zohost("--toolkits")
  checkeq(status, 0)
  check(string.find(out, TOOLKIT .. " 6.9.0 (build 1)", 1, true), out)
  for _, name in ipairs({ "ZoHttpClient", "ZoHttpServer", "ZoHttpService", "ZoHttpServerReader",
      "ZoNetServiceBrowser", "ZoNetServicePublisher", "RestAPI", "XeHttp", "XeSocket", "private_ZoHttpClient" }) do
    check(string.find(out, "\n    " .. name .. " = ", 1, true), name .. " is listed")
  end
end)

case("zohost passes arguments, waits for pending work and reports errors", function()
  local cases = {
    { name = "arguments", args = { "-e", "print(arg[1], arg[2], select('#', ...))", "a", "b" },
      status = 0, output = "a\tb\t2\n" },
    { name = "a completion after the script ended",
      args = { "-e", [[import("ZoWorkerThreads").post{ namespace = "os", func = "execute",
        params = { "sleep 0.2" }, completion = function(ok) print("completion", ok) end }]] },
      status = 0, output = "completion\ttrue\n" },
    { name = "a processor keeps the host running until it quits",
      args = { "-e", [[local p = import("ZoWorkerThreads").makeQueueProcessor("p", function() end)
        _G.keep = p
        import("ZoEventLoop").postASAP(function() import("ZoEventLoop").sleep(0.1); print("quit"); p:quit() end)]] },
      status = 0, output = "quit\n" },
    { name = "a stopped server that a global still holds lets the host end",
      args = { "-e", [[server = assert(import("ZoHttpServer").run("127.0.0.1:0", {}))
        server:stopServer()
        print("stopped")]] },
      status = 0, output = "^stopped\n$" },
    { name = "an error", args = { "-e", "local function f() error('boom') end f()" },
      status = 1, output = "boom.*stack traceback" },
    { name = "a task that waits for ever", args = { "-e", "import('ZoEventLoop').wait({})" },
      status = 1, output = "deadlock: 1 task" },
    { name = "a syntax error", args = { "-e", "this is not Lua" }, status = 1, output = "zohost: " },
  }
  for _, c in ipairs(cases) do
    local out, status = zohost(unpack(c.args))
    checkeq(status, c.status, c.name)
    check(string.find(out, c.output), c.name .. ": " .. out)
  end
end)

case("SIGTERM and SIGINT run the shutdown listeners in priority order, then exit 0", function()
  local script = writeTemp([[
    local ZoShutdown = import "ZoShutdown"
    ZoShutdown.registerShutdownListener("late", 300, function() print("late") end)
    ZoShutdown.registerShutdownListener("early", 100, function() print("early") end)
    ZoShutdown.registerShutdownListener { name = "middle", priority = 200,
      applicationWillTerminate = function() print("middle") end }
    print("ready")
    io.stdout:flush()
    import("ZoEventLoop").sleep(60)
    print("not reached")
  ]])
  for _, signal in ipairs({ "TERM", "INT" }) do
    local out = os.tmpname()
    local text, status = shell(string.format(
      "%s %s > %s 2>&1 & pid=$!; i=0; while ! grep -q ready %s && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
      .. "kill -%s $pid; wait $pid; echo \"exit $?\" >> %s; cat %s",
      shellQuote(ZOHOST), script, out, out, signal, out, out))
    os.remove(out)
    checkeq(status, 0)
    checkeq(text, "ready\nearly\nmiddle\nlate\nexit 0\n", signal)
  end
  os.remove(script)
end)

case("at termination each queue processor runs its own state's shutdown listeners", function()
  local marks = os.tmpname()
  local script = writeTemp(string.format([[
    local ZoWorkerThreads = import "ZoWorkerThreads"
    local ZoShutdown = import "ZoShutdown"
    ZoShutdown.registerShutdownListener("main", 100, function() print("main listener") end)
    local registered = import("ZoAlternateUniverseSupport").makeTransitQueue()
    local processors = {}
    for i = 1, 2 do
      processors[i] = ZoWorkerThreads.makeQueueProcessor("worker " .. i, function(path, q, i, busy)
        import("ZoShutdown").registerShutdownListener("worker", 201, function()
          local f = assert(io.open(path .. i, "w"))
          f:write("worker listener ", i)
          f:close()
        end)
        q:enqueue(i)
        -- A job still running at termination ends before the listeners run.
        if busy then import("ZoAlternateUniverseSupport").makeTransitQueue():dequeue(true, 0.5) end
      end)
      processors[i]:enqueue(nil, %q, registered, i, i == 2)
    end
    registered:dequeue(true, 5)
    registered:dequeue(true, 5)
    print("ready")
    io.stdout:flush()
    import("ZoEventLoop").sleep(60)
  ]], marks))
  local out = os.tmpname()
  local text, status = shell(string.format(
    "%s %s > %s 2>&1 & pid=$!; i=0; while ! grep -q ready %s && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
    .. "kill -TERM $pid; wait $pid; echo \"exit $?\" >> %s; cat %s",
    shellQuote(ZOHOST), script, out, out, out, out))
  os.remove(out)
  os.remove(script)
  checkeq(status, 0)
  checkeq(text, "ready\nmain listener\nexit 0\n")
  for i = 1, 2 do
    local f = io.open(marks .. i, "r")
    checkeq(f and f:read("*a"), "worker listener " .. i)
    if f then f:close() end
    os.remove(marks .. i)
  end
  os.remove(marks)
end)
