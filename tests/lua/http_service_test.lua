-- The service dispatcher: keys, routing, URLs, started notices, and the
-- default service on port 19570 with the README's example application.
-- Uses the fixed port: ctest runs it under the port_19570 resource lock.

local fx = dofile("http_fixture.lua")
local ZoEventLoop = import "ZoEventLoop"
local ZoHttpService = import "ZoHttpService"
local ZoSystemInfo = import "ZoSystemInfo"

local DEFAULT_KEY = "< default service >"

-- A client that is not asynchronous: it answers with the text it returns.
local function textClient(calls)
  local client = {}
  function client:GET(message)
    table.insert(calls, "GET " .. message.uri)
    return "got " .. message.uri
  end
  function client:POST(message)
    table.insert(calls, "POST " .. message.uri .. " " .. tostring(message.content))
    return "posted"
  end
  return client
end

local function withNetworkInfo(info, fn)
  local original = ZoSystemInfo.getNetworkInfo
  ZoSystemInfo.getNetworkInfo = function() return info end
  local ok, err, traceback = ZoEventLoop.pcall(fn)
  ZoSystemInfo.getNetworkInfo = original
  if not ok then
    error(traceback or err, 0)
  end
end

local function stopDefaultService()
  local service = ZoHttpService[DEFAULT_KEY]
  if service then
    service.commander:stopServer()
    ZoHttpService[DEFAULT_KEY] = nil
  end
end

-- Runs first: no default service exists yet.
fx.case("removeService before any default service does nothing", function()
  ZoHttpService.removeService("remote")
  checkeq(ZoHttpService[DEFAULT_KEY], nil)
end)

fx.case("routing by the first path segment; the client sees the rest", function()
  local calls = {}
  local service, port = fx.startService()
  assert(service:spawn("remote", textClient(calls)))
  local rows = {
    { "GET", "/remote/list/all", "got list/all", "GET list/all" },
    { "GET", "/remote/a%20b", "got a b", "GET a b" },
    { "HEAD", "/remote/x", "got x", "GET x" },
    { "PUT", "/remote/y", "got y", "GET y" },
    { "POST", "/remote/z", "posted", "POST z body" },
    { "GET", "/remote", "" },
    { "GET", "/remote/", "" },
    { "GET", "/other/x", "" },
    { "GET", "/", "" },
  }
  for _, row in ipairs(rows) do
    local method, target, body, call = row[1], row[2], row[3], row[4]
    local before = #calls
    local extra = "-X " .. method
    if method == "POST" then
      extra = "--data-binary body"
    elseif method == "HEAD" then
      extra = "-X HEAD"
    end
    local r = fx.get(port, target, extra)
    checkeq(r.status, 200, target)
    if method ~= "HEAD" then
      checkeq(r.body, body, method .. " " .. target)
    end
    checkeq(r.header["content-length"], tostring(#body), method .. " " .. target)
    checkeq(calls[before + 1], call, method .. " " .. target)
  end
end)

fx.case("a failing client method is logged and answered without a body", function()
  local service, port = fx.startService()
  assert(service:spawn("broken", { GET = function() error("client broke") end }))
  local r
  local log = fx.captureLog(function()
    r = fx.get(port, "/broken/x")
  end)
  checkeq(r.status, 200)
  checkeq(r.body, "")
  check(string.find(log, "Error calling function GET: ", 1, true), log)
  check(string.find(log, "client broke", 1, true), log)
end)

fx.case("an asynchronous client transmits the response itself, later", function()
  local service, port = fx.startService()
  local client = { async = true }
  function client:GET(message, response)
    ZoEventLoop.postASAP(function()
      ZoEventLoop.sleep(0.05)
      response.data = "async " .. message.uri
      response:transmit()
    end)
    return "ignored"
  end
  assert(service:spawn("later", client))
  checkeq(fx.get(port, "/later/x").body, "async x")
end)

fx.case("URLs come from the IPv4 entries of the network info, else localhost", function()
  local service, port = fx.startService()
  withNetworkInfo({ ip_addresses = {
    { type = "inet", address = "10.1.2.3", interface = "eth0" },
    { type = "inet6", address = "fe80::1%eth0", interface = "eth0" },
    { type = "inet", address = "10.9.9.9" },
    { type = "inet", address = "192.168.7.8", interface = "wlan0" },
  } }, function()
    local urls = service:spawn("remote", {})
    checkeq(#urls, 2)
    checkeq(urls[1], string.format("http://10.1.2.3:%d/remote", port))
    checkeq(urls[2], string.format("http://192.168.7.8:%d/remote", port))
  end)
  withNetworkInfo({ ip_addresses = {} }, function()
    local urls = service:spawn("alone", {})
    checkeq(#urls, 1)
    checkeq(urls[1], string.format("http://localhost:%d/alone", port))
  end)
  local expected = {}
  for _, entry in ipairs(ZoSystemInfo.getNetworkInfo().ip_addresses) do
    if entry.type == "inet" and entry.address and entry.interface then
      table.insert(expected, string.format("http://%s:%d/real", entry.address, port))
    end
  end
  if #expected == 0 then
    expected[1] = string.format("http://localhost:%d/real", port)
  end
  local urls = service:spawn("real", {})
  checkeq(table.concat(urls, " "), table.concat(expected, " "))
end)

fx.case("keys: in use, misuse raises", function()
  local service = fx.startService()
  local first = {}
  check(service:spawn("remote", first))
  local urls, err = service:spawn("remote", {})
  checkeq(urls, nil)
  checkeq(err, "key in use")
  checkeq(service._clients.remote, first)
  checkerror("key", service.spawn, service, nil, {})
  checkerror("/", service.spawn, service, "a/b", {})
  checkerror("client", service.spawn, service, "nobody", nil)
end)

fx.case("started reaches every client; later clients get it on the next turn", function()
  local service = fx.startService()
  local seen = {}
  local function client(name)
    return { started = function() table.insert(seen, name) end }
  end
  assert(service:spawn("one", client("one")))
  assert(service:spawn("bad", { started = function() error("no start") end }))
  fx.captureLog(function()
    service:started()
  end)
  checkeq(#seen, 1)
  checkeq(seen[1], "one")
  assert(service:spawn("two", client("two")))
  checkeq(#seen, 1, "not during spawn")
  ZoEventLoop.sleep(0)
  fx.waitFor(function() return #seen == 2 end, "the started call of the late client")
  checkeq(seen[2], "two")
end)

-- ---- the default service on port 19570 ---------------------------------------

fx.case("the default service: created once on 19570, keys, removal", function()
  local calls = {}
  local urls = ZoHttpService.defaultService("remote", textClient(calls))
  local service = ZoHttpService[DEFAULT_KEY]
  check(service, "kept in the export table")
  fx.track(service.commander)
  for _, url in ipairs(urls) do
    check(string.match(url, ":19570/remote$"), url)
  end
  checkeq(fx.get(19570, "/remote/x").body, "got x")
  local again, err = ZoHttpService.defaultService("remote", {})
  checkeq(again, nil)
  checkeq(err, "key in use")
  check(ZoHttpService.defaultService("second", textClient(calls)), "a second key")
  checkeq(ZoHttpService[DEFAULT_KEY], service, "one default service")
  ZoHttpService.removeService("remote")
  checkeq(fx.get(19570, "/remote/y").body, "")
  checkeq(fx.get(19570, "/second/z").body, "got z")
  checkeq(table.concat(calls, ","), "GET x,GET z")
  stopDefaultService()
end)

fx.case("the README's first command: the example serves REST calls on 19570", function()
  stopDefaultService()
  local out, rc = fx.withExample(function()
    local echo
    fx.waitFor(function()
      echo = fx.get(19570, "/app/echo?text=hello")
      return echo.rc == 0
    end, "the example to listen", 10)
    checkeq(echo.status, 200)
    local chunk = assert(loadstring(echo.body))
    local env = {}
    setfenv(chunk, env)()
    checkeq(env.s.text, "hello")
    local waited = fx.get(19570, "/app/wait?seconds=0.2")
    check(string.find(waited.body, "waited = 0.2", 1, true), waited.body)
    check(string.find(fx.get(19570, "/app/time").body, "GMT", 1, true), "time gives a date")
  end)
  checkeq(rc, 0, "the example ends cleanly on SIGTERM")
  check(string.find(out, "/app/echo?text=hello", 1, true), out)
end)
