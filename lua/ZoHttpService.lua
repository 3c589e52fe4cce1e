--[[-- Several clients share one HTTP server, each under a key that is the
first segment of the request path.

A client is any table; the dispatcher uses its members `GET`, `POST`,
`started` and `async`. For a request to `/KEY/REST` the client of KEY is
called as `client:GET(message, response)` (or `POST`) with `message.uri` set
to REST. A client that is not `async` has the result of its method sent as
the response body; an `async` client transmits the response itself (see
`ZoHttpServer`). A path without a known key, or without a rest, is answered
with an empty body.

The module is the service class: `ZoHttpService(port, options)` starts a
service of its own on `port` (0: one the system chooses), and
`defaultService` shares one on port 19570, on every interface.

Every service has the guard of `ZoHttpServer`: requests whose Host is not
one of the machine's names, and requests that web pages of other origins
make browsers send (an `<img>`, a form, a `fetch`), are refused with 403
before any client sees them. Devices and applications that call the
service by its URLs are not affected. To let the pages of a trusted web
site call the service and read its answers, list the site's origin in
`allowedOrigins`; for a name of the machine in the local DNS, list it in
`allowedHosts`: as `options` of `ZoHttpService(port, options)`, with
`service:setAllowedLists`, or for the default service with
`setDefaultServiceOptions`, before or after it starts.

A request for a WebSocket (`ws://HOST:PORT/KEY/REST`) goes to the client
of KEY like any GET, with `message.upgrade` "websocket" (see
`ZoHttpServer`): the client accepts it with
`response:acceptWebSocket()`, or answers it as a request (a client that
is not `async` and returns without accepting has its result sent). The
guard applies to upgrades as to every request: a page of another origin
cannot open a WebSocket unless its origin is allowed.

Every service keeps its connections for the clients' next requests, as
`ZoHttpServer` does, and refuses request bodies larger than its
`maxBodySize` (16 MiB by default, the default service's too) with 413
before reading them; the option is given to `ZoHttpService(port,
options)`, or for the default service to `setDefaultServiceOptions` before
it starts.
@module ZoHttpService
@usage
local ZoHttpService = import "ZoHttpService"
local client = {}
function client:GET(message) return "asked for " .. message.uri end
local urls = ZoHttpService.defaultService("remote", client)
-- curl http://127.0.0.1:19570/remote/list/all  ->  "asked for list/all"
ZoHttpService.removeService("remote")
@usage
-- The pages of https://app.example may call the default service:
ZoHttpService.setDefaultServiceOptions{ allowedOrigins = { "https://app.example" } }
]]

local ZoClass = import "ZoClass"
local XeLogger = import "XeLogger"
local ZoHttpServer = import "ZoHttpServer"
local ZoEventLoop = import "ZoEventLoop"
local ZoURI = import "ZoURI"
local ZoSystemInfo = import "ZoSystemInfo"

local log = XeLogger("ZoHttpService")

local DEFAULT_PORT = 19570
local DEFAULT_KEY = "< default service >"

-- The options the default service starts with (setDefaultServiceOptions).
local defaultOptions = {}

local function callMember(client, name, ...)
  local member = client[name]
  if member then
    return member(client, ...)
  end
end

-- Calls client[name](client, ...) in a protected call; gives its first
-- result, or nothing when the member is missing or raised an error.
local function callClient(client, name, ...)
  local ok, result = pcall(callMember, client, name, ...)
  if not ok then
    log:errorf("Error calling function %s: %s", name, result)
    return nil
  end
  return result
end

-- The path of a request's uri as ZoURI.parse reads it. A path that begins
-- with one "/" and holds no control character, "#", "?" or "%" is its own
-- path: the usual request takes no parse and no table.
local function requestPath(uri)
  uri = uri or ""
  if string.byte(uri, 1) == 47 and string.byte(uri, 2) ~= 47
    and not string.find(uri, "[%c#?%%]") then
    return uri
  end
  local parsed = ZoURI.parse(uri)
  return parsed and parsed.path or ""
end

local function localAddresses()
  local addresses = {}
  local info = ZoSystemInfo.getNetworkInfo()
  for _, entry in ipairs(info and info.ip_addresses or {}) do
    if entry.type == "inet" and entry.address and entry.interface then
      table.insert(addresses, entry.address)
    end
  end
  if #addresses == 0 then
    addresses[1] = "localhost"
  end
  return addresses
end

--- A service: one server and its clients by key. Made with
-- `ZoHttpService(port, options)`, which raises the server's error when it
-- cannot start; `options` are those of `ZoHttpServer.run` (the guard's
-- `allowedHosts` and `allowedOrigins`, `maxBodySize`, `workers`). Its field `commander` is the
-- server (`ZoHttpServer`); `async` is true, as the service transmits every
-- response itself.
-- @type ZoHttpService
local ZoHttpService = ZoClass("ZoHttpService", {
  __fields = { "async", "commander", "_clients", "_started", "_port" },

  init = function(self, port, options)
    self.async = true
    self._port = port
    local server, err = ZoHttpServer.run(port, self, nil, nil, nil, options)
    if not server then
      error(err or "cannot start the http service", 0)
    end
    self.commander = server
    -- A service asked for any port is reached on the one the system chose.
    if server.dynamic_port ~= 0 then
      self._port = server.dynamic_port
    end
    self._clients = {}
  end,

  --- Adds a client under a key. When the service has started already the
  -- client's `started` is called soon.
  -- @function ZoHttpService:spawn
  -- @tparam string key the first path segment that selects the client (no "/")
  -- @tparam table client the client
  -- @treturn {string,...} the client's URLs, one per local IPv4 address
  --   ("http://ADDRESS:PORT/KEY"); or nil and "key in use"
  -- @raise "key required", "key must not contain /", "client required"
  spawn = function(self, key, client)
    assert(key, "key required")
    assert(not string.find(key, "/", 1, true), "key must not contain /")
    assert(client, "client required")
    if self._clients[key] then
      return nil, "key in use"
    end
    self._clients[key] = client
    if self._started then
      ZoEventLoop.postASAP(function()
        callClient(client, "started")
      end)
    end
    local urls = {}
    for _, address in ipairs(localAddresses()) do
      table.insert(urls, string.format("http://%s:%d/%s", address, self._port, key))
    end
    return urls
  end,

  --- Replaces allow-lists of the service's guard, at once.
  -- @function ZoHttpService:setAllowedLists
  -- @tparam table options `allowedHosts` and `allowedOrigins`, as for
  --   `ZoHttpServer.run`; a list left out stays as it is
  -- @raise an error naming the entry when one is not a host name or an origin
  setAllowedLists = function(self, options)
    self.commander:setAllowedLists(options)
  end,

  --- The server's handler for GET: `dispatch("GET", ...)`.
  -- @function ZoHttpService:GET
  -- @tparam table message the request
  -- @param response the response (`ZoHttpServer` HttpResponse)
  GET = function(self, message, response)
    self:dispatch("GET", message, response)
  end,

  --- The server's handler for POST: `dispatch("POST", ...)`.
  -- @function ZoHttpService:POST
  -- @tparam table message the request
  -- @param response the response
  POST = function(self, message, response)
    self:dispatch("POST", message, response)
  end,

  --- Passes a request to the client that its first path segment names,
  -- with `message.uri` cut to the rest of the path; answers it with an empty
  -- body when there is none. An error of the client is logged.
  -- @function ZoHttpService:dispatch
  -- @tparam string method "GET" or "POST": the client's member to call
  -- @tparam table message the request
  -- @param response the response
  dispatch = function(self, method, message, response)
    local key, rest = string.match(requestPath(message.uri), "^/([^/]+)/(.+)$")
    local client = key and self._clients[key]
    if not client then
      response.data = nil
      response:transmit()
      return
    end
    message.uri = rest
    local result = callClient(client, method, message, response)
    if client.async ~= true and not response:webSocket() then
      response.data = result
      response:transmit()
    end
  end,

  --- Calls `client[name](client, ...)` on every client that has that member;
  -- errors are logged.
  -- @function ZoHttpService:dispatchToAll
  -- @tparam string name the member's name
  -- @param ... its arguments
  dispatchToAll = function(self, name, ...)
    for _, client in pairs(self._clients) do
      callClient(client, name, ...)
    end
  end,

  --- Tells the service that its owner is ready: calls every client's
  -- `started`, and from then on that of each client added.
  -- @function ZoHttpService:started
  started = function(self)
    self._started = true
    self:dispatchToAll("started")
  end,

  --- Kept for callers that report a failed start; does nothing.
  -- @function ZoHttpService:failed
  failed = function()
  end,
})

--- Module functions.
-- @section functions

--- Adds a client to the default service on port 19570, starting that
-- service on first use with the options of `setDefaultServiceOptions`.
-- The service listens on every interface, for the local network; its guard
-- refuses web pages of other origins unless they are allowed.
-- @tparam string key the client's key (the first path segment)
-- @tparam table client the client
-- @treturn {string,...} the client's URLs; or nil and "key in use"
-- @raise the server's error when port 19570 cannot be opened
function ZoHttpService.defaultService(key, client)
  local service = ZoHttpService[DEFAULT_KEY]
  if not service then
    service = ZoHttpService(DEFAULT_PORT, defaultOptions)
    ZoHttpService[DEFAULT_KEY] = service
  end
  return service:spawn(key, client)
end

--- Sets options of the default service, before or after it starts: the
-- options of `ZoHttpServer.run` (`allowedHosts`, `allowedOrigins`,
-- `maxBodySize`, `workers`). An option left out stays as it is. A running
-- default service takes the allow-lists at once; the body limit and the
-- workers apply from its next start.
-- @tparam table options the options
-- @raise an error naming the entry when one is not a host name or an origin
-- @usage ZoHttpService.setDefaultServiceOptions{
--   allowedOrigins = { "https://app.example", "http://localhost:3000" } }
function ZoHttpService.setDefaultServiceOptions(options)
  ZoHttpServer.checkOptions(options)
  local service = ZoHttpService[DEFAULT_KEY]
  if service then
    service:setAllowedLists(options)
  end
  -- Copies: the caller may change its lists afterwards.
  for key, value in pairs(options or {}) do
    defaultOptions[key] = type(value) == "table" and { unpack(value) } or value
  end
end

--- Removes a client from the default service; its key answers with an
-- empty body from then on. The service keeps running.
-- @tparam string key the client's key
function ZoHttpService.removeService(key)
  local service = ZoHttpService[DEFAULT_KEY]
  if service then
    service._clients[key] = nil
  end
end

export "ZoHttpService" (ZoHttpService)
