-- The Lua HTTP server and its native listener, answered on the main thread
-- while curl and Python clients talk to it on loopback.

local fx = dofile("http_fixture.lua")
local ZoEventLoop = import "ZoEventLoop"
local ZoHttpServer = import "ZoHttpServer"
local ZoWorkerThreads = import "ZoWorkerThreads"
local ZoSystemInfo = import "ZoSystemInfo"
local ZoVersion = import "ZoVersion"

local MARKER = "async\0async"
local SLOT_ASSERTION = "Assertion failed: (1 == _InterlockedCompareExchange( (volatile long*) "
  .. "( &self->async_connections[ asyncIndex ].inUse ), 0, 1 ))"

local function newListener()
  return _BUNDLE:getCFunction("ZoHttpServer_createListener_L")()
end

local function noAction()
  return ZoWorkerThreads.makeMainThreadAction(function() end)
end

-- Handlers that keep every message (and its response) and then call
-- answer(message, response) when given.
local function recorder(answer)
  local handlers = { messages = {}, responses = {} }
  function handlers.GET(self, message, response)
    table.insert(self.messages, message)
    table.insert(self.responses, response)
    if answer then
      answer(message, response)
    end
  end
  return handlers
end

-- A certificate and its key in one file, for "s" ports; removed by the
-- caller with its folder.
local function makeServerPem()
  local dir = fx.tempDir()
  local cert, key = fx.makeCertificate(dir)
  fx.writeFile(dir .. "/server.pem", fx.readFile(cert) .. fx.readFile(key))
  return dir, dir .. "/server.pem"
end

local function request(method, target, headers, body)
  local lines = { string.format("%s %s HTTP/1.1", method, target), "Host: 127.0.0.1" }
  for _, h in ipairs(headers or {}) do
    table.insert(lines, h)
  end
  return table.concat(lines, "\r\n") .. "\r\n\r\n" .. (body or "")
end

-- Handlers that park every request for /park by long pull (in the list
-- they give) and answer others with `answer`.
local function parking(answer)
  local parked = {}
  local handlers = {}
  function handlers.GET(_, message, response)
    if message.uri == "/park" then
      check(response:prepareForLongPull(), "a slot was free")
      table.insert(parked, response)
    else
      response.data = answer
    end
  end
  return parked, handlers
end

-- ---- request cargo -----------------------------------------------------------

fx.case("a GET reaches Lua as the 13-entry request table without body entries", function()
  local h = recorder(function(_, response) response.data = "ok" end)
  local _, port = fx.start(h)
  local r = fx.parse(fx.raw(port, request("GET", "/path/x?q=1&r=2", { "X-Test: yes" })))
  checkeq(r.status, 200)
  local m = h.messages[1]
  check(hasmethod(m.queue, "enqueue"), "queue is a transit queue")
  checkeq(m.async_number, 0)
  checkeq(m.request_method, "GET")
  checkeq(m.uri, "/path/x")
  checkeq(m.http_version, "1.1")
  checkeq(m.query_string, "q=1&r=2")
  checkeq(m.remote_ip, "127.0.0.1")
  check(type(m.remote_port) == "number" and m.remote_port > 0, "remote_port")
  checkeq(type(m.status_code), "number")
  checkeq(m.is_ssl, false)
  checkeq(m.headers["X-Test"], "yes")
  checkeq(m.headers.Host, "127.0.0.1")
  checkeq(m.content, nil)
  checkeq(m.contentLength, nil)
  -- remote_user and log_message are absent: 11 of the 13 entries remain.
  checkeq(fx.countKeys(m), 11)
end)

fx.case("POST bodies: zero bytes, zero bytes inside, 3 MiB, a lower-case length header", function()
  local big = string.rep("0123456789abcde\0", 3 * 65536)
  local rows = {
    { name = "with body", header = "Content-Length", body = "a\0b\0c", content = "a\0b\0c", length = 5 },
    { name = "empty body", header = "Content-Length", body = "", content = nil, length = 0 },
    { name = "3 MiB", header = "Content-Length", body = big, content = big, length = #big },
    { name = "lower-case header", header = "content-length", body = "hello", content = nil, length = nil },
  }
  local h = recorder(function(_, response) response.data = "ok" end)
  local _, port = fx.start(h)
  for i, row in ipairs(rows) do
    local head = row.header .. ": " .. #row.body
    local r = fx.parse(fx.raw(port, request("POST", "/post", { head }, row.body)))
    checkeq(r.status, 200, row.name)
    local m = h.messages[i]
    checkeq(m.contentLength, row.length, row.name)
    checkeq(m.content and #m.content, row.content and #row.content, row.name)
    check(m.content == row.content, row.name .. ": content arrived whole")
  end
  checkeq(#big, 3 * 1024 * 1024)
  -- 15 entries, of which query_string, remote_user and log_message are absent.
  checkeq(fx.countKeys(h.messages[1]), 12)
end)

fx.case("untrusted body lengths are answered by the engine and never reach Lua", function()
  local rows = {
    { name = "negative", head = "Content-Length: -5", body = "", status = 400 },
    { name = "cannot be allocated", head = "Content-Length: 99999999999999999999", body = "", status = 413 },
    { name = "ends early", head = "Content-Length: 100", body = "only ten!!", status = 400, halfClose = true },
  }
  local h = recorder(function(_, response) response.data = "ok" end)
  local _, port = fx.start(h)
  for _, row in ipairs(rows) do
    local text = fx.raw(port, request("POST", "/post", { row.head }, row.body), { halfClose = row.halfClose })
    checkeq(fx.parse(text).status, row.status, row.name)
  end
  checkeq(#h.messages, 0)
end)

-- ---- async slots, marker and long pull ----------------------------------

-- The engine has two workers: a parked request that kept one would stop the
-- server after the second. Slots beyond the first 24 are made as needed.
fx.case("40 requests parked by long pull hold no worker; each gets its own answer", function()
  local parked, handlers = parking("normal")
  local _, port = fx.start(handlers)
  local jobs = {}
  for i = 1, 40 do
    jobs[i] = fx.curlJob(port, "/park")
  end
  fx.waitFor(function() return #parked == 40 end, "40 parked requests")
  local numbers = {}
  for _, response in ipairs(parked) do
    numbers[response._message.async_number] = true
  end
  for n = 0, 39 do
    check(numbers[n], "slot " .. n .. " in use")
  end

  for _ = 1, 3 do
    local plain = fx.get(port, "/plain")
    checkeq(plain.status, 200)
    checkeq(plain.body, "normal")
  end

  for _, response in ipairs(parked) do
    response.data = "parked " .. response._message.async_number
    response:transmit()
  end
  local answered = {}
  for _, job in ipairs(jobs) do
    local n = tonumber(string.match(fx.curlResult(job).body or "", "^parked (%d+)$"))
    check(n and not answered[n], "each parked request gets its own answer")
    answered[n] = true
  end
end)

fx.case("only the exact 11-byte marker defers; look-alikes are written as they are", function()
  local deferred
  local handlers = {}
  function handlers.GET(_, message)
    local replies = { ["/space"] = "async async", ["/short"] = "async", ["/long"] = MARKER .. "X",
                      ["/marker"] = MARKER }
    message.queue:enqueue(replies[message.uri])
    if message.uri == "/marker" then
      deferred = message
    end
  end
  local server, port = fx.start(handlers)
  for _, target in ipairs({ "/space", "/short", "/long" }) do
    local expected = ({ ["/space"] = "async async", ["/short"] = "async", ["/long"] = MARKER .. "X" })[target]
    checkeq(fx.raw(port, request("GET", target)), expected, target)
  end
  local job = fx.rawJob(port, request("GET", "/marker"))
  fx.waitFor(function() return deferred ~= nil end, "the deferred request")
  ZoEventLoop.sleep(0.1)
  check(not fx.done(job), "a deferred connection stays open")
  local text = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"
  server:sendAsyncResponse(deferred.async_number, text)
  checkeq(fx.finish(job), text)

  -- The slot is free again: a second completion writes nothing.
  checkerror(SLOT_ASSERTION, server.sendAsyncResponse, server, deferred.async_number, "again")
  for _, index in ipairs({ -1, 23, 24 }) do
    checkerror(SLOT_ASSERTION, server.sendAsyncResponse, server, index, "x")
  end
end)

fx.case("long pull with a slot answers later through sendAsyncResponse, once", function()
  local kept
  local handlers = {}
  function handlers.GET(_, message, response)
    checkeq(response:prepareForLongPull(), true)
    kept = response
    ZoEventLoop.postASAP(function()
      ZoEventLoop.sleep(0.1)
      response.data = "pulled"
      response:transmit()
    end)
  end
  local _, port = fx.start(handlers)
  local r = fx.get(port, "/pull")
  checkeq(r.status, 200)
  checkeq(r.body, "pulled")
  checkeq(kept.data, nil)
  checkerror(SLOT_ASSERTION, kept.transmit, kept)
end)

fx.case("a client that stops reading a long-pull reply does not hold the main thread", function()
  -- Far more than the socket buffers of both ends hold.
  local big = string.rep("0123456789abcdef", 1024 * 1024)
  local pending = {}
  local handlers = {}
  function handlers.GET(_, message, response)
    checkeq(response:prepareForLongPull(), true)
    pending[message.uri] = response
  end
  local function answer(uri)
    fx.waitFor(function() return pending[uri] ~= nil end, uri)
    pending[uri].data = big
    pending[uri]:transmit()
  end
  local dir, pem = makeServerPem()
  local rows = { { name = "plain", ports = "127.0.0.1:0" }, { name = "TLS", ports = "127.0.0.1:0s", tls = true } }
  for _, row in ipairs(rows) do
    local server = fx.track(assert(ZoHttpServer.run(row.ports, handlers, nil, row.tls and pem or nil)))
    local go = dir .. "/go-" .. row.name
    local stalled = fx.rawJob(server.dynamic_port, request("GET", "/stalled"), { tls = row.tls, readAfter = go })
    -- The client reads nothing until the file exists: transmit returning
    -- first shows that the engine sends the reply as the client takes it.
    answer("/stalled")
    fx.writeFile(go, "")
    local late, rc = fx.finish(stalled)
    checkeq(rc, 0, row.name .. ": the client was still waiting when transmit returned")
    checkeq(#fx.parse(late).body, #big, row.name .. ": a late reader gets every byte")

    local whole = fx.rawJob(server.dynamic_port, request("GET", "/whole"), { tls = row.tls })
    answer("/whole")
    local r = fx.parse(fx.finish(whole))
    checkeq(r.header["content-length"], tostring(#big), row.name)
    checkeq(#r.body, #big, row.name .. ": a reading client gets every byte")
    check(r.body == big, row.name .. ": the bytes in order")
    pending = {}
  end
  fx.removeTree(dir)
end)

fx.case("willStopServer frees waiting workers within 0.2 s; the stop closes held connections", function()
  local h = recorder(function(message, response)
    if message.uri == "/defer" then
      response:prepareForLongPull()
    end
  end)
  local server, port = fx.start(h)
  local jobs = { fx.curlJob(port, "/defer") }
  fx.waitFor(function() return #h.messages == 1 end, "the deferred request")
  jobs[2] = fx.curlJob(port, "/hang")
  jobs[3] = fx.curlJob(port, "/hang")
  fx.waitFor(function() return #h.messages == 3 end, "two waiting workers")

  server:willStopServer()
  -- Both workers were waiting for replies; once they notice the flag they
  -- take the next connection.
  local started = fx.now()
  jobs[4] = fx.curlJob(port, "/after")
  fx.waitFor(function() return #h.messages == 4 end, "a worker to come free", 3)
  check(fx.now() - started < 1.5, "a worker came free within 0.2 s of the flag (plus client start)")
  -- The flag is up: that callback returned at once, nothing was written.
  server:stopServer()
  for i, job in ipairs(jobs) do
    local r = fx.curlResult(job)
    checkeq(r.rc, 52, "request " .. i .. " sees the connection close without a reply")
  end
end)

fx.case("a collected running listener stops its engine and closes what it held", function()
  local port, job
  -- The listener lives only in this task, so nothing holds it afterwards.
  ZoEventLoop.pcall(function()
    local listener = newListener()
    _, port = listener:startServer(nil, nil, noAction())
    job = fx.curlJob(port, "/never")
    fx.waitFor(function() return listener.requestQueue:count() == 1 end, "the queued request")
  end)
  collectgarbage("collect")
  collectgarbage("collect")
  checkeq(fx.curlResult(job).rc, 52)
  checkeq(fx.get(port, "/").rc, 7, "nothing listens any more")
end)

fx.case("listener states: stop before start, queue and port before and after", function()
  local listener = newListener()
  listener:stopServer()
  checkeq(listener.requestQueue, nil)
  checkeq(listener.dynamic_port, 0)
  local action = noAction()
  local ok, port = listener:startServer(nil, nil, action)
  checkeq(ok, true)
  check(type(port) == "number" and port > 0, "a port of the system's choice")
  checkeq(listener.dynamic_port, port)
  check(listener.requestQueue ~= nil, "a request queue while running")
  checkerror("Assertion failed", listener.startServer, listener, nil, nil, action)
  listener:willStopServer()
  listener:stopServer()
  checkeq(listener.requestQueue, nil)
  checkeq(listener.dynamic_port, port)
  checkerror("Assertion failed", listener.startServer, listener, nil, nil, action)

  local server, serverPort = fx.start({})
  checkeq(server.dynamic_port, serverPort)
  check(server.requestQueue ~= nil, "server object reaches the listener's queue")
  checkerror("cannot restart http server", server.startServer, server)
  server:stopServer()
  checkeq(server.requestQueue, nil)
  checkerror("cannot restart http server", server.startServer, server)
end)

fx.case("a port in use fails the start with the listener's assertion", function()
  local _, port = fx.start({})
  checkerror("Assertion failed: self->server", ZoHttpServer.run, "127.0.0.1:" .. port, {})
end)

-- ---- handlers and the response text -----------------------------------------

fx.case("the handler is chosen by method, then GET, then POST; none gives 501", function()
  local function answering(name)
    return function(_, _, response) response.data = name end
  end
  local rows = {
    { handlers = { GET = answering("GET") }, method = "HEAD", body = "GET" },
    { handlers = { POST = answering("POST") }, method = "HEAD", body = "POST" },
    { handlers = { GET = answering("GET"), POST = answering("POST") }, method = "PUT", body = "GET" },
    { handlers = { HEAD = answering("HEAD"), GET = answering("GET") }, method = "HEAD", body = "HEAD" },
    { handlers = { POST = answering("POST") }, method = "POST", body = "POST" },
    { handlers = {}, method = "GET", status = 501, reason = "Not Implemented" },
  }
  for i, row in ipairs(rows) do
    local _, port = fx.start(row.handlers)
    local r = fx.parse(fx.raw(port, request(row.method, "/")))
    checkeq(r.status, row.status or 200, "row " .. i)
    if row.body then
      checkeq(r.body, row.body, "row " .. i)
    else
      checkeq(r.reason, row.reason, "row " .. i)
    end
  end
end)

fx.case("the response text: CR LF lines, default headers in front and in order", function()
  local serverText = string.format("%s/%s (Linux %s %s 64Bit)", ZoVersion.PRODUCT, ZoVersion.VERSION,
                                   table.concat(ZoSystemInfo.getOSVersion(), "."), ZoSystemInfo.architecture())
  local handlers = {}
  function handlers.GET(_, message, response)
    if message.uri == "/hi" then
      response:addHeader("X-Own", "1")
      response.data = "hi"
    elseif message.uri == "/type" then
      response:addHeader("Content-Type", "text/plain")
      response.data = "x"
    elseif message.uri == "/lower" then
      response:addHeader("content-type", "text/plain")
      response.data = "x"
    else
      response:transmit()
    end
  end
  local _, port = fx.start(handlers)

  local r = fx.parse(fx.raw(port, request("GET", "/hi")))
  checkeq(r.lines[1], "HTTP/1.1 200 OK")
  checkeq(r.lines[2], "Content-Length: 2")
  checkeq(r.lines[3], "Content-Type: text/html; charset=UTF-8")
  checkeq(r.lines[4], "Connection: keep-alive")
  checkeq(r.lines[5], "Server: " .. serverText)
  check(string.match(r.lines[6], "^Date: %a%a%a, %d%d %a%a%a %d%d%d%d %d%d:%d%d:%d%d GMT$"), r.lines[6])
  checkeq(r.lines[7], "X-Own: 1")
  checkeq(#r.lines, 7)
  checkeq(r.body, "hi")
  check(not string.find(r.head, "[^\r]\n"), "every head line ends in CR LF")

  local empty = fx.raw(port, request("GET", "/empty"))
  checkeq(string.sub(empty, -4), "\r\n\r\n", "the head ends with an empty line")
  checkeq(fx.parse(empty).header["content-length"], "0")
  checkeq(fx.parse(empty).body, "")

  local own = fx.parse(fx.raw(port, request("GET", "/type")))
  checkeq(own.lines[2], "Content-Length: 1")
  checkeq(own.lines[3], "Connection: keep-alive")
  checkeq(own.lines[6], "Content-Type: text/plain")

  local lower = fx.parse(fx.raw(port, request("GET", "/lower")))
  checkeq(lower.lines[3], "Content-Type: text/html; charset=UTF-8")
  checkeq(lower.lines[7], "content-type: text/plain")
end)

fx.case("status texts follow the status; unknown codes say Unknown", function()
  local rows = {
    { 200, "OK" }, { 302, "Found" }, { 404, "Not Found" }, { 413, "Request Entity Too Large" },
    { 418, "Unknown" }, { 505, "HTTP Version not supported" }, { 299, "Custom", "Custom" },
  }
  local handlers = {}
  function handlers.GET(_, message, response)
    local row = rows[tonumber(message.query_string)]
    response.status = row[1]
    response.statusCode = row[3]
    response.data = ""
  end
  local _, port = fx.start(handlers)
  for i, row in ipairs(rows) do
    local r = fx.parse(fx.raw(port, request("GET", "/?" .. i)))
    checkeq(r.lines[1], string.format("HTTP/1.1 %d %s", row[1], row[2]))
  end
end)

fx.case("two requests queued before the main thread runs are drained by one firing", function()
  local tasks = {}
  local handlers = {}
  function handlers.GET(_, _, response)
    table.insert(tasks, (coroutine.running()))
    response.data = "ok"
  end
  local server, port = fx.start(handlers)
  local jobs = { fx.curlJob(port, "/1"), fx.curlJob(port, "/2") }
  -- Keep the main thread busy until both requests wait in the queue.
  local deadline = fx.now() + 10
  while server.requestQueue:count() < 2 and fx.now() < deadline do
    os.execute("sleep 0.01")
  end
  checkeq(server.requestQueue:count(), 2)
  for _, job in ipairs(jobs) do
    checkeq(fx.curlResult(job).body, "ok")
  end
  checkeq(#tasks, 2)
  check(tasks[1] == tasks[2], "both handlers ran in the same firing of the action")
end)

fx.case("a failing handler is logged with its traceback and answered 500", function()
  local handlers = {}
  function handlers.GET(_, message, response)
    if message.uri == "/fail" then
      error("handler broke")
    end
    response.data = "fine"
  end
  local _, port = fx.start(handlers)
  local r
  local log = fx.captureLog(function()
    r = fx.get(port, "/fail")
  end)
  checkeq(r.status, 500)
  checkeq(r.reason, "Internal Server Error")
  checkeq(r.body, "Internal Server Error\n")
  checkeq(r.header["content-type"], "text/plain")
  check(string.find(log, "ERROR ZoHttpServer", 1, true), log)
  check(string.find(log, "handler broke", 1, true), log)
  check(string.find(log, "stack traceback", 1, true), log)
  checkeq(fx.get(port, "/next").body, "fine")
end)

fx.case("over TLS: is_ssl, a direct reply and a long-pull reply through the SSL layer", function()
  local dir, pem = makeServerPem()
  local handlers = {}
  function handlers.GET(_, message, response)
    local text = string.format("%s ssl=%s", message.uri, tostring(message.is_ssl))
    if message.uri == "/pull" then
      checkeq(response:prepareForLongPull(), true)
      ZoEventLoop.postASAP(function()
        ZoEventLoop.sleep(0.05)
        response.data = text
        response:transmit()
      end)
    else
      response.data = text
    end
  end
  local server = fx.track(assert(ZoHttpServer.run("127.0.0.1:0s", handlers, nil, pem)))
  for _, target in ipairs({ "/direct", "/pull" }) do
    local out, curlRc = fx.run(string.format("curl -sk --max-time 20 https://127.0.0.1:%d%s",
                                             server.dynamic_port, target))
    checkeq(curlRc, 0, target)
    checkeq(out, target .. " ssl=true")
  end
  fx.removeTree(dir)
end)

-- ---- kept connections ------------------------------------------------------

local function keptRequest(target, lines, version)
  local text = string.format("GET %s HTTP/%s\r\nHost: 127.0.0.1\r\n", target, version or "1.1")
  return text .. table.concat(lines or {}, "\r\n") .. (lines and #lines > 0 and "\r\n" or "") .. "\r\n"
end

fx.case("kept connections: 100 calls on one, then the request or the handler ends it", function()
  local handlers = {}
  function handlers.GET(_, message, response)
    if message.uri == "/close" then
      response.closeConnection = true
    elseif message.uri == "/own" then
      response:addHeader("Connection", "close")
    end
    response.data = message.uri
  end
  local _, port = fx.start(handlers)
  local outcomes, rc = fx.kept(port, { { "repeat", 100, { { "send", keptRequest("/n") }, { "reply" } } },
                                       { "closed" } })
  checkeq(rc, 0)
  checkeq(#outcomes, 101)
  for i = 1, 100 do
    checkeq(outcomes[i].status, 200, "call " .. i)
    checkeq(outcomes[i].body, "/n", "call " .. i)
    checkeq(outcomes[i].connection, "keep-alive", "call " .. i)
  end
  checkeq(outcomes[101], false, "the connection stays after 100 calls")

  local rows = {
    { name = "HTTP/1.1 close", version = "1.1", lines = { "Connection: close" }, connection = "close" },
    { name = "a token list", version = "1.1", lines = { "Connection: TE, Close" }, connection = "close" },
    { name = "HTTP/1.0", version = "1.0", connection = "close" },
    { name = "HTTP/1.0 keep-alive", version = "1.0", lines = { "Connection: Keep-Alive" }, connection = "keep-alive" },
    { name = "closeConnection", target = "/close", version = "1.1", connection = "close" },
    { name = "the handler's own header", target = "/own", version = "1.1", connection = "close" },
  }
  for _, row in ipairs(rows) do
    local r = fx.kept(port, { { "send", keptRequest(row.target or "/x", row.lines, row.version) }, { "reply" },
                              { "closed" } })
    checkeq(r[1].status, 200, row.name)
    checkeq(r[1].connection, row.connection, row.name)
    checkeq(r[2], row.connection == "close", row.name .. ": closed after the reply")
  end
end)

fx.case("a long pull is answered on a kept connection, and the next request is served on it", function()
  local parked, handlers = parking("next")
  local _, port = fx.start(handlers)
  local job = fx.keptJob(port, { { "send", keptRequest("/park") }, { "reply" }, { "send", keptRequest("/next") },
                                 { "reply" }, { "send", keptRequest("/park") }, { "reply" }, { "closed" } })
  fx.waitFor(function() return #parked == 1 end, "the first long pull")
  ZoEventLoop.sleep(0.1)
  parked[1].data = "late"
  parked[1]:transmit()
  fx.waitFor(function() return #parked == 2 end, "the second long pull on the same connection")
  parked[2].data = "last"
  parked[2].closeConnection = true
  parked[2]:transmit()
  local outcomes, rc = fx.keptResult(job)
  checkeq(rc, 0)
  checkeq(outcomes[1].body, "late")
  checkeq(outcomes[1].connection, "keep-alive")
  checkeq(outcomes[2].body, "next")
  checkeq(outcomes[3].body, "last")
  checkeq(outcomes[3].connection, "close")
  checkeq(outcomes[4], true, "closed after the long pull that said close")
end)

-- ---- the body limit ----------------------------------------------------------

local function postHead(length, lines)
  return string.format("POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n", length,
                       table.concat(lines or {}, ""))
end

fx.case("a body over the limit is refused with 413 before it is sent; one within costs about twice", function()
  local handlers = {}
  function handlers.POST(_, message, response)
    response.data = tostring(message.contentLength)
  end
  local _, port = fx.start(handlers)
  local huge = 300 * 1024 * 1024
  local before = fx.residentKiB("VmRSS")
  local rows = {
    { name = "Expect: 100-continue", lines = { "Expect: 100-continue\r\n" } },
    { name = "without Expect" },
  }
  for _, row in ipairs(rows) do
    -- The 413 comes on the head alone; what the client sends after it is
    -- not taken but for what the sockets' buffers hold.
    local r = fx.kept(port, { { "send", postHead(huge, row.lines) }, { "reply" }, { "zeros", huge }, { "closed" } })
    checkeq(r[1].status, 413, row.name)
    checkeq(r[1].connection, "close", row.name)
    check(tonumber(r[2]) < 64 * 1024 * 1024, row.name .. ": the server took " .. r[2] .. " bytes")
    checkeq(r[3], true, row.name .. ": closed after the 413")
    checkeq(fx.get(port, "/next", "-X POST -d x").body, "1", row.name .. ": the next request is answered")
  end
  check(fx.residentKiB("VmRSS") - before < 32 * 1024, "resident memory stayed")

  -- At the limit: the peak is the cargo's copy and Lua's, not more.
  local limit = 16 * 1024 * 1024
  collectgarbage("collect")
  fx.writeFile("/proc/self/clear_refs", "5")
  before = fx.residentKiB("VmRSS")
  local r = fx.kept(port, { { "send", postHead(limit) }, { "zeros", limit }, { "reply" } })
  checkeq(r[2].status, 200)
  checkeq(r[2].body, tostring(limit))
  -- A sanitizer's shadow memory grows with what the program touches.
  if (os.getenv("TEST_SANITIZER") or "") == "" then
    local peak = fx.residentKiB("VmHWM") - before
    check(peak < 2.5 * limit / 1024, "peak " .. peak .. " KiB for a body of " .. limit / 1024 .. " KiB")
  end
  checkeq(fx.kept(port, { { "send", postHead(limit + 1) }, { "reply" } })[1].status, 413)
end)

fx.case("maxBodySize and workers are run's options; bad values raise", function()
  local handlers = {}
  function handlers.POST(_, message, response)
    response.data = tostring(message.contentLength)
  end
  local server = fx.track(assert(ZoHttpServer.run("127.0.0.1:0", handlers, nil, nil, nil,
                                                  { maxBodySize = 10, workers = 3 })))
  local port = server.dynamic_port
  checkeq(fx.get(port, "/", "-X POST -d 0123456789").body, "10")
  checkeq(fx.get(port, "/", "-X POST -d 0123456789A").status, 413)
  for _, options in ipairs({ { maxBodySize = -1 }, { maxBodySize = 1.5 }, { maxBodySize = "10" },
                             { workers = 0 }, { workers = 65 } }) do
    local key = next(options)
    checkerror(key .. ": a whole number", ZoHttpServer.run, "127.0.0.1:0", handlers, nil, nil, nil, options)
  end
end)
