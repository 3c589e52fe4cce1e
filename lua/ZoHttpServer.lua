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
]]

-- The native listener queues each request and fires a main-thread action;
-- the pump here drains the queue, calls the handler, and puts the response
-- text on the request's reply queue, whose first text the listener hands to
-- the engine at once; under long pull the response goes through the
-- listener's sendAsyncResponse instead.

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

local STATUS_TEXTS = {
  [100] = "Continue", [101] = "Switching Protocols",
  [200] = "OK", [201] = "Created", [202] = "Accepted",
  [203] = "Non-Authoritative Information", [204] = "No Content",
  [205] = "Reset Content", [206] = "Partial Content",
  [300] = "Multiple Choices", [301] = "Moved Permanently", [302] = "Found",
  [303] = "See Other", [304] = "Not Modified", [305] = "Use Proxy",
  [307] = "Temporary Redirect",
  [400] = "Bad Request", [401] = "Unauthorized", [402] = "Payment Required",
  [403] = "Forbidden", [404] = "Not Found", [405] = "Method Not Allowed",
  [406] = "Not Acceptable", [407] = "Proxy Authentication Required",
  [408] = "Request Time-out", [409] = "Conflict", [410] = "Gone",
  [411] = "Length Required", [412] = "Precondition Failed",
  [413] = "Request Entity Too Large", [414] = "Request-URI Too Large",
  [415] = "Unsupported Media Type", [416] = "Requested range not satisfiable",
  [417] = "Expectation Failed",
  [500] = "Internal Server Error", [501] = "Not Implemented", [502] = "Bad Gateway",
  [503] = "Service Unavailable", [504] = "Gateway Time-out",
  [505] = "HTTP Version not supported",
}

local function systemDescription()
  local name = (MAC_ENV and "Mac OS") or (LINUX_ENV and "Linux") or "Windows"
  return string.format("%s %s %s %s", name, table.concat(ZoSystemInfo.getOSVersion(), "."),
                       ZoSystemInfo.architecture(), ZoSystemInfo.is64Bit() and "64Bit" or "32Bit")
end

local function bodyLength(response)
  return type(response.data) == "string" and #response.data or 0
end

-- Whether the request lets its connection stay for the next one, as the
-- engine reads it: HTTP/1.1 unless a Connection header has the token
-- "close", HTTP/1.0 only with "keep-alive".
local function requestKeepsConnection(message)
  local keep = message.http_version == "1.1"
  for name, value in pairs(message.headers or {}) do
    if #name == 10 and string.lower(name) == "connection" then
      for token in string.gmatch(string.lower(value), "[^%s,]+") do
        if token == "close" then
          return false
        end
        keep = keep or token == "keep-alive"
      end
    end
  end
  return keep
end

-- The Date text changes once a second and the Server text never: each is
-- made once and kept, not again for every response.
local dateSecond, dateText, serverText

local DEFAULT_HEADERS = {
  { name = "Date", getter = function()
      local now = ZoDate.timeIntervalSinceReferenceDate()
      local second = math.floor(now)
      if second ~= dateSecond then
        dateSecond, dateText = second, ZoDate.dateSecondsToRFC822Date(now)
      end
      return dateText
    end },
  { name = "Server", getter = function()
      serverText = serverText or string.format("%s/%s (%s)", ZoVersion.PRODUCT, ZoVersion.VERSION,
                                               systemDescription())
      return serverText
    end },
  { name = "Connection", getter = function(response)
      local keep = not response.closeConnection and requestKeepsConnection(response._message)
      return keep and "keep-alive" or "close"
    end },
  { name = "Content-Type", value = "text/html; charset=UTF-8" },
  { name = "Content-Length", getter = function(response)
      return string.format("%d", bodyLength(response))
    end },
}

-- The server registry: listener -> server object, every running server.
local servers = {}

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

-- Whether one of the first count headers has that name, as written.
local function hasHeader(headers, count, name)
  for i = 1, count do
    if headers[i].name == name then
      return true
    end
  end
  return false
end

-- Status lines of the usual form, made once for each status.
local standardStatusLines = {}

local function statusLine(protocol, version, status, reason)
  if protocol == "HTTP" and version == "1.1" and reason == STATUS_TEXTS[status] then
    local line = standardStatusLines[status]
    if not line then
      line = string.format("HTTP/1.1 %d %s", status, reason)
      standardStatusLines[status] = line
    end
    return line
  end
  return string.format("%s/%s %d %s", protocol, version, status, reason)
end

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
-- with that origin and "Vary: Origin".
-- @type HttpResponse
local HttpResponse = ZoClass("HttpResponse", {
  __fields = { "protocol", "version", "status", "statusCode", "headers", "data",
               "closeConnection", "_listener", "_message", "_longPull" },

  -- Declared fields are set with rawset here and in _fillInDefaults: a
  -- response is made for every request, and each first write through the
  -- class's field check costs a Lua call.
  init = function(self, listener, message)
    rawset(self, "headers", {})
    rawset(self, "_listener", listener)
    rawset(self, "_message", message)
    rawset(self, "_longPull", false)
  end,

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
  --   answered already
  transmit = function(self)
    local number = self._message.async_number
    if self._longPull then
      log:debugf("Async long-pull result sent to %d", number)
      self._listener:sendAsyncResponse(number, self:serialize())
    else
      log:debugf("Enqueing result for call %d", number)
      self._message.queue:enqueue(self:serialize())
    end
    self.data = nil
  end,

  --- The complete response text, with the default headers filled in.
  -- @function HttpResponse:serialize
  -- @treturn string the status line, the headers and the body
  -- Every line of the head ends in CR LF and the head ends with an empty
  -- line, also when there is no body.
  serialize = function(self)
    self:_fillInDefaults()
    local lines = { statusLine(self.protocol, self.version, self.status, self.statusCode) }
    local n = 1
    for _, header in ipairs(self.headers) do
      n = n + 1
      lines[n] = header.name .. ": " .. header.value
    end
    lines[n + 1] = ""
    lines[n + 2] = type(self.data) == "string" and self.data or ""
    return table.concat(lines, "\r\n")
  end,

  -- The defaults a handler left out go in front, each before the one
  -- listed earlier (so the last default comes first): the handler's
  -- headers move up once to make room.
  _fillInDefaults = function(self)
    local headers = self.headers
    local count = #headers
    local missing, m = {}, 0
    for _, default in ipairs(DEFAULT_HEADERS) do
      if not hasHeader(headers, count, default.name) then
        m = m + 1
        missing[m] = default
      end
    end
    for i = count, 1, -1 do
      headers[i + m] = headers[i]
    end
    for i = 1, m do
      local default = missing[i]
      local value = default.value
      if default.getter then
        value = default.getter(self)
      end
      headers[m + 1 - i] = { name = default.name, value = value }
    end
    local origin = self._message.cors_origin
    if origin and not hasHeader(headers, count + m, "Access-Control-Allow-Origin") then
      headers[count + m + 1] = { name = "Access-Control-Allow-Origin", value = origin }
      headers[count + m + 2] = { name = "Vary", value = "Origin" }
    end
    rawset(self, "protocol", self.protocol or "HTTP")
    rawset(self, "version", self.version or "1.1")
    rawset(self, "status", self.status or 200)
    rawset(self, "statusCode", self.statusCode or STATUS_TEXTS[self.status] or "Unknown")
  end,
})

-- Answers a request that no handler could answer. The response may be
-- switched to long pull, or even sent already by a handler that failed
-- afterwards: then the listener refuses the second answer.
local function answerWithError(response, status)
  response.status = status
  response.statusCode = nil
  response.headers = { { name = "Content-Type", value = "text/plain" } }
  response.data = STATUS_TEXTS[status] .. "\n"
  local ok, err = pcall(response.transmit, response)
  if not ok then
    log:errorf("Cannot send the %d reply: %s", status, err)
  end
end

local function chooseHandler(handlers, method)
  return handlers[method] or handlers.GET or handlers.POST
end

-- xpcall passes no arguments to the function it calls: they wait in these
-- locals, read once as the call starts, so that no closure is made for
-- every request.
local pendingHandler, pendingHandlers, pendingMessage, pendingResponse

local function runPendingHandler()
  return pendingHandler(pendingHandlers, pendingMessage, pendingResponse)
end

local function callHandler(handler, handlers, message, response)
  pendingHandler, pendingHandlers, pendingMessage, pendingResponse = handler, handlers, message, response
  local ok, err = xpcall(runPendingHandler, debug.traceback)
  pendingHandler, pendingHandlers, pendingMessage, pendingResponse = nil, nil, nil, nil
  return ok, err
end

local function handleRequest(handlers, listener, message)
  log:debugf("Got request for %s", message.uri)
  local response = HttpResponse(listener, message)
  local handler = chooseHandler(handlers, message.request_method)
  if not handler then
    log:warnf("No handler for %s %s", tostring(message.request_method), tostring(message.uri))
    answerWithError(response, 501)
    return
  end
  local ok, err = callHandler(handler, handlers, message, response)
  if ok and response.data then
    log:debug("Request fulfilled")
    -- A response that cannot be sent (a header value that is no text) is
    -- the handler's failure too: its client gets the 500.
    ok, err = pcall(response.transmit, response)
  elseif ok then
    log:debug("Async request initiated")
  end
  if not ok then
    log:errorf("Handler for %s failed: %s", tostring(message.uri), err)
    answerWithError(response, 500)
  end
end

-- One firing drains every queued request: the listener fires the action
-- only when it queues into an empty queue, so nothing here may end a firing
-- early but the stop. Requests that are still queued when the server stops
-- are dropped: their connections are closed. The listener's guard answers
-- the requests it refuses and queues a note to log.
local function pump(handlers, listener, queue)
  while servers[listener] do
    local message = queue:dequeue(false)
    if message == nil then
      return
    end
    if message.refused then
      log:warn(message.refused)
    else
      handleRequest(handlers, listener, message)
    end
  end
end

local function stopListener(server)
  local listener = rawget(server, "_listener")
  listener:willStopServer()
  listener:stopServer()
  servers[listener] = nil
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
-- that are still queued are dropped (their connections closed).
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
  local server = setmetatable({ _listener = listener, _allowedHosts = allowedHosts,
                                _allowedOrigins = allowedOrigins }, SERVER_META)
  servers[listener] = server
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
