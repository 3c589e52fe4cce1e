--[[-- An HTTP server whose requests are answered by Lua handlers on the main
thread.

`run` starts the engine on the given ports and calls a handler for each
request: `handlers[method](handlers, message, response)`, else
`handlers.GET`, else `handlers.POST`. A handler answers by setting the
response's fields and leaving a string in `response.data` (sent when the
handler returns), or answers later: it leaves `data` unset, keeps the
response and calls `response:transmit()` when ready, or first switches to
long pull with `response:prepareForLongPull()`, which gives the engine's
worker thread back until the answer is sent.

A handler that raises an error is logged with its traceback and answered
500; a request without any handler is answered 501. Handlers run inside a
protected call, so they cannot wait there: one that needs to wait posts a
task (`ZoEventLoop.postASAP`) and transmits from it.

The request message a handler gets is a table: `request_method`, `uri`
(decoded, without the query), `query_string` (or nil), `http_version`,
`headers` (name to value), `remote_ip` ("a.b.c.d"), `remote_port`,
`remote_user` (after digest authentication, or nil), `is_ssl`, and for a
request with a body `content` and `contentLength`.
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
]]

-- The native listener queues each request and fires a main-thread action;
-- the pump here drains the queue, calls the handler, and puts the response
-- text on the request's reply queue; under long pull the response goes
-- through the listener's sendAsyncResponse instead.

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
  { name = "Connection", value = "close" },
  { name = "Content-Type", value = "text/html; charset=UTF-8" },
  { name = "Content-Length", getter = function(response)
      return string.format("%d", bodyLength(response))
    end },
}

-- The server registry: listener -> server object, every running server.
local servers = {}

--- The response to one request, given to the handler. Its fields:
-- `status` (default 200), `statusCode` (the reason text, by default the
-- standard one of `status`), `headers` (a list of `{name = ..., value =
-- ...}`), `data` (the body: sent only when it is a string), `protocol`
-- ("HTTP") and `version` ("1.1"). Headers not given get defaults: Date,
-- Server, "Connection: close", "Content-Type: text/html; charset=UTF-8" and
-- the Content-Length of `data`.
-- @type HttpResponse
local HttpResponse = ZoClass("HttpResponse", {
  __fields = { "protocol", "version", "status", "statusCode", "headers", "data",
               "_listener", "_message", "_longPull" },

  init = function(self, listener, message)
    self.headers = {}
    self._listener = listener
    self._message = message
    self._longPull = false
  end,

  --- Appends a header to `headers`.
  -- @function HttpResponse:addHeader
  -- @tparam string name the header's name
  -- @tparam string value its value
  addHeader = function(self, name, value)
    table.insert(self.headers, { name = name, value = value })
  end,

  --- Switches the response to long pull: the engine's worker thread is given
  -- back at once and the connection waits until `transmit`. Many thousand
  -- requests of a server can wait so at once.
  -- @function HttpResponse:prepareForLongPull
  -- @treturn boolean true; false when the request cannot wait (no waiting
  --   place left): it is then answered the usual way, holding its worker
  --   until `transmit`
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
    local lines = { string.format("%s/%s %d %s", self.protocol, self.version, self.status,
                                  self.statusCode) }
    local n = 1
    for _, header in ipairs(self.headers) do
      n = n + 1
      lines[n] = string.format("%s: %s", header.name, header.value)
    end
    lines[n + 1] = ""
    lines[n + 2] = type(self.data) == "string" and self.data or ""
    return table.concat(lines, "\r\n")
  end,

  _fillInDefaults = function(self)
    local present = {}
    for _, header in ipairs(self.headers) do
      present[header.name] = true
    end
    for _, default in ipairs(DEFAULT_HEADERS) do
      if not present[default.name] then
        local value = default.value
        if default.getter then
          value = default.getter(self)
        end
        table.insert(self.headers, 1, { name = default.name, value = value })
      end
    end
    self.protocol = self.protocol or "HTTP"
    self.version = self.version or "1.1"
    self.status = self.status or 200
    self.statusCode = self.statusCode or STATUS_TEXTS[self.status] or "Unknown"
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

local function handleRequest(handlers, listener, message)
  log:debugf("Got request for %s", message.uri)
  local response = HttpResponse(listener, message)
  local handler = chooseHandler(handlers, message.request_method)
  if not handler then
    log:warnf("No handler for %s %s", tostring(message.request_method), tostring(message.uri))
    answerWithError(response, 501)
    return
  end
  local ok, err = xpcall(function() handler(handlers, message, response) end, debug.traceback)
  if not ok then
    log:errorf("Handler for %s failed: %s", tostring(message.uri), err)
    answerWithError(response, 500)
  elseif response.data then
    log:debug("Request fulfilled")
    response:transmit()
  else
    log:debug("Async request initiated")
  end
end

-- One firing drains every queued request. Requests that are still queued
-- when the server stops are dropped: their connections are closed.
local function pump(handlers, listener, queue)
  while servers[listener] do
    local message = queue:dequeue(false)
    if message == nil then
      return
    end
    handleRequest(handlers, listener, message)
  end
end

local function stopListener(server)
  local listener = rawget(server, "_listener")
  listener:willStopServer()
  listener:stopServer()
  servers[listener] = nil
end

local SERVER_METHODS = {
  stopServer = stopListener,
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
-- @return the server object; or nil and the reason when the engine's
--   listener cannot be made
-- @raise "Assertion failed: self->server" when the engine does not start
--   (a port in use, a bad port text, access list or certificate); the reason
--   is logged
-- @usage local server, err = ZoHttpServer.run(0, handlers)
-- if server then print("listening on port " .. server.dynamic_port) end
local function run(ports, handlers, reserved, sslCertificate, accessControlList)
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
                                             accessControlList)
  if not started then
    log:warn("Cannot create listener", port)
    return nil, port
  end
  queue = listener.requestQueue
  local server = setmetatable({ _listener = listener }, SERVER_META)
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

export "ZoHttpServer" {
  run = run,
}
