--[[ ZoHttpServer: an HTTP server whose requests are answered by Lua handlers
on the main thread.

  local server = ZoHttpServer.run(ports, handlers, reserved, sslCertificate, accessControlList)
  -- handlers[method](handlers, message, response), else handlers.GET, else handlers.POST

The native listener queues each request and fires a main-thread action; the
pump here drains the queue, calls the handler, and puts the response text on
the request's reply queue. A handler may answer later (keep the response and
transmit it), or switch to long pull, which gives the engine's worker thread
back and completes the response through the listener's sendAsyncResponse.

A handler that raises an error is logged with its traceback and answered
500; a request without any handler is answered 501. Handlers run inside a
protected call, so they cannot wait there: one that needs to wait posts a
task (ZoEventLoop.postASAP) and transmits from it.
]]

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

local DEFAULT_HEADERS = {
  { name = "Date", getter = function()
      return ZoDate.dateSecondsToRFC822Date(ZoDate.timeIntervalSinceReferenceDate())
    end },
  { name = "Server", getter = function()
      return string.format("%s/%s (%s)", ZoVersion.PRODUCT, ZoVersion.VERSION, systemDescription())
    end },
  { name = "Connection", value = "close" },
  { name = "Content-Type", value = "text/html; charset=UTF-8" },
  { name = "Content-Length", getter = function(response)
      return string.format("%d", bodyLength(response))
    end },
}

-- The server registry: listener -> server object, every running server.
local servers = {}

local HttpResponse = ZoClass("HttpResponse", {
  __fields = { "protocol", "version", "status", "statusCode", "headers", "data",
               "_listener", "_message", "_longPull" },

  init = function(self, listener, message)
    self.headers = {}
    self._listener = listener
    self._message = message
    self._longPull = false
  end,

  addHeader = function(self, name, value)
    table.insert(self.headers, { name = name, value = value })
  end,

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

  -- Every line of the head ends in CR LF and the head ends with an empty
  -- line, also when there is no body.
  serialize = function(self)
    self:_fillInDefaults()
    local lines = { string.format("%s/%s %d %s", self.protocol, self.version, self.status,
                                  self.statusCode) }
    for _, header in ipairs(self.headers) do
      table.insert(lines, string.format("%s: %s", header.name, header.value))
    end
    table.insert(lines, "")
    table.insert(lines, type(self.data) == "string" and self.data or "")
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
