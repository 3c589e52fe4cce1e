--[[-- An HTTP server whose requests are answered by Lua handlers on the main
thread.

`run` starts the engine on the given ports and calls a handler for each
request: `handlers[method](handlers, message, response)`, else
`handlers.GET`, else `handlers.POST`. A handler answers by setting the
response's fields and leaving a string in `response.data` (sent when the
handler returns), or answers later: it leaves `data` unset, keeps the
response and calls `response:transmit()` when ready, or first switches to
long pull with `response:prepareForLongPull()`. No engine worker waits for
a handler: the listener's worker hands each request over and goes back to
other clients, and the answer goes to the client from the main thread
without waiting for it (a client that reads slowly is the engine's to
serve).

A handler that raises an error is logged with its traceback and answered
500; a request without any handler is answered 501. Handlers run inside a
protected call, so they cannot wait there: one that needs to wait posts a
task (`ZoEventLoop.postASAP`) and transmits from it.

The request message a handler gets is a table: `request_method`, `uri`
(decoded, without the query), `query_string` (or nil), `http_version`,
`headers` (name to value), `remote_ip` ("a.b.c.d"), `remote_port`,
`remote_user` (after digest authentication, or nil), `is_ssl`,
`cors_origin` (the `Origin` of a request from an allowed other origin, see
below, else nil), and for a request with a body `content` and
`contentLength`.

**Kept connections.** A connection stays open for the client's next
request when the request allows it (HTTP/1.1 without the token "close" in
its `Connection` header, HTTP/1.0 with "keep-alive"), and the response
says so in its `Connection` header; a handler ends it after its response
with `response.closeConnection = true`. Long-pull responses keep their
connections too. A kept connection that waits for its next request holds
no engine worker, and the engine closes it when it has sent nothing for
10 seconds, or to make room for new clients.

**The body limit.** A request whose body is larger than
`options.maxBodySize` (16 MiB unless `run` is told otherwise) is answered
413 on its head alone: its body is never read (a client that sent
`Expect: 100-continue` never sends it), the connection ends after the 413,
and no handler runs. A body within the limit reaches the handler as
`message.content`; at its peak it costs about twice its size in memory.

**The guard.** Every server refuses what a web page of another site could
make a browser send it: the answer is 403 with a short text, no handler
runs, and a warning names the refused Host or Origin. Refused are

- a request whose `Host` is not one of the server's names. Its names are
  the IP literals ("127.0.0.1", "192.168.1.20", "[::1]"), `localhost` and
  the names under it ("app.localhost", which RFC 6761 keeps on loopback),
  the machine's host name and its mDNS name "NAME.local", and the names in
  `options.allowedHosts`. This defeats DNS rebinding: a page whose own name
  its author makes resolve to this machine still sends that name as Host.
  An HTTP/1.0 request without Host is let through.
- a request from a page of another origin than the server's own, which is
  "http://" (on a TLS port "https://") and the request's Host: its `Origin`
  header names another origin, or, without `Origin`, its `Sec-Fetch-Site`
  says "cross-site". `Origin: null` (sandboxed frames, files) is another
  origin. Links from other sites' pages to the server are refused so as
  well; a typed address or a bookmark is not.

The origins in `options.allowedOrigins` are trusted with every request and
may read the answers (CORS): the listener answers their preflights itself
with 204, allowing the method and headers asked for
(`Access-Control-Allow-Origin`, `-Methods`, `-Headers`, `-Max-Age: 600`,
and `Access-Control-Allow-Private-Network: true` to Chromium's
private-network preflight), and the answers to their requests carry
`Access-Control-Allow-Origin` and `Vary: Origin`. Credentials are not
allowed (no `Access-Control-Allow-Credentials`). Requests without `Origin`
or `Sec-Fetch-Site` (curl, applications, devices on the network) and the
pages the server serves itself are not affected. The guard cannot be
turned off: a server that must answer more names or origins lists them.

**WebSockets.** A request asking for a WebSocket (RFC 6455: `Upgrade:
websocket`) goes through the guard like any other (so a page of another
origin cannot open one unless its origin is allowed: browsers always send
`Origin` on a WebSocket) and then to the GET handler, with
`message.upgrade` "websocket" and `message.websocketProtocols` the list of
the subprotocols the client offers (`Sec-WebSocket-Protocol`, in its
order; empty when it offers none). It holds no engine worker meanwhile.
The handler accepts with `response:acceptWebSocket([protocol])`, which
answers 101 and gives a `ZoWebSocket`; or it answers the request as any
other (a 403, a 404), at once or later with `transmit`. The WebSocket's
callbacks `onMessage(data, isBinary)` and `onClose(code, reason)` run on
the main thread, each in a protected call: an error is logged with its
traceback and the WebSocket stays open. An open WebSocket holds no engine
worker either: the engine reads its messages and sends the queued ones,
pings it after 10 seconds of silence and ends it when the pong does not
come.

Limits: a message larger than 16 MiB ends the WebSocket with close code
1009; the messages waiting for a slow peer are bounded to 16 MiB, and
`send` fails beyond the bound instead of queuing more. Close codes that `onClose` gets:
the peer's own (1000 normal, 1001 going away, 3000-4999 the
application's), 1005 when its close frame had no code, 1006 when the
connection ended without a close frame (or the pong did not come), 1002
for a frame that breaks the protocol (unmasked, a bad opcode, reserved
bits), 1007 for text that is not UTF-8, 1009 for a message past the limit,
and 1001 when the server stops (`stopServer` ends every open WebSocket
so).
@module ZoHttpServer
@usage
local ZoHttpServer = import "ZoHttpServer"
local handlers = {}
function handlers:GET(message, response)
  response:addHeader("Content-Type", "text/plain")
  response.data = "you asked for " .. message.uri .. "\n"
end
local server = assert(ZoHttpServer.run("127.0.0.1:8080", handlers))
-- later: server:stopServer()
@usage
-- Open the server to the pages of one trusted web site, and to a name of
-- this machine in the local DNS:
local server = assert(ZoHttpServer.run("8080", handlers, nil, nil, nil, {
  allowedOrigins = { "https://app.example" }, allowedHosts = { "box.lan" } }))
-- from then on fetch("http://127.0.0.1:8080/...") on https://app.example reads the answer
@usage
-- A WebSocket at ws://127.0.0.1:8080/echo that echoes each message:
function handlers:GET(message, response)
  if message.upgrade == "websocket" and message.uri == "/echo" then
    local ws = response:acceptWebSocket()
    if ws then
      ws.onMessage = function(data, isBinary) ws:send(data, isBinary and "binary" or "text") end
      ws.onClose = function(code, reason) print("closed", code, reason) end
    end
    return
  end
  response.data = "no WebSocket here\n"
end
]]

-- The native listener queues each request and fires a main-thread action;
-- the pump here drains the queue, calls the handler, and puts the response
-- text on the request's reply queue, whose first text the listener hands to
-- the engine at once; under long pull the response goes through the
-- listener's sendAsyncResponse instead. An upgrade request is under long
-- pull from the start (its worker does not wait); once accepted, its
-- WebSocket's events come on the same queue, named by a number that is the
-- WebSocket's key in `sockets`.

local ZoClass = import "ZoClass"
local XeLogger = import "XeLogger"
local ZoWorkerThreads = import "ZoWorkerThreads"
local ZoShutdown = import "ZoShutdown"
local ZoDate = import "ZoDate"
local ZoSystemInfo = import "ZoSystemInfo"
local ZoVersion = import "ZoVersion"

local log = XeLogger("ZoHttpServer")

-- The 11 bytes that tell the listener to leave the connection open.
local ASYNC_MARKER = "async\0async"

-- The bodies of the answers that no handler gives (answerWithError).
local ERROR_TEXTS = { [500] = "Internal Server Error\n", [501] = "Not Implemented\n" }

-- The response's text, as HttpResponse:serialize describes it
-- (listener/response_text.cpp): made in one call, without a table or a
-- string for each header.
local responseText = _BUNDLE:getCFunction("ZoHttpServer_responseText_L")

local function systemDescription()
  local name = (MAC_ENV and "Mac OS") or (LINUX_ENV and "Linux") or "Windows"
  return string.format("%s %s %s %s", name, table.concat(ZoSystemInfo.getOSVersion(), "."),
                       ZoSystemInfo.architecture(), ZoSystemInfo.is64Bit() and "64Bit" or "32Bit")
end

-- The Date text changes once a second and the Server text never: each is
-- made once and kept, not again for every response.
local dateSecond, dateText, serverText

local function currentDate()
  local now = ZoDate.timeIntervalSinceReferenceDate()
  local second = math.floor(now)
  if second ~= dateSecond then
    dateSecond, dateText = second, ZoDate.dateSecondsToRFC822Date(now)
  end
  return dateText
end

local function serverDescription()
  serverText = serverText or string.format("%s/%s (%s)", ZoVersion.PRODUCT, ZoVersion.VERSION,
                                           systemDescription())
  return serverText
end

-- The server registry: listener -> server object, every running server.
local servers = {}
-- listener -> { [WebSocket number] = ZoWebSocket }, every open WebSocket of
-- every running server, until its close event.
local sockets = {}

-- The codes an application may close with (RFC 6455 7.4): 1004 to 1006 and
-- 1015 are never sent.
local function sendableCloseCode(code)
  return (code >= 1000 and code <= 1003) or (code >= 1007 and code <= 1014)
    or (code >= 3000 and code <= 4999)
end
local MAX_CLOSE_REASON = 123

-- The keys of run's options.
local OPTION_KEYS = { allowedHosts = true, allowedOrigins = true, maxBodySize = true,
                      workers = true }
local DEFAULT_MAX_BODY_SIZE = 16 * 1024 * 1024
local DEFAULT_WORKERS = 2
local DEFAULT_PORTS = { http = 80, https = 443 }

-- A host name as the listener compares it: lower case, without the dot of
-- an absolute name.
local function normalHost(name)
  if type(name) ~= "string" or not string.match(name, "^[%w_][%w_%-%.]*$") then
    error(string.format("allowedHosts: %s is not a host name", tostring(name)), 0)
  end
  return (string.gsub(string.lower(name), "%.$", ""))
end

-- An origin as the listener compares it: scheme and host in lower case, the
-- port only when it is not the scheme's default. "null" and "*" are no
-- origins: allowing them would allow every page.
local function normalOrigin(text)
  local scheme, host, port
  if type(text) == "string" then
    local lower = string.lower(text)
    scheme, host, port = string.match(lower, "^(https?)://([%w_][%w_%-%.]*)(:?%d*)$")
    if not scheme then
      scheme, host, port = string.match(lower, "^(https?)://(%[[%x:%.]+%])(:?%d*)$")
    end
  end
  local number = port and tonumber(string.sub(port, 2))
  if not scheme or port == ":" or (number and (number < 1 or number > 65535)) then
    error(string.format('allowedOrigins: %s is not an origin such as "https://host" or '
                        .. '"http://host:port"', tostring(text)), 0)
  end
  if number == nil or number == DEFAULT_PORTS[scheme] then
    return scheme .. "://" .. host
  end
  return string.format("%s://%s:%d", scheme, host, number)
end

local function listText(list, normalize, name)
  if type(list) ~= "table" then
    error(name .. ": a list of strings expected", 0)
  end
  local items = {}
  for i, item in ipairs(list) do
    items[i] = normalize(item)
  end
  return table.concat(items, ",")
end

-- The listener's texts of the allow-lists: those of `options`, and for a
-- list that it leaves out, the text given.
local function allowListTexts(options, hosts, origins)
  if options == nil then
    return hosts, origins
  end
  if type(options) ~= "table" then
    error("options: a table expected", 0)
  end
  for key in pairs(options) do
    if not OPTION_KEYS[key] then
      error("options: no option " .. tostring(key), 0)
    end
  end
  if options.allowedHosts ~= nil then
    hosts = listText(options.allowedHosts, normalHost, "allowedHosts")
  end
  if options.allowedOrigins ~= nil then
    origins = listText(options.allowedOrigins, normalOrigin, "allowedOrigins")
  end
  return hosts, origins
end

-- The engine's texts of the body limit and the worker count of `options`.
local function engineSettings(options)
  local function count(name, default, least, most)
    local value = options and options[name]
    if value == nil then
      return tostring(default)
    end
    if type(value) ~= "number" or value % 1 ~= 0 or value < least or value > most then
      error(string.format("%s: a whole number from %d to %d expected", name, least, most), 0)
    end
    return string.format("%d", value)
  end
  return count("maxBodySize", DEFAULT_MAX_BODY_SIZE, 0, 2147483647), count("workers", DEFAULT_WORKERS, 1, 64)
end

--- An accepted WebSocket, as `HttpResponse:acceptWebSocket` gives it. Its
-- callbacks are fields the application sets, called on the main thread:
-- `onMessage(data, isBinary)` for each whole message (`data` a string,
-- `isBinary` false for a text message, whose data is UTF-8), and
-- `onClose(code, reason)` once when it ended, however it ended (see the
-- close codes at the top of this page); after it the object's methods do
-- nothing and `send` gives false. Each runs in a protected call, so it
-- cannot wait: one that needs to posts a task (`ZoEventLoop.postASAP`).
-- The server keeps the object while the WebSocket is open, also when the
-- application keeps no reference to it.
-- @type ZoWebSocket
local ZoWebSocket = ZoClass("ZoWebSocket", {
  -- `_ended` is nil while open, then "closing" or "closed": an open
  -- WebSocket's table holds four fields, the smallest table for them.
  __fields = { "onMessage", "onClose", "_listener", "_id", "_protocol", "_ended" },

  init = function(self, listener, id, protocol)
    self._listener = listener
    self._id = id
    self._protocol = protocol
  end,

  --- Queues a message for the peer; never waits for it.
  -- @function ZoWebSocket:send
  -- @tparam string data the message: UTF-8 text for a text message (a
  --   peer closes with 1007 on other text)
  -- @tparam[opt] string kind "binary" for a binary message; "text" (the
  --   default) for a text message
  -- @treturn boolean true when it is queued
  -- @treturn string when not: "closed" (after `close` or the close event),
  --   or "closing or the send queue is full" (the peer is closing, or more
  --   than the bound waits for a slow peer)
  -- @raise when `data` is no string or `kind` neither "text" nor "binary"
  send = function(self, data, kind)
    if type(data) ~= "string" then
      error("ZoWebSocket:send: the data must be a string", 2)
    end
    if kind ~= nil and kind ~= "text" and kind ~= "binary" then
      error('ZoWebSocket:send: the kind must be "text" or "binary"', 2)
    end
    if self._ended then
      return false, "closed"
    end
    if self._listener:sendWebSocket(self._id, data, kind or "text") then
      return true
    end
    return false, "closing or the send queue is full"
  end,

  --- Starts the close handshake; `onClose` follows when the peer answers
  -- (with the code sent), or after 30 seconds without an answer.
  -- @function ZoWebSocket:close
  -- @tparam[opt=1000] number code 1000 to 1003, 1007 to 1014, or 3000 to
  --   4999 (the application's own)
  -- @tparam[opt=""] string reason at most 123 bytes of UTF-8
  -- @treturn boolean true; false when it was closing or closed already
  -- @raise for another code, or a longer reason
  close = function(self, code, reason)
    code, reason = code or 1000, reason or ""
    if type(code) ~= "number" or code % 1 ~= 0 or not sendableCloseCode(code) then
      error("ZoWebSocket:close: " .. tostring(code) .. " is not a close code to send", 2)
    end
    if type(reason) ~= "string" or #reason > MAX_CLOSE_REASON then
      error("ZoWebSocket:close: the reason must be a string of at most 123 bytes", 2)
    end
    if self._ended then
      return false
    end
    self._ended = "closing"
    return self._listener:closeWebSocket(self._id, code, reason)
  end,

  --- Sends a ping; the engine takes the pong (it is not reported).
  -- @function ZoWebSocket:ping
  -- @treturn boolean true when it is queued; false as for `send`
  ping = function(self)
    return not self._ended and self._listener:sendWebSocket(self._id, "", "ping")
  end,

  --- The subprotocol accepted with the WebSocket.
  -- @function ZoWebSocket:protocol
  -- @treturn ?string the protocol given to `acceptWebSocket`, or nil
  protocol = function(self)
    return self._protocol
  end,
})

--- The response to one request, given to the handler. Its fields:
-- `status` (default 200), `statusCode` (the reason text, by default the
-- standard one of `status`), `headers` (a list of `{name = ..., value =
-- ...}`), `data` (the body: sent only when it is a string), `protocol`
-- ("HTTP"), `version` ("1.1") and `closeConnection` (true to end the
-- connection after the response). Headers not given get defaults: Date,
-- Server, Connection, "Content-Type: text/html; charset=UTF-8" and the
-- Content-Length of `data`. Connection is "keep-alive" when the request
-- allows it (HTTP/1.1 without the token "close" in its Connection header,
-- HTTP/1.0 with "keep-alive") and `closeConnection` is not set, else
-- "close"; the connection then stays for the client's next request or ends
-- as it says. A handler's own Connection header is sent as it is and
-- decides so too; and the answer to a page of an allowed
-- other origin (`message.cors_origin`) gets "Access-Control-Allow-Origin"
-- with that origin and "Vary: Origin". The response to an upgrade request
-- is under long pull from the start: it holds no worker.
-- @type HttpResponse
local HttpResponse = ZoClass("HttpResponse", {
  __fields = { "protocol", "version", "status", "statusCode", "headers", "data",
               "closeConnection", "_listener", "_message", "_longPull", "_webSocket" },

  --- Appends a header to `headers`.
  -- @function HttpResponse:addHeader
  -- @tparam string name the header's name
  -- @tparam string value its value
  addHeader = function(self, name, value)
    table.insert(self.headers, { name = name, value = value })
  end,

  --- Switches the response to long pull: the connection waits until
  -- `transmit`, holding no engine worker. Many thousand requests of a
  -- server can wait so at once.
  -- @function HttpResponse:prepareForLongPull
  -- @treturn boolean true; false when the request cannot wait (no waiting
  --   place left, some 24,000 requests waiting already): it is then answered
  --   the usual way, holding its worker until `transmit`
  prepareForLongPull = function(self)
    if self._longPull then
      return true
    end
    local number = self._message.async_number
    if number == -1 then
      log:debug("Cannot service async request with long-pull; using default")
      return false
    end
    log:debugf("Long-pull async request initiated for async_number %d", number)
    self._longPull = true
    self._message.queue:enqueue(ASYNC_MARKER)
    return true
  end,

  --- Sends the response, then clears `data`. A handler that sets `data` and
  -- returns need not call it; one that answers later must, once.
  -- @function HttpResponse:transmit
  -- @raise under long pull, an "Assertion failed" error when the request was
  --   answered already; an error when it became a WebSocket
  transmit = function(self)
    if self._webSocket then
      error("HttpResponse:transmit: the request became a WebSocket", 2)
    end
    local number = self._message.async_number
    if self._longPull then
      log:debugf("Async long-pull result sent to %d", number)
      self._listener:sendAsyncResponse(number, self:serialize())
    else
      log:debugf("Enqueing result for call %d", number)
      local message = self._message
      responseText(self, message, currentDate(), serverText or serverDescription(), message.queue)
    end
    self.data = nil
  end,

  --- Accepts the WebSocket that the request asks for: the engine answers
  -- 101 (with `Sec-WebSocket-Protocol` when `protocol` is given) and from
  -- then on the connection is the WebSocket's. Once per request; the
  -- response is not sent then.
  -- @function HttpResponse:acceptWebSocket
  -- @tparam[opt] string protocol one of `message.websocketProtocols`, the
  --   subprotocol to speak; nil for none
  -- @return the `ZoWebSocket`; or nil and why when the engine refused the
  --   handshake (a request that is no valid one: not a GET of HTTP/1.1, no
  --   `Sec-WebSocket-Key`, another version; the engine answered it 400, or
  --   426 with the version it speaks) or the server has stopped
  -- @raise when the request asks for no WebSocket, was accepted or
  --   answered already, or the client did not offer `protocol`
  -- @usage local ws = response:acceptWebSocket("chat")
  acceptWebSocket = function(self, protocol)
    local message = self._message
    if message.upgrade ~= "websocket" then
      error("HttpResponse:acceptWebSocket: the request asks for no WebSocket", 2)
    end
    if self._webSocket then
      error("HttpResponse:acceptWebSocket: accepted already", 2)
    end
    if protocol ~= nil then
      local offered = false
      for _, name in ipairs(message.websocketProtocols) do
        offered = offered or name == protocol
      end
      if not offered then
        error("HttpResponse:acceptWebSocket: the client did not offer " .. tostring(protocol), 2)
      end
    end
    local id, err = self._listener:acceptWebSocket(message.async_number, protocol)
    if not id then
      log:infof("WebSocket for %s not accepted: %s", tostring(message.uri), err)
      return nil, err
    end
    local ws = ZoWebSocket(self._listener, id, protocol)
    sockets[self._listener][id] = ws
    self._webSocket = ws
    self.data = nil
    return ws
  end,

  --- The WebSocket this response accepted.
  -- @function HttpResponse:webSocket
  -- @return the `ZoWebSocket`, or nil
  webSocket = function(self)
    return self._webSocket
  end,

  --- The complete response text, with the default headers filled in.
  -- @function HttpResponse:serialize
  -- @treturn string the status line, the headers and the body
  -- Every line of the head ends in CR LF and the head ends with an empty
  -- line, also when there is no body.
  serialize = function(self)
    return responseText(self, self._message, currentDate(), serverText or serverDescription())
  end,
})

-- A response for a request. The class's constructor, without its generic
-- steps: a response is made for every request. The fields left nil size
-- the table for those that the handler and responseText set, so that it
-- is not grown for them.
local function newResponse(listener, message)
  return setmetatable({ headers = {}, _listener = listener, _message = message,
                        _longPull = message.upgrade ~= nil, data = nil, status = nil,
                        statusCode = nil, protocol = nil, version = nil }, HttpResponse)
end

-- Answers a request that no handler could answer. The response may be
-- switched to long pull, or even sent already by a handler that failed
-- afterwards: then the listener refuses the second answer.
local function answerWithError(response, status)
  response.status = status
  response.statusCode = nil
  response.headers = { { name = "Content-Type", value = "text/plain" } }
  response.data = ERROR_TEXTS[status]
  local ok, err = pcall(response.transmit, response)
  if not ok then
    log:errorf("Cannot send the %d reply: %s", status, err)
  end
end

local function chooseHandler(handlers, method)
  return handlers[method] or handlers.GET or handlers.POST
end

-- fn(a, b, c) in a protected call with a traceback. xpcall passes no
-- arguments to the function it calls: they wait in these locals, read once
-- as the call starts, so that no closure is made for every request or
-- message.
local pendingFn, pendingA, pendingB, pendingC

local function runPending()
  return pendingFn(pendingA, pendingB, pendingC)
end

local function protectedCall(fn, a, b, c)
  pendingFn, pendingA, pendingB, pendingC = fn, a, b, c
  local ok, err = xpcall(runPending, debug.traceback)
  pendingFn, pendingA, pendingB, pendingC = nil, nil, nil, nil
  return ok, err
end

local function handleRequest(handlers, listener, message)
  log:debugf("Got request for %s", message.uri)
  local response = newResponse(listener, message)
  local handler = chooseHandler(handlers, message.request_method)
  if not handler then
    log:warnf("No handler for %s %s", tostring(message.request_method), tostring(message.uri))
    answerWithError(response, 501)
    return
  end
  local ok, err = protectedCall(handler, handlers, message, response)
  if ok and response.data and not response._webSocket then
    log:debug("Request fulfilled")
    -- A response that cannot be sent (a header value that is no text) is
    -- the handler's failure too: its client gets the 500.
    ok, err = pcall(response.transmit, response)
  elseif ok then
    log:debug("Async request initiated")
  end
  if not ok then
    log:errorf("Handler for %s failed: %s", tostring(message.uri), err)
    if not response._webSocket then
      answerWithError(response, 500)
    end
  end
end

-- Calls ws[name](a, b), if set, in a protected call.
local function callBack(ws, name, a, b)
  local fn = ws[name]
  if fn == nil then
    return
  end
  local ok, err = protectedCall(fn, a, b)
  if not ok then
    log:errorf("WebSocket %s failed: %s", name, err)
  end
end

-- A message or the close of an open WebSocket. The close event is its last:
-- then the engine's record is released and the number forgotten.
local function handleWebSocketEvent(listener, event)
  local open = sockets[listener]
  local id = event.websocket
  local ws = open[id]
  if ws == nil then
    return
  end
  if event.closeCode == nil then
    callBack(ws, "onMessage", event.data, event.binary)
    return
  end
  open[id] = nil
  ws._ended = "closed"
  callBack(ws, "onClose", event.closeCode, event.reason)
  listener:releaseWebSocket(id)
end

-- One firing drains every queued request and WebSocket event: the listener
-- fires the action only when it queues into an empty queue, so nothing here
-- may end a firing early but the stop. Requests that are still queued when
-- the server stops are dropped: their connections are closed. The
-- listener's guard answers the requests it refuses and queues a note to
-- log. Without handlers (the server has stopped) it drains the queue to
-- its end for the WebSocket events.
local function pump(handlers, listener, queue)
  while handlers == nil or servers[listener] do
    local message = queue:dequeue(false)
    if message == nil then
      return
    end
    if message.websocket then
      handleWebSocketEvent(listener, message)
    elseif message.refused then
      log:warn(message.refused)
    elseif handlers then
      handleRequest(handlers, listener, message)
    end
  end
end

-- The engine's stop ends the open WebSockets and queues their close events
-- (1001): they are handled here, with the messages queued before them.
local function stopListener(server)
  local listener = rawget(server, "_listener")
  listener:willStopServer()
  listener:stopServer()
  servers[listener] = nil
  if sockets[listener] == nil then
    return
  end
  pump(nil, listener, rawget(server, "_queue"))
  for id in pairs(sockets[listener]) do
    handleWebSocketEvent(listener, { websocket = id, closeCode = 1001, reason = "" })
  end
  sockets[listener] = nil
end

local function setAllowedLists(server, options)
  local hosts, origins = allowListTexts(options, rawget(server, "_allowedHosts"),
                                        rawget(server, "_allowedOrigins"))
  rawget(server, "_listener"):setAllowedLists(hosts, origins)
  rawset(server, "_allowedHosts", hosts)
  rawset(server, "_allowedOrigins", origins)
end

local SERVER_METHODS = {
  stopServer = stopListener,
  setAllowedLists = setAllowedLists,
  startServer = function()
    error("cannot restart http server", 2)
  end,
}

-- Server methods first; anything else comes from the listener, its
-- functions bound to it.
local SERVER_META = {
  __index = function(server, key)
    local method = SERVER_METHODS[key]
    if method then
      return method
    end
    local listener = rawget(server, "_listener")
    local value = listener[key]
    if type(value) == "function" then
      return function(_, ...)
        return value(listener, ...)
      end
    end
    return value
  end,
}

--- A running server, as `run` gives it. Besides the methods below it reaches
-- the engine listener: `server.dynamic_port` (the port the system chose for
-- a port given as 0, else 0), `server.requestQueue`, and
-- `server:sendAsyncResponse(asyncNumber, text)`.
-- @type server

--- Stops the server: the engine stops taking connections, and the requests
-- that are still queued are dropped (their connections closed). Every open
-- WebSocket ends with close code 1001: the peer gets it, and `onClose` is
-- called with it (after the messages that came before) before this returns.
-- @function server:stopServer

--- A stopped server cannot start again; call `run` for a new one.
-- @function server:startServer
-- @raise always "cannot restart http server"

--- Replaces allow-lists of the guard of a running server; requests that
-- come after it are checked against the new lists. `maxBodySize` and
-- `workers` stay as the server started with them.
-- @function server:setAllowedLists
-- @tparam table options `allowedHosts` and `allowedOrigins`, as for `run`; a
--   list left out stays as it is, an empty one empties it
-- @raise an error naming the entry when one is not a host name or an origin
-- @usage server:setAllowedLists{ allowedOrigins = { "http://127.0.0.1:8000" } }

--- Module functions.
-- @section functions

--- Starts a server. Servers still running when the application shuts down
-- are stopped then.
-- @tparam number|string ports the engine's listening ports, as for
--   zoserve's `listening_ports`: "8080", "127.0.0.1:0" (a port the system
--   chooses), "8443s" (TLS, needs `sslCertificate`), several separated by
--   commas
-- @tparam table handlers the handlers by request method (`GET`, `POST`,
--   `PUT`, ...), each called as `handler(handlers, message, response)`
-- @param[opt] reserved not used; pass nil
-- @tparam[opt] string sslCertificate a PEM file with the certificate and its
--   private key, for TLS ports
-- @tparam[opt] string accessControlList the clients allowed to connect, as
--   zoserve's `access_control_list` ("-0.0.0.0/0,+127.0.0.1")
-- @tparam[opt] table options the allow-lists of the guard (see the top of
--   this page): `allowedHosts`, a list of further names the server answers
--   for ("box.lan"); `allowedOrigins`, a list of web origins whose pages may
--   call it and read its answers, each the scheme, the host and a port other
--   than the scheme's default ("https://app.example",
--   "http://127.0.0.1:8000"). Names and origins are compared without regard
--   to case. `maxBodySize`, the largest request body taken, in bytes
--   (default 16 MiB; 0 for no limit). `workers`, the engine's worker
--   threads, 1 to 64 (default 2): they read requests, queue them for the
--   handlers and send the answers, and a request waiting for its handler's
--   answer holds one, unless it is under long pull.
-- @return the server object; or nil and the reason when the engine's
--   listener cannot be made
-- @raise "Assertion failed: self->server" when the engine does not start
--   (a port in use, a bad port text, access list or certificate); the reason
--   is logged. An error naming the option when `options` holds an unknown
--   key, an entry that is not a host name or an origin ("null" and "*" are
--   not), or a `maxBodySize` or `workers` that is no whole number in range.
-- @usage local server, err = ZoHttpServer.run(0, handlers)
-- if server then print("listening on port " .. server.dynamic_port) end
local function run(ports, handlers, reserved, sslCertificate, accessControlList, options)
  local allowedHosts, allowedOrigins = allowListTexts(options, "", "")
  local maxBodySize, workers = engineSettings(options)
  local createListener = _BUNDLE:getCFunction("ZoHttpServer_createListener_L")
  local listener, err = createListener()
  if not listener then
    log:warn("Cannot create listener", err)
    return nil, err
  end
  local queue
  local action = ZoWorkerThreads.makeMainThreadAction(function()
    pump(handlers, listener, queue)
  end)
  local started, port = listener:startServer(tostring(ports), reserved, action, sslCertificate,
                                             accessControlList, allowedHosts, allowedOrigins,
                                             maxBodySize, workers)
  if not started then
    log:warn("Cannot create listener", port)
    return nil, port
  end
  queue = listener.requestQueue
  local server = setmetatable({ _listener = listener, _queue = queue, _allowedHosts = allowedHosts,
                                _allowedOrigins = allowedOrigins }, SERVER_META)
  servers[listener] = server
  sockets[listener] = {}
  return server
end

ZoShutdown.registerShutdownListener("ZoHttpServer", 200, {
  applicationWillTerminate = function()
    for _, server in pairs(servers) do
      stopListener(server)
    end
  end,
})

--- Checks options as `run` does, for a caller that keeps them for a server
-- it starts later.
-- @tparam table options the options of `run`
-- @raise the error that `run` would raise for them
local function checkOptions(options)
  allowListTexts(options, "", "")
  engineSettings(options)
end

export "ZoHttpServer" {
  run = run,
  checkOptions = checkOptions,
}
