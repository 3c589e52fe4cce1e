--[[ ZoHttpService: several clients share one HTTP server, each under a key
that is the first segment of the request path.

  local urls = ZoHttpService.defaultService("remote", client)   -- port 19570
  -- GET /remote/list/all  ->  client:GET(message, response), message.uri "list/all"
  ZoHttpService.removeService("remote")

  local service = ZoHttpService(port)   -- a service of its own (port 0: any)
  service:spawn(key, client)

A client is any table; the dispatcher uses its members GET, POST, started
and async. A client that is not async has the result of its method sent as
the response body; an async client transmits the response itself.
]]

local ZoClass = import "ZoClass"
local XeLogger = import "XeLogger"
local ZoHttpServer = import "ZoHttpServer"
local ZoEventLoop = import "ZoEventLoop"
local ZoURI = import "ZoURI"
local ZoTableUtils = import "ZoTableUtils"
local ZoSystemInfo = import "ZoSystemInfo"

local log = XeLogger("ZoHttpService")

local DEFAULT_PORT = 19570
local DEFAULT_KEY = "< default service >"

-- Calls client[name](client, ...) in a protected call; gives its first
-- result, or nothing when the member is missing or raised an error.
local function callClient(client, name, ...)
  local args = ZoTableUtils.packSparseArray(...)
  local ok, result = pcall(function()
    local member = client[name]
    if member then
      return member(client, ZoTableUtils.unpackSparseArray(args))
    end
  end)
  if not ok then
    log:errorf("Error calling function %s: %s", name, result)
    return nil
  end
  return result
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

local ZoHttpService = ZoClass("ZoHttpService", {
  __fields = { "async", "commander", "_clients", "_started", "_port" },

  init = function(self, port)
    self.async = true
    self._port = port
    local server, err = ZoHttpServer.run(port, self)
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

  GET = function(self, message, response)
    self:dispatch("GET", message, response)
  end,

  POST = function(self, message, response)
    self:dispatch("POST", message, response)
  end,

  dispatch = function(self, method, message, response)
    local uri = ZoURI.parse(message.uri or "")
    local key, rest = string.match(uri and uri.path or "", "^/([^/]+)/(.+)$")
    local client = key and self._clients[key]
    if not client then
      response.data = nil
      response:transmit()
      return
    end
    message.uri = rest
    local result = callClient(client, method, message, response)
    if client.async ~= true then
      response.data = result
      response:transmit()
    end
  end,

  dispatchToAll = function(self, name, ...)
    for _, client in pairs(self._clients) do
      callClient(client, name, ...)
    end
  end,

  started = function(self)
    self._started = true
    self:dispatchToAll("started")
  end,

  failed = function()
  end,
})

function ZoHttpService.defaultService(key, client)
  local service = ZoHttpService[DEFAULT_KEY]
  if not service then
    service = ZoHttpService(DEFAULT_PORT)
    ZoHttpService[DEFAULT_KEY] = service
  end
  return service:spawn(key, client)
end

function ZoHttpService.removeService(key)
  local service = ZoHttpService[DEFAULT_KEY]
  if service then
    service._clients[key] = nil
  end
end

export "ZoHttpService" (ZoHttpService)
