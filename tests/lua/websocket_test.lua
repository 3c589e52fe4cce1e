-- WebSockets of the Lua servers: accepting upgrades, messages both ways,
-- pings, subprotocols, close codes, the guard on upgrades, services, the
-- example's /app/ws, with Python websockets, curl and headless Chromium on
-- loopback. The example's case uses port 19570: ctest runs the suite under
-- the port_19570 resource lock.

local fx = dofile("http_fixture.lua")
local ZoEventLoop = import "ZoEventLoop"
local ZoHttpServer = import "ZoHttpServer"

local MIB = 1024 * 1024

-- The Python client on `url` following `steps`, in the background;
-- options: origin, protocols (a list).
local function clientJob(url, steps, options)
  options = options or {}
  local base = os.tmpname()
  fx.writeFile(base .. ".in", fx.pythonLiteral(steps))
  local extra = ""
  if options.origin then
    extra = extra .. " --origin " .. fx.quote(options.origin)
  end
  if options.protocols then
    extra = extra .. " --protocols " .. fx.quote(table.concat(options.protocols, ","))
  end
  return fx.spawn(string.format("%s websocket_client.py %s %s.in --timeout %d%s", fx.PYTHON, fx.quote(url),
                                base, fx.COMMAND_TIMEOUT, extra), base)
end

-- The client's outcomes and exit status.
local function clientResult(job)
  local text, rc, err = fx.finish(job)
  local chunk = loadstring(text or "")
  check(chunk, "client output: " .. tostring(text) .. tostring(err))
  return chunk(), rc, err
end

local function client(url, steps, options)
  return clientResult(clientJob(url, steps, options))
end

-- A ZoHttpServer whose GET accepts every upgrade (with the first protocol
-- offered) and whose WebSockets echo, but for a few commands:
--   "protocol"            sends back protocol() (or "none")
--   "ping"                sends a ping, then "pinged" or "not pinged"
--   "close CODE REASON"   closes with them
--   "fail"                raises in onMessage
-- `state` records the requests (messages), the open sockets, each close as
-- {code, reason, sendAfter}, the number of echoes sent, and afterClose:
-- what close, a second close and a send gave after "close ...".
local function echoServer(options)
  local state = { requests = {}, closes = {}, sockets = {}, echoes = 0 }
  local handlers = {}
  function handlers.GET(_, message, response)
    table.insert(state.requests, message)
    if message.upgrade ~= "websocket" then
      response.data = "plain"
      return
    end
    local ws = assert(response:acceptWebSocket(message.websocketProtocols[1]))
    table.insert(state.sockets, ws)
    ws.onMessage = function(data, isBinary)
      local code, reason = string.match(data, "^close (%d+) ?(.*)$")
      if code then
        local closed = ws:close(tonumber(code), reason)
        local again = ws:close()
        local sent, why = ws:send("after close")
        state.afterClose = { closed, again, sent, why }
      elseif data == "protocol" then
        ws:send(ws:protocol() or "none")
      elseif data == "ping" then
        ws:send(ws:ping() and "pinged" or "not pinged")
      elseif data == "fail" then
        error("onMessage failed on purpose")
      else
        ws:send(data, isBinary and "binary" or "text")
        state.echoes = state.echoes + 1
      end
    end
    ws.onClose = function(code, reason)
      local sent = ws:send("after the close")
      table.insert(state.closes, { code = code, reason = reason, sendAfter = sent })
    end
  end
  local server = fx.track(assert(ZoHttpServer.run("127.0.0.1:0", handlers, nil, nil, nil, options)))
  state.port = server.dynamic_port
  state.url = "ws://127.0.0.1:" .. state.port
  state.server = server
  return state
end

local function waitForCloses(state, count)
  fx.waitFor(function() return #state.closes >= count end, count .. " close events")
end

-- ---- messages ---------------------------------------------------------------

fx.case("echo: text, binary and 1 MiB of each come back as they were sent", function()
  local state = echoServer()
  local outcomes, rc = client(state.url .. "/echo", {
    { "text", "hello" }, { "receive" },
    { "text", "gr\195\188\195\159e" }, { "receive" },
    { "binary", "\0\1\2\255" }, { "receive" },
    { "text", "" }, { "receive" },
    { "pattern", MIB, "text" }, { "receive_pattern" },
    { "pattern", MIB, "binary" }, { "receive_pattern" },
    { "close", 1000, "done" },
  })
  checkeq(rc, 0)
  check(deepEqual(outcomes, {
    { binary = false, data = "hello" },
    { binary = false, data = "gr\195\188\195\159e" },
    { binary = true, data = "\0\1\2\255" },
    { binary = false, data = "" },
    { binary = false, length = MIB, intact = true },
    { binary = true, length = MIB, intact = true },
    { code = 1000, reason = "done" },
  }), "outcomes")
  waitForCloses(state, 1)
  checkeq(state.closes[1].code, 1000)
  checkeq(state.closes[1].reason, "done")
  checkeq(state.closes[1].sendAfter, false, "send in onClose")
  local request = state.requests[1]
  checkeq(request.upgrade, "websocket")
  checkeq(request.uri, "/echo")
  checkeq(#request.websocketProtocols, 0)
end)

fx.case("many messages in a row come back in order", function()
  local state = echoServer()
  local steps = {}
  for i = 1, 200 do
    steps[#steps + 1] = { "text", "m" .. i }
  end
  steps[#steps + 1] = { "until", "m200" }
  local outcomes, rc = client(state.url .. "/", steps)
  checkeq(rc, 0)
  checkeq(outcomes[1], 199, "messages before the last")
end)

-- ---- close ------------------------------------------------------------------

fx.case("the client's close code and reason reach onClose", function()
  local rows = {
    { name = "normal", code = 1000, reason = "bye" },
    { name = "going away", code = 1001, reason = "" },
    { name = "the application's own", code = 4321, reason = "app reason" },
    { name = "no code", code = 0, expect = 1005, reason = "" },
  }
  local state = echoServer()
  for i, row in ipairs(rows) do
    local outcomes, rc = client(state.url .. "/", { { "close", row.code, row.reason } })
    checkeq(rc, 0, row.name)
    waitForCloses(state, i)
    checkeq(state.closes[i].code, row.expect or row.code, row.name)
    checkeq(state.closes[i].reason, row.reason, row.name)
    checkeq(outcomes[1].code, row.expect or row.code, row.name .. ": the code the server answered")
  end
end)

fx.case("close(code, reason) from the server reaches the client; onClose follows", function()
  local state = echoServer()
  local outcomes, rc = client(state.url .. "/", { { "text", "close 4001 done here" }, { "closed" } })
  checkeq(rc, 0)
  check(deepEqual(outcomes, { { code = 4001, reason = "done here" } }), "the client saw 4001")
  waitForCloses(state, 1)
  checkeq(state.closes[1].code, 4001)
  check(deepEqual(state.afterClose, { true, false, false, "closed" }), "close, close again, send")
end)

fx.case("close and send misuse raise", function()
  local state = echoServer()
  local job = clientJob(state.url .. "/", { { "closed" } })
  fx.waitFor(function() return #state.sockets == 1 end, "the WebSocket")
  local ws = state.sockets[1]
  checkerror("1005 is not a close code to send", ws.close, ws, 1005)
  checkerror("999 is not a close code to send", ws.close, ws, 999)
  checkerror("5000 is not a close code to send", ws.close, ws, 5000)
  checkerror("1000.5 is not a close code to send", ws.close, ws, 1000.5)
  checkerror("at most 123 bytes", ws.close, ws, 1000, string.rep("r", 124))
  checkerror("the data must be a string", ws.send, ws, 5)
  checkerror('the kind must be "text" or "binary"', ws.send, ws, "x", "ping")
  checkeq(ws:close(1000, string.rep("r", 123)), true)
  local outcomes = clientResult(job)
  check(deepEqual(outcomes, { { code = 1000, reason = string.rep("r", 123) } }), "the client saw the close")
end)

fx.case("stopServer ends open WebSockets with 1001; onClose runs before it returns", function()
  local state = echoServer()
  local jobs = {}
  for i = 1, 3 do
    jobs[i] = clientJob(state.url .. "/", { { "text", "hi" }, { "receive" }, { "closed" } })
  end
  fx.waitFor(function() return state.echoes == 3 end, "three echoes")
  state.server:stopServer()
  checkeq(#state.closes, 3, "close events")
  for i = 1, 3 do
    checkeq(state.closes[i].code, 1001)
    local outcomes = clientResult(jobs[i])
    checkeq(outcomes[2].code, 1001, "the client's close code")
  end
  checkeq(state.sockets[1]:send("x"), false)
end)

-- ---- ping, protocols, errors -------------------------------------------------

fx.case("pings both ways; protocol() is the subprotocol accepted", function()
  local state = echoServer()
  local outcomes, rc = client(state.url .. "/", {
    { "ping" }, { "text", "ping" }, { "receive" }, { "pinged" },
    { "protocol" }, { "text", "protocol" }, { "receive" },
  }, { protocols = { "chat.v2", "chat" } })
  checkeq(rc, 0)
  check(deepEqual(outcomes, { true, { binary = false, data = "pinged" }, true, "chat.v2",
                              { binary = false, data = "chat.v2" } }), "outcomes")
  check(deepEqual(state.requests[1].websocketProtocols, { "chat.v2", "chat" }), "offered protocols")
  outcomes = client(state.url .. "/", { { "protocol" }, { "text", "protocol" }, { "receive" } })
  checkeq(outcomes[1], nil, "no protocol offered")
  checkeq(outcomes[2].data, "none")
end)

fx.case("an error in onMessage is logged with its traceback; the WebSocket stays", function()
  local state = echoServer()
  local outcomes
  local log = fx.captureLog(function()
    outcomes = client(state.url .. "/", { { "text", "fail" }, { "text", "still here" }, { "receive" } })
  end)
  checkeq(outcomes[1].data, "still here")
  check(string.find(log, "WebSocket onMessage failed: .*onMessage failed on purpose"), log)
  check(string.find(log, "stack traceback", 1, true), log)
end)

fx.case("a handler that does not accept answers as usual; acceptWebSocket misuse raises", function()
  local errors = {}
  local handlers = {}
  function handlers.GET(_, message, response)
    if message.upgrade ~= "websocket" then
      local ok, err = pcall(response.acceptWebSocket, response)
      errors[#errors + 1] = err
      response.data = tostring(ok)
      return
    end
    local ok, err = pcall(response.acceptWebSocket, response, "not-offered")
    errors[#errors + 1] = err
    if message.uri == "/later" then
      ZoEventLoop.postASAP(function()
        response.status = 404
        response.data = "not here"
        response:transmit()
      end)
      return
    end
    response.status = 403
    response.data = tostring(ok)
  end
  local _, port = fx.start(handlers)
  local url = "ws://127.0.0.1:" .. port
  check(deepEqual((client(url .. "/now", {})), { { status = 403 } }), "refused at once")
  check(deepEqual((client(url .. "/later", {})), { { status = 404 } }), "refused later")
  checkeq(fx.get(port, "/plain").body, "false")
  check(string.find(errors[1], "did not offer not-offered", 1, true), errors[1])
  check(string.find(errors[3], "asks for no WebSocket", 1, true), errors[3])
end)

fx.case("curl: handshakes that the engine refuses give nil and the engine's answer", function()
  local results = {}
  local handlers = {}
  function handlers.GET(_, message, response)
    local ws, err = response:acceptWebSocket()
    results[#results + 1] = { ws = ws, err = err }
  end
  handlers.POST = handlers.GET
  local _, port = fx.start(handlers)
  local upgrade = "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
  local key = "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
  local rows = {
    { name = "no key", extra = upgrade .. "-H 'Sec-WebSocket-Version: 13'", status = 400 },
    { name = "version 8", extra = upgrade .. key .. "-H 'Sec-WebSocket-Version: 8'", status = 426 },
    { name = "POST", extra = upgrade .. key .. "-H 'Sec-WebSocket-Version: 13' -d x", status = 400 },
  }
  for i, row in ipairs(rows) do
    local r = fx.get(port, "/", row.extra)
    checkeq(r.status, row.status, row.name)
    checkeq(results[i].ws, nil, row.name)
    check(string.find(results[i].err, "not valid", 1, true), row.name .. ": " .. tostring(results[i].err))
  end
  checkeq(fx.get(port, "/", rows[2].extra).header["sec-websocket-version"], "13")
end)

-- ---- the guard --------------------------------------------------------------

fx.case("guard: an upgrade from another origin is refused with 403 before any handler", function()
  local state = echoServer({ allowedOrigins = { "http://127.0.0.2:8000" } })
  local rows = {
    { name = "another site", origin = "http://evil.example", status = 403 },
    { name = "null", origin = "null", status = 403 },
    { name = "another port", origin = "http://127.0.0.1:1", status = 403 },
    { name = "the server's own", origin = "http://127.0.0.1:" .. state.port },
    { name = "an allowed origin", origin = "http://127.0.0.2:8000" },
  }
  for _, row in ipairs(rows) do
    local before = #state.requests
    local outcomes, rc = client(state.url .. "/", { { "text", "hi" }, { "receive" } }, { origin = row.origin })
    if row.status then
      checkeq(rc, 4, row.name)
      checkeq(outcomes[1].status, row.status, row.name)
      checkeq(#state.requests, before, row.name .. ": no handler ran")
    else
      checkeq(rc, 0, row.name)
      checkeq(outcomes[1].data, "hi", row.name)
    end
  end
  local upgrade = "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
    .. "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
  local before = #state.requests
  checkeq(fx.get(state.port, "/", upgrade .. "-H 'Origin: http://evil.example'").status, 403, "curl")
  checkeq(fx.get(state.port, "/", upgrade .. "-H 'Host: evil.example'").status, 403, "curl, Host")
  checkeq(#state.requests, before, "no handler ran for curl")
end)

-- ---- services ---------------------------------------------------------------

fx.case("services dispatch upgrades by key; a client's result is not sent over a WebSocket", function()
  local service, port = fx.startService()
  local seen = {}
  assert(service:spawn("live", {
    GET = function(_, message, response)
      seen[#seen + 1] = message.uri
      if message.upgrade then
        local ws = response:acceptWebSocket()
        ws.onMessage = function(data) ws:send("live:" .. data) end
      end
      return "a result"
    end,
  }))
  local outcomes, rc = client("ws://127.0.0.1:" .. port .. "/live/feed/x", { { "text", "a" }, { "receive" } })
  checkeq(rc, 0)
  checkeq(outcomes[1].data, "live:a")
  checkeq(seen[1], "feed/x")
  checkeq(fx.get(port, "/live/page").body, "a result")
  local err
  outcomes, rc, err = client("ws://127.0.0.1:" .. port .. "/other/feed", {})
  checkeq(rc, 4, "no client of that key: " .. tostring(err))
  checkeq(outcomes[1].status, 200)
end)

-- ---- headless Chromium ------------------------------------------------------

-- Opens a WebSocket to `api`, sends a text and a binary message and closes
-- after both echoes. Its image "held" keeps the page loading until the
-- page has posted its "report", once the WebSocket closed.
local BROWSER_ECHO = [[
const held = new Image();
held.src = "held";
document.body.appendChild(held);
const ws = new WebSocket(api);
ws.binaryType = "arraybuffer";
let echoes = 0;
ws.onopen = () => { note("open"); ws.send("hello"); ws.send(new Uint8Array([1, 2, 255])); };
ws.onmessage = e => {
  note(typeof e.data === "string" ? "text:" + e.data : "binary:" + new Uint8Array(e.data).join(","));
  if (++echoes === 2) ws.close(1000, "bye");
};
ws.onerror = () => note("error");
ws.onclose = e => { note("close:" + e.code); fetch("report", { method: "POST", body: "done" }); };
]]

-- The handler of the echo page and of its "held" and "report" (the last
-- segment of uri): the held image is answered after the report.
local function echoPage(api)
  local waiting, reports = {}, 0
  local function answer(response, text)
    response.data = text
    response:transmit()
  end
  return function(uri, response)
    response:prepareForLongPull()
    local name = string.match(uri, "([^/]*)$")
    if name == "held" and reports == 0 then
      waiting[#waiting + 1] = response
    elseif name == "held" then
      reports = reports - 1
      answer(response, "")
    elseif name == "report" and #waiting > 0 then
      answer(table.remove(waiting), "")
      answer(response, "")
    elseif name == "report" then
      reports = reports + 1
      answer(response, "")
    else
      answer(response, fx.page(api, BROWSER_ECHO))
    end
  end
end

fx.chromiumCase("Chromium: the service's own page echoes over a WebSocket; another origin's is refused unless allowed",
                function(browser)
  local service, port = fx.startService()
  local api = string.format("ws://127.0.0.1:%d/app/ws", port)
  local upgrades, closes = 0, {}
  assert(service:spawn("app", {
    GET = function(_, message, response)
      if message.upgrade and message.uri == "ws" then
        upgrades = upgrades + 1
        local ws = assert(response:acceptWebSocket())
        ws.onMessage = function(data, isBinary) ws:send(data, isBinary and "binary" or "text") end
        ws.onClose = function(code, reason) closes[#closes + 1] = code .. " " .. reason end
      end
    end,
  }))
  local servePage = echoPage(api)
  local page = { async = true }
  function page.GET(_, message, response) servePage(message.uri, response) end
  page.POST = page.GET
  assert(service:spawn("page", page))
  local serveOther = echoPage(api)
  local other = fx.track(assert(ZoHttpServer.run("127.0.0.2:0", {
    GET = function(_, message, response) serveOther(message.uri, response) end,
  })))
  local otherPage = string.format("http://127.0.0.2:%d/echo.html", other.dynamic_port)
  local echoed = "open text:hello binary:1,2,255 close:1000"

  checkeq(fx.pageResult(browser, string.format("http://127.0.0.1:%d/page/index.html", port), true), echoed)
  checkeq(upgrades, 1)
  fx.waitFor(function() return #closes == 1 end, "the close event")
  checkeq(closes[1], "1000 bye")

  local log = fx.captureLog(function(lines)
    checkeq(fx.pageResult(browser, otherPage, true), "error close:1006")
    fx.waitFor(function()
      return string.find(table.concat(lines, "\n"), "Refused a request", 1, true) ~= nil
    end, "the refusal's log line")
  end)
  check(string.find(log, 'with Origin "http://127.0.0.2:' .. other.dynamic_port .. '" (403)', 1, true), log)
  checkeq(upgrades, 1, "no handler ran for the other origin")

  service:setAllowedLists({ allowedOrigins = { "http://127.0.0.2:" .. other.dynamic_port } })
  checkeq(fx.pageResult(browser, otherPage, true), echoed)
  checkeq(upgrades, 2)
end)

-- ---- the example --------------------------------------------------------------

fx.case("the example's /app/ws echoes, and sends the time each second between tick and stop", function()
  local _, exitStatus = fx.withExample(function()
    fx.waitFor(function() return fx.get(19570, "/app/time").rc == 0 end, "the example to listen", 10)
    local outcomes, rc = client("ws://127.0.0.1:19570/app/ws", {
      { "text", "hello" }, { "receive" },
      { "binary", "\0\255" }, { "receive" },
      { "text", "tick" }, { "receive" }, { "receive" }, { "receive" }, { "receive" },
      { "text", "stop" }, { "until", "stop" }, { "quiet", 1.5 },
    })
    checkeq(rc, 0)
    checkeq(outcomes[1].data, "hello")
    check(deepEqual(outcomes[2], { binary = true, data = "\0\255" }), "binary echo")
    checkeq(outcomes[3].data, "tick")
    for i = 4, 6 do
      checkeq(outcomes[i].binary, false)
      check(string.find(outcomes[i].data, "%d%d:%d%d:%d%d"), "a time: " .. outcomes[i].data)
    end
    check(outcomes[7] <= 1, "at most one time between stop and its echo")
    checkeq(outcomes[8], 0, "no time after stop")
  end)
  checkeq(exitStatus, 0, "the example ends cleanly on SIGTERM")
end)
