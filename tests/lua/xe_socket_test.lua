-- XeSocket and its worker, against real peers on loopback: LuaSocket clients
-- inside the test (polled with short time-outs, so the main thread keeps
-- pumping events) and, for application shutdown, a second zohost process.

local XeSocket = import "XeSocket"
local ZoSocket = import "ZoSocket"
local ZoEventLoop = import "ZoEventLoop"
local ZoFunctionContext = import "ZoFunctionContext"
local ZoWorkerThreads = import "ZoWorkerThreads"

-- ===== helpers ==================================================================

local function now()
  return ZoSocket.gettime()
end

local function waitUntil(what, seconds, predicate)
  local deadline = now() + seconds
  while not predicate() do
    if now() > deadline then
      error("timed out waiting for " .. what, 2)
    end
    ZoEventLoop.sleep(0.02)
  end
end

-- A function context of our own, ended by the test.
local function newContext()
  local context = { handlers = {} }
  function context:addCleanupHandler(fn)
    table.insert(self.handlers, fn)
  end
  function context:finish()
    for _, fn in ipairs(self.handlers) do
      fn()
    end
  end
  return context
end

-- Binds a connection whose callbacks record what they get as texts in
-- conn.events ("connecting 5000", "data one", "error timeout", "closed").
-- Entries of `extra` go into the bind parameters as they are.
local function open(mode, extra)
  local conn = { events = {}, context = newContext() }
  local function record(text)
    table.insert(conn.events, text)
  end
  local params = {
    functionContext = conn.context, port = 0, mode = mode, plugin = _PLUGIN, name = "test",
    onConnecting = function(state, port, ip)
      conn.state, conn.port, conn.ip = state, port, ip
      record("connecting " .. tostring(port))
    end,
    onConnected = function() record("connected") end,
    onMessage = function(_, data) record("data " .. data) end,
    onError = function(_, err) record("error " .. err) end,
    onClosed = function() record("closed") end,
  }
  for k, v in pairs(extra or {}) do
    params[k] = v
  end
  conn.socket = XeSocket.bind(params)
  return conn
end

local function count(conn, prefix)
  local n = 0
  for _, e in ipairs(conn.events) do
    if e:sub(1, #prefix) == prefix then
      n = n + 1
    end
  end
  return n
end

local function waitEvent(conn, prefix, seconds)
  waitUntil("event " .. prefix, seconds or 5, function() return count(conn, prefix) > 0 end)
end

local function connectPeer(conn)
  waitEvent(conn, "connecting")
  local peer = assert(ZoSocket.connect(conn.ip, conn.port))
  waitEvent(conn, "connected")
  return peer
end

-- Reads until `n` bytes came, the peer closed, or `seconds` passed; gives the
-- bytes and the error that ended the read, if any.
local function readPeer(peer, n, seconds)
  peer:settimeout(0)
  local got = ""
  local deadline = now() + seconds
  while #got < n do
    local data, err, partial = peer:receive(n - #got)
    got = got .. (data or partial or "")
    if err and err ~= "timeout" then
      return got, err
    end
    if now() > deadline then
      return got, "timeout"
    end
    ZoEventLoop.sleep(0.02)
  end
  return got
end

local function checkEvents(conn, expected)
  checkeq(table.concat(conn.events, " | "), table.concat(expected, " | "))
end

-- ===== parameters ===============================================================

case("bind rejects bad parameters with fixed messages", function()
  local function params(changes)
    local p = { functionContext = newContext(), port = 0, mode = "receive", plugin = _PLUGIN }
    for k, v in pairs(changes) do
      p[k] = v
    end
    return p
  end
  local notPlugin = { type = function() return "XeOther" end }
  -- Each required parameter left out in turn, in the order they are checked.
  local rows = {
    { "functionContext required", "functionContext" },
    { "port required", "port" },
    { "mode required", "mode" },
    { "plugin (_PLUGIN) required", "plugin" },
  }
  for _, row in ipairs(rows) do
    local p = params({})
    p[row[2]] = nil
    checkerror(row[1], XeSocket.bind, p)
  end
  local bad = {
    { "plugin param must be _PLUGIN object", { plugin = notPlugin } },
    { "plugin param must be _PLUGIN object", { plugin = "XePlugin" } },
    { "mode must be either 'send' or 'receive'", { mode = "duplex" } },
    { "mode must be either 'send' or 'receive'", { mode = "receiver" } },
    { "mode must be either 'send' or 'receive'", { mode = 1 } },
    { "port must be a whole number from 0 to 65535", { port = -1 } },
    { "port must be a whole number from 0 to 65535", { port = 65536 } },
    { "port must be a whole number from 0 to 65535", { port = "50a0" } },
    { "functionContext must offer addCleanupHandler", { functionContext = {} } },
    { "onMessage must be a function", { onMessage = "print" } },
  }
  for _, row in ipairs(bad) do
    checkerror(row[1], XeSocket.bind, params(row[2]))
  end
  checkerror("bind expects a table of parameters", XeSocket.bind, "receive")
end)

-- ===== binding ==================================================================

case("a port in use gives exactly one error event", function()
  local occupier = assert(ZoSocket.bind("localhost", 0))
  local _, port = occupier:getsockname()
  local conn = open("receive", { port = port })
  waitEvent(conn, "error")
  ZoEventLoop.sleep(0.3)
  checkEvents(conn, { "error failed to open localhost:" .. port })
  conn.socket:close()
  occupier:close()
end)

case("port 0 is replaced by the chosen port in onConnecting and tostring", function()
  local conn = open("receive")
  waitEvent(conn, "connecting")
  check(conn.port > 0)
  checkeq(conn.ip, "127.0.0.1")
  checkeq(conn.state._port, conn.port)
  checkeq(tostring(conn.socket), string.format('XeSocket( "localhost", %d, "receive" )', conn.port))
  checkeq(conn.socket:type(), "XeSocket")
  conn.socket:close()
end)

case("no peer within 10 seconds gives connecting, then error timeout", function()
  local started = now()
  local conn = open("send")
  waitEvent(conn, "error", 14)
  check(now() - started >= 9.5)
  ZoEventLoop.sleep(0.2)
  checkEvents(conn, { "connecting " .. conn.port, "error timeout" })
  conn.socket:close()
end)

-- ===== the loops ================================================================

case("receive mode acknowledges lines in order and drops send commands", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  conn.socket:send("not for the peer")
  peer:send("one\r\ntwo\n")
  checkeq(readPeer(peer, 8, 3), "ok\r\nok\r\n")
  conn.socket:send("nor this")
  checkerror("send expects a string, got number", conn.socket.send, conn.socket, 42)
  peer:send("close\n")
  local rest, err = readPeer(peer, 1, 3)
  checkeq(rest, "")
  checkeq(err, "closed")
  waitEvent(conn, "closed")
  checkEvents(conn, { "connecting " .. conn.port, "connected", "data one", "data two", "closed" })
  peer:close()
  conn.socket:close()
end)

case("a line split across read time-outs arrives whole", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  peer:send("hel")
  ZoEventLoop.sleep(1.3)
  peer:send("lo\n")
  checkeq(readPeer(peer, 4, 3), "ok\r\n")
  waitEvent(conn, "data")
  checkeq(conn.events[3], "data hello")
  peer:close()
  conn.socket:close()
end)

case("send mode writes text unchanged, a two-way mode adds a line end", function()
  for _, row in ipairs({ { "send", "abc" }, { "send:lines", "abc\r\n" }, { "receive:lines", "abc\r\n" } }) do
    local conn = open(row[1])
    local peer = connectPeer(conn)
    conn.socket:send("abc")
    checkeq(readPeer(peer, #row[2], 3), row[2])
    local extra, err = readPeer(peer, 1, 0.3)
    checkeq(extra, "")
    checkeq(err, "timeout")
    conn.socket:close()
    peer:close()
  end
end)

case("text sent while no peer is connected yet reaches the peer that comes", function()
  local conn = open("send")
  waitEvent(conn, "connecting")
  conn.socket:send("early ")
  ZoEventLoop.sleep(0.3)
  conn.socket:send("and late")
  local peer = connectPeer(conn)
  checkeq(readPeer(peer, 14, 3), "early and late")
  conn.socket:close()
  peer:close()
end)

case("a two-way mode delivers peer lines without acknowledgement", function()
  local conn = open("send:lines")
  local peer = connectPeer(conn)
  peer:send("one\ntwo\n")
  waitUntil("two lines", 3, function() return count(conn, "data") == 2 end)
  local ack = readPeer(peer, 1, 0.3)
  checkeq(ack, "")
  peer:send("close\n")
  waitEvent(conn, "closed")
  checkEvents(conn, { "connecting " .. conn.port, "connected", "data one", "data two", "closed" })
  peer:close()
  conn.socket:close()
end)

case("reconnection on far-side close takes the next peer without a new connected", function()
  local conn = open("receive:lines", { autoReconnectOnFarSideClose = true })
  local first = connectPeer(conn)
  first:send("from the first\n")
  waitEvent(conn, "data")
  first:close()
  ZoEventLoop.sleep(0.3)
  local second = assert(ZoSocket.connect(conn.ip, conn.port))
  second:send("from the second\n")
  waitUntil("second line", 3, function() return count(conn, "data") == 2 end)
  conn.socket:send("back")
  checkeq(readPeer(second, 6, 3), "back\r\n")
  checkEvents(conn, { "connecting " .. conn.port, "connected", "data from the first",
                      "data from the second" })
  conn.socket:close()
  checkeq(count(conn, "closed"), 1)
  second:close()
end)

case("without reconnection a two-way connection ends when the peer closes", function()
  local conn = open("receive:lines")
  local peer = connectPeer(conn)
  peer:close()
  waitEvent(conn, "closed")
  ZoEventLoop.sleep(0.2)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "closed" })
  conn.socket:close()
end)

-- ===== closing ==================================================================

case("a local close during a receive-loop read ends the worker within a second", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  local started = now()
  conn.socket:close()
  local data, err = readPeer(peer, 1, 5)
  checkeq(data, "")
  checkeq(err, "closed")
  check(now() - started < 2.5)
  ZoEventLoop.sleep(0.2)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "closed" })
  checkeq(conn.state.send, nil)
  checkeq(conn.state._send_queue, nil)
  checkerror("the socket connection is closed", conn.socket.send, conn.socket, "x")
  checkerror("the socket connection is closed", conn.socket.reconnect, conn.socket)
  conn.socket:close() -- does nothing
  checkeq(count(conn, "closed"), 1)
  peer:close()
end)

case("a local close while waiting for a peer frees the port at once", function()
  local conn = open("receive")
  waitEvent(conn, "connecting")
  conn.socket:close()
  waitUntil("the port to come free", 1, function()
    local probe = ZoSocket.bind("localhost", conn.port)
    if probe then
      probe:close()
    end
    return probe ~= nil
  end)
  checkEvents(conn, { "connecting " .. conn.port, "closed" })
end)

case("a callback that closes inside onMessage gets nothing more", function()
  local conn
  conn = open("receive", {
    onMessage = function(state, data)
      table.insert(conn.events, "data " .. data)
      state:close()
    end,
  })
  local peer = connectPeer(conn)
  peer:send("one\ntwo\nthree\n")
  -- Block the main thread until all three are acknowledged, so that their
  -- events are queued before the pump runs.
  peer:settimeout(3)
  for _ = 1, 3 do
    checkeq(peer:receive("*l"), "ok")
  end
  ZoEventLoop.sleep(0.5)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "data one", "closed" })
  peer:close()
end)

case("a close inside onClosed, or a reconnect, is ignored", function()
  local conn
  conn = open("receive", {
    onClosed = function(state)
      table.insert(conn.events, "closed")
      state:reconnect()
      state:close()
    end,
  })
  local peer = connectPeer(conn)
  local made = 0
  local makeQueueProcessor = ZoWorkerThreads.makeQueueProcessor
  ZoWorkerThreads.makeQueueProcessor = function(...)
    made = made + 1
    return makeQueueProcessor(...)
  end
  local ok, err = pcall(conn.socket.close, conn.socket)
  ZoWorkerThreads.makeQueueProcessor = makeQueueProcessor
  check(ok, err)
  checkeq(made, 0)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "closed" })
  local data, readErr = readPeer(peer, 1, 3)
  checkeq(data, "")
  checkeq(readErr, "closed")
  peer:close()
end)

case("reconnect returns the same wrapper and listens again", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  peer:send("close\n")
  waitEvent(conn, "closed")
  peer:close()
  local port = conn.port
  conn.events = {}
  checkeq(conn.socket:reconnect(), conn.socket)
  waitEvent(conn, "connecting")
  checkeq(conn.port, port)
  local again = assert(ZoSocket.connect(conn.ip, port))
  again:send("hi\n")
  waitEvent(conn, "data")
  checkEvents(conn, { "connecting " .. port, "connected", "data hi" })
  again:close()
  conn.socket:close()
end)

case("a reconnect inside onClosed finds the port free", function()
  local conn
  conn = open("receive", {
    onClosed = function(state)
      table.insert(conn.events, "closed")
      state:reconnect()
    end,
  })
  waitEvent(conn, "connecting")
  local port = conn.port
  for round = 1, 3 do
    local peer = assert(ZoSocket.connect(conn.ip, port))
    peer:send("round " .. round .. "\n")
    checkeq(readPeer(peer, 4, 3), "ok\r\n")
    peer:close()
    waitUntil("listening again", 3, function() return count(conn, "connecting") == round + 1 end)
  end
  checkeq(count(conn, "error"), 0)
  checkeq(count(conn, "data"), 3)
  checkeq(conn.port, port)
  conn.socket:close()
end)

case("reconnect while the old worker holds the port reports the bind failure", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  conn.events = {}
  conn.socket:reconnect()
  waitEvent(conn, "error")
  checkEvents(conn, { "error failed to open localhost:" .. conn.port })
  -- The old worker still serves its peer, and ends when the peer leaves.
  peer:send("still here\n")
  checkeq(readPeer(peer, 4, 3), "ok\r\n")
  peer:close()
  waitUntil("the old worker to free the port", 3, function()
    local probe = ZoSocket.bind("localhost", conn.port)
    if probe then
      probe:close()
    end
    return probe ~= nil
  end)
  conn.socket:close()
end)

-- ===== plug-in, function context, shutdown ============================================

case("a disabled plug-in's next send closes once and sends nothing", function()
  local conn = open("send")
  local peer = connectPeer(conn)
  _PLUGIN.enabled = false
  local ok, err = pcall(conn.socket.send, conn.socket, "abc")
  _PLUGIN.enabled = true
  check(ok, err)
  checkeq(count(conn, "closed"), 1)
  local data, readErr = readPeer(peer, 1, 3)
  checkeq(data, "")
  checkeq(readErr, "closed")
  checkerror("the socket connection is closed", conn.socket.send, conn.socket, "abc")
  checkeq(count(conn, "closed"), 1)
  peer:close()
end)

case("a disabled plug-in still gets the message that found it so, then nothing", function()
  local conn = open("receive")
  local peer = connectPeer(conn)
  _PLUGIN.enabled = false
  peer:send("one\n")
  waitEvent(conn, "closed")
  _PLUGIN.enabled = true
  peer:send("two\n")
  ZoEventLoop.sleep(0.3)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "closed", "data one" })
  peer:close()
end)

case("the end of the function context closes the connection", function()
  local context = ZoFunctionContext.makeContext("socket test")
  local conn = open("send", { functionContext = context })
  local peer = connectPeer(conn)
  context:runCleanupHandlers(true)
  checkEvents(conn, { "connecting " .. conn.port, "connected", "closed" })
  local data, err = readPeer(peer, 1, 3)
  checkeq(data, "")
  checkeq(err, "closed")
  checkerror("the socket connection is closed", conn.socket.send, conn.socket, "abc")
  peer:close()
end)

case("application shutdown closes open connections", function()
  local zohost = assert(os.getenv("NET_CLIENT_BIN_DIR"), "NET_CLIENT_BIN_DIR names the folder of zohost") .. "/zohost"
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write([[
    local XeSocket = import "XeSocket"
    local ZoEventLoop = import "ZoEventLoop"
    local context = { addCleanupHandler = function() end }
    XeSocket.bind {
      functionContext = context, port = 0, mode = "send", plugin = _PLUGIN,
      onConnecting = function(_, port) io.stdout:write("port ", port, "\n"); io.stdout:flush() end,
      onConnected = function() io.stdout:write("connected\n"); io.stdout:flush() end,
      onClosed = function(state)
        io.stdout:write("closed\n"); io.stdout:flush()
        state:reconnect()
      end,
    }
    ZoEventLoop.sleep(30)
  ]])
  f:close()
  local child = assert(io.popen(string.format("exec sh -c 'echo $$; exec %s %s 2>&1'", zohost, script)))
  local pid = child:read("*l")
  local port = tonumber(child:read("*l"):match("^port (%d+)$"))
  local peer = assert(ZoSocket.connect("127.0.0.1", port))
  checkeq(child:read("*l"), "connected")
  os.execute("kill -TERM " .. pid)
  local rest = child:read("*a")
  child:close()
  os.remove(script)
  check(rest:find("^closed\n") ~= nil, rest)
  local data, err = readPeer(peer, 1, 3)
  checkeq(data, "")
  checkeq(err, "closed")
  peer:close()
end)
