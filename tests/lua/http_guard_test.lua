-- The guard of every Lua server against web pages of other sites and DNS
-- rebinding: Host names, origins, CORS for allowed origins, the allow-lists
-- of servers and services, raw clients and headless Chromium on loopback.
-- The default service's case uses port 19570: ctest runs the suite under
-- the port_19570 resource lock.

local fx = dofile("http_fixture.lua")
local ZoHttpServer = import "ZoHttpServer"
local ZoHttpService = import "ZoHttpService"
local RestAPI = import "RestAPI"

local DEFAULT_KEY = "< default service >"
local HOST_REFUSAL = "Error 403: Forbidden\nThis server does not answer for that host name."
local ORIGIN_REFUSAL = "Error 403: Forbidden\nThis server does not answer pages of other web origins."

local function machineName()
  local out = fx.run("hostname")
  return (string.gsub(out or "", "%s+$", ""))
end

-- Handlers that count their calls and answer "ok".
local function counter()
  local handlers = { calls = 0, messages = {} }
  function handlers.GET(self, message, response)
    self.calls = self.calls + 1
    table.insert(self.messages, message)
    response.data = "ok"
  end
  return handlers
end

local function startCounting(options)
  local handlers = counter()
  local server = fx.track(assert(ZoHttpServer.run("127.0.0.1:0", handlers, nil, nil, nil, options)))
  return handlers, server, server.dynamic_port
end

-- One request with exactly these head lines (and the body content, if
-- any); the answer parsed.
local function ask(port, method, lines, options, content)
  local text = string.format("%s /x HTTP/1.1\r\n", method)
  if lines[1] and string.match(lines[1], "^HTTP/1%.0$") then
    text = string.format("%s /x HTTP/1.0\r\n", method)
    lines = { unpack(lines, 2) }
  end
  return fx.parse(fx.raw(port, text .. table.concat(lines, "\r\n") .. "\r\n\r\n" .. (content or ""),
                         options))
end

-- Runs each row {name, lines, status} against the port and checks that a
-- refused one ran no handler.
local function checkRows(handlers, port, rows)
  for _, row in ipairs(rows) do
    local before = handlers.calls
    local r = ask(port, row.method or "GET", row.lines, nil, row.content)
    checkeq(r.status, row.status, row.name)
    checkeq(handlers.calls - before, row.status == 403 and 0 or 1, row.name .. ": handler calls")
    if row.status == 403 then
      checkeq(r.body, row.body, row.name .. ": body")
      checkeq(tonumber(r.header["content-length"]), #r.body, row.name .. ": Content-Length")
    end
  end
end

-- ---- Host ----------------------------------------------------------------

fx.case("Host: IP literals, localhost, the machine's names and added names; others 403", function()
  local name = machineName()
  check(name ~= "" and not string.find(name, "[^%w%-%.]"), "a host name: " .. name)
  local label = string.match(name, "^[^.]+")
  local handlers, _, port = startCounting({ allowedHosts = { "Box.Lan" } })
  local rows = {
    { name = "IPv4 literal with port", lines = { "Host: 127.0.0.1:" .. port }, status = 200 },
    { name = "IPv4 literal of another address", lines = { "Host: 192.168.1.20" }, status = 200 },
    { name = "IPv6 literal", lines = { "Host: [::1]:" .. port }, status = 200 },
    { name = "localhost", lines = { "Host: localhost:" .. port }, status = 200 },
    { name = "localhost in capitals, absolute", lines = { "Host: LOCALHOST." }, status = 200 },
    { name = "a name under localhost", lines = { "Host: app.localhost:" .. port }, status = 200 },
    { name = "the host name", lines = { "Host: " .. name .. ":" .. port }, status = 200 },
    { name = "the mDNS name", lines = { "Host: " .. string.upper(label) .. ".local" }, status = 200 },
    { name = "an added name", lines = { "Host: box.lan:" .. port }, status = 200 },
    { name = "HTTP/1.0 without Host", lines = { "HTTP/1.0" }, status = 200 },
    { name = "another name", lines = { "Host: evil.example" }, status = 403, body = HOST_REFUSAL },
    { name = "a name ending in localhost", lines = { "Host: evillocalhost" }, status = 403, body = HOST_REFUSAL },
    { name = "localhost under another name", lines = { "Host: localhost.evil.example" }, status = 403,
      body = HOST_REFUSAL },
    { name = "an address under another name", lines = { "Host: 127.0.0.1.evil.example" }, status = 403,
      body = HOST_REFUSAL },
    { name = "an added name under another", lines = { "Host: box.lan.evil.example" }, status = 403,
      body = HOST_REFUSAL },
    { name = "the mDNS name of another machine", lines = { "Host: other-" .. label .. ".local" }, status = 403,
      body = HOST_REFUSAL },
    { name = "an address in another form", lines = { "Host: 2130706433" }, status = 403, body = HOST_REFUSAL },
    { name = "a port that is no number", lines = { "Host: localhost:http" }, status = 403, body = HOST_REFUSAL },
  }
  checkRows(handlers, port, rows)
end)

-- Waits until a line of the captured log holds the text.
local function waitForLine(lines, text)
  fx.waitFor(function()
    for _, line in ipairs(lines) do
      if string.find(line, text, 1, true) then
        return true
      end
    end
    return false
  end, "a log line with " .. text)
end

fx.case("curl: Host evil.example is refused and logged; an IP literal and .local answer", function()
  local handlers, _, port = startCounting()
  local label = string.match(machineName(), "^[^.]+")
  fx.captureLog(function(lines)
    checkeq(fx.get(port, "/x", "-H 'Host: evil.example'").status, 403)
    waitForLine(lines, 'Refused a request from 127.0.0.1 with Host "evil.example" (403)')
  end)
  checkeq(fx.get(port, "/x").status, 200)
  checkeq(fx.get(port, "/x", "-H " .. fx.quote("Host: " .. label .. ".local:" .. port)).status, 200)
  checkeq(handlers.calls, 2)
end)

-- ---- Origin and Sec-Fetch-Site --------------------------------------------

fx.case("Origin: the server's own passes, others are refused unless allowed", function()
  local allowed = "http://127.0.0.2:8000"
  local handlers, _, port = startCounting({ allowedOrigins = { allowed, "HTTPS://App.Example:443" } })
  local own = "http://127.0.0.1:" .. port
  local host = "Host: 127.0.0.1:" .. port
  local rows = {
    { name = "own origin", lines = { host, "Origin: " .. own }, status = 200 },
    { name = "own origin, POST", method = "POST", lines = { host, "Origin: " .. own, "Content-Length: 0" },
      status = 200 },
    { name = "own origin in capitals", lines = { host, "Origin: HTTP://127.0.0.1:" .. port }, status = 200 },
    { name = "default port written out", lines = { "Host: localhost", "Origin: http://localhost:80" },
      status = 200 },
    { name = "default port left out", lines = { "Host: localhost:80", "Origin: http://localhost" },
      status = 200 },
    { name = "an allowed origin", lines = { host, "Origin: " .. allowed }, status = 200 },
    { name = "an allowed origin, default port", lines = { host, "Origin: https://app.example" }, status = 200 },
    { name = "no Origin", lines = { host }, status = 200 },
    { name = "same-site", lines = { host, "Sec-Fetch-Site: same-site" }, status = 200 },
    { name = "same-origin", lines = { host, "Sec-Fetch-Site: same-origin" }, status = 200 },
    { name = "none (typed address)", lines = { host, "Sec-Fetch-Site: none" }, status = 200 },
    { name = "another site", lines = { host, "Origin: http://evil.example" }, status = 403, body = ORIGIN_REFUSAL },
    { name = "a form POST of another site", method = "POST",
      lines = { host, "Origin: http://evil.example", "Content-Length: 3" }, content = "a=1", status = 403,
      body = ORIGIN_REFUSAL },
    { name = "null", lines = { host, "Origin: null" }, status = 403, body = ORIGIN_REFUSAL },
    { name = "the other scheme", lines = { host, "Origin: https://127.0.0.1:" .. port }, status = 403,
      body = ORIGIN_REFUSAL },
    { name = "another port", lines = { host, "Origin: http://127.0.0.1:1" }, status = 403, body = ORIGIN_REFUSAL },
    { name = "another name of this machine", lines = { host, "Origin: http://localhost:" .. port }, status = 403,
      body = ORIGIN_REFUSAL },
    { name = "an allowed host on another port", lines = { host, "Origin: http://127.0.0.2:8001" }, status = 403,
      body = ORIGIN_REFUSAL },
    { name = "an allowed origin with a path", lines = { host, "Origin: " .. allowed .. "/" }, status = 403,
      body = ORIGIN_REFUSAL },
    { name = "cross-site without Origin", lines = { host, "Sec-Fetch-Site: cross-site" }, status = 403,
      body = ORIGIN_REFUSAL },
    { name = "HTTP/1.0 without Host, any Origin", lines = { "HTTP/1.0", "Origin: " .. own }, status = 403,
      body = ORIGIN_REFUSAL },
  }
  checkRows(handlers, port, rows)
end)

fx.case("answers to an allowed origin carry Access-Control-Allow-Origin and Vary; others do not", function()
  local allowed = "http://127.0.0.2:8000"
  local handlers, _, port = startCounting({ allowedOrigins = { allowed } })
  local host = "Host: 127.0.0.1:" .. port
  local r = ask(port, "GET", { host, "Origin: " .. allowed })
  checkeq(r.status, 200)
  checkeq(r.header["access-control-allow-origin"], allowed)
  checkeq(r.header["vary"], "Origin")
  checkeq(handlers.messages[1].cors_origin, allowed)
  -- An OPTIONS without Access-Control-Request-Method is no preflight: it goes to Lua.
  r = ask(port, "OPTIONS", { host, "Origin: " .. allowed })
  checkeq(r.status, 200)
  checkeq(r.header["access-control-allow-origin"], allowed)
  for _, lines in ipairs({ { host }, { host, "Origin: http://127.0.0.1:" .. port } }) do
    r = ask(port, "GET", lines)
    checkeq(r.status, 200)
    checkeq(r.header["access-control-allow-origin"], nil)
    checkeq(r.header["vary"], nil)
  end
  checkeq(handlers.messages[3].cors_origin, nil)
  checkeq(handlers.calls, 4)
end)

fx.case("preflights: an allowed origin gets 204 from the listener; another gets 403", function()
  local allowed = "http://127.0.0.2:8000"
  local handlers, _, port = startCounting({ allowedOrigins = { allowed } })
  local host = "Host: 127.0.0.1:" .. port
  local r = ask(port, "OPTIONS", { host, "Origin: " .. allowed, "Access-Control-Request-Method: PUT",
                                   "Access-Control-Request-Headers: x-custom, content-type",
                                   "Access-Control-Request-Private-Network: true" })
  checkeq(r.status, 204)
  checkeq(r.body, "")
  checkeq(r.header["access-control-allow-origin"], allowed)
  checkeq(r.header["access-control-allow-methods"], "PUT")
  checkeq(r.header["access-control-allow-headers"], "x-custom, content-type")
  checkeq(r.header["access-control-allow-private-network"], "true")
  checkeq(r.header["access-control-max-age"], "600")
  check(string.find(r.header["vary"] or "", "^Origin"), "Vary names Origin first")
  checkeq(r.header["content-length"], nil)
  -- Without the private-network question nor headers asked for, neither is allowed.
  r = ask(port, "OPTIONS", { host, "Origin: " .. allowed, "Access-Control-Request-Method: POST" })
  checkeq(r.status, 204)
  checkeq(r.header["access-control-allow-methods"], "POST")
  checkeq(r.header["access-control-allow-headers"], nil)
  checkeq(r.header["access-control-allow-private-network"], nil)
  r = ask(port, "OPTIONS", { host, "Origin: http://evil.example", "Access-Control-Request-Method: PUT",
                             "Access-Control-Request-Private-Network: true" })
  checkeq(r.status, 403)
  checkeq(r.header["access-control-allow-origin"], nil)
  checkeq(handlers.calls, 0)
end)

fx.case("on a TLS port the server's own origin is https", function()
  local dir = fx.tempDir()
  local cert, key = fx.makeCertificate(dir)
  fx.writeFile(dir .. "/server.pem", fx.readFile(cert) .. fx.readFile(key))
  local handlers = counter()
  local server = fx.track(assert(ZoHttpServer.run("127.0.0.1:0s", handlers, nil, dir .. "/server.pem")))
  local port = server.dynamic_port
  local host = "Host: localhost:" .. port
  checkeq(ask(port, "GET", { host, "Origin: https://localhost:" .. port }, { tls = true }).status, 200)
  checkeq(ask(port, "GET", { host, "Origin: http://localhost:" .. port }, { tls = true }).status, 403)
  checkeq(handlers.calls, 1)
  fx.removeTree(dir)
end)

fx.case("a refused Origin is logged with its bytes escaped", function()
  local _, _, port = startCounting()
  fx.captureLog(function(lines)
    local r = ask(port, "GET", { "Host: 127.0.0.1", 'Origin: http://\195\169vil"\\.example' })
    checkeq(r.status, 403)
    waitForLine(lines, 'with Origin "http://\\xc3\\xa9vil\\x22\\x5c.example" (403)')
    r = ask(port, "GET", { "Host: 127.0.0.1", "Origin: http://" .. string.rep("a", 300) })
    checkeq(r.status, 403)
    waitForLine(lines, 'with Origin "http://' .. string.rep("a", 193) .. '"... (403)')
  end)
end)

-- ---- the allow-lists --------------------------------------------------------

fx.case("setAllowedLists changes a running server's lists; a list left out stays", function()
  local handlers, server, port = startCounting()
  local origin = { "Host: 127.0.0.1:" .. port, "Origin: http://127.0.0.2:8000" }
  local name = { "Host: box.lan" }
  checkeq(ask(port, "GET", origin).status, 403)
  server:setAllowedLists({ allowedOrigins = { "http://127.0.0.2:8000" } })
  checkeq(ask(port, "GET", origin).status, 200)
  checkeq(ask(port, "GET", name).status, 403)
  server:setAllowedLists({ allowedHosts = { "box.lan" } })
  checkeq(ask(port, "GET", name).status, 200)
  checkeq(ask(port, "GET", origin).status, 200)
  server:setAllowedLists({ allowedOrigins = {} })
  checkeq(ask(port, "GET", origin).status, 403)
  checkeq(ask(port, "GET", name).status, 200)
  checkeq(handlers.calls, 4)
end)

fx.case("options that are no host names or origins raise and start nothing", function()
  local rows = {
    { { allowedOrigins = { "null" } }, 'allowedOrigins: null is not an origin' },
    { { allowedOrigins = { "*" } }, 'allowedOrigins: * is not an origin' },
    { { allowedOrigins = { "https://app.example/" } }, "allowedOrigins: https://app.example/ is not an origin" },
    { { allowedOrigins = { "ftp://app.example" } }, "allowedOrigins: ftp://app.example is not an origin" },
    { { allowedOrigins = { "http://app.example:0" } }, "allowedOrigins: http://app.example:0 is not an origin" },
    { { allowedOrigins = { "http://app.example:" } }, "allowedOrigins: http://app.example: is not an origin" },
    { { allowedOrigins = "https://app.example" }, "allowedOrigins: a list of strings expected" },
    { { allowedHosts = { "box.lan:80" } }, "allowedHosts: box.lan:80 is not a host name" },
    { { allowedHosts = { "" } }, "allowedHosts:  is not a host name" },
    { { allowedHosts = { 5 } }, "allowedHosts: 5 is not a host name" },
    { { allowedOrigin = { "https://app.example" } }, "options: no option allowedOrigin" },
    { "allowedHosts", "options: a table expected" },
  }
  for _, row in ipairs(rows) do
    checkerror(row[2], ZoHttpServer.run, "127.0.0.1:0", counter(), nil, nil, nil, row[1])
    checkerror(row[2], ZoHttpService.setDefaultServiceOptions, row[1])
  end
  checkeq(ZoHttpService[DEFAULT_KEY], nil)
end)

fx.case("services: options at the start and setAllowedLists later", function()
  local service = ZoHttpService("127.0.0.1:0", { allowedOrigins = { "http://127.0.0.2:8000" } })
  fx.track(service.commander)
  local port = service.commander.dynamic_port
  local calls = 0
  assert(service:spawn("k", { GET = function() calls = calls + 1 return "got" end }))
  local function status(origin)
    return fx.get(port, "/k/x", "-H " .. fx.quote("Origin: " .. origin)).status
  end
  checkeq(status("http://127.0.0.2:8000"), 200)
  checkeq(status("http://127.0.0.3:8000"), 403)
  service:setAllowedLists({ allowedOrigins = { "http://127.0.0.3:8000" } })
  checkeq(status("http://127.0.0.2:8000"), 403)
  checkeq(status("http://127.0.0.3:8000"), 200)
  checkeq(calls, 2)
end)

fx.case("the default service: guarded, its options set before and after it starts", function()
  check(ZoHttpService[DEFAULT_KEY] == nil, "no default service yet")
  local lists = { allowedOrigins = { "http://127.0.0.2:8000" } }
  ZoHttpService.setDefaultServiceOptions(lists)
  -- The service keeps its own copy of the lists.
  lists.allowedOrigins[1] = "http://127.0.0.9:8000"
  local calls = 0
  assert(ZoHttpService.defaultService("guarded", { GET = function() calls = calls + 1 return "got" end }))
  local service = ZoHttpService[DEFAULT_KEY]
  fx.track(service.commander)
  local function status(headers)
    return fx.get(19570, "/guarded/x", headers).status
  end
  checkeq(status("-H 'Host: evil.example'"), 403)
  checkeq(status("-H 'Origin: http://evil.example'"), 403)
  checkeq(status("-H 'Origin: http://127.0.0.9:8000'"), 403)
  checkeq(status("-H 'Origin: http://127.0.0.2:8000'"), 200)
  ZoHttpService.setDefaultServiceOptions({ allowedOrigins = { "http://127.0.0.3:8000" } })
  checkeq(status("-H 'Origin: http://127.0.0.2:8000'"), 403)
  checkeq(status("-H 'Origin: http://127.0.0.3:8000'"), 200)
  checkeq(status(""), 200)
  checkeq(calls, 3)
  ZoHttpService.setDefaultServiceOptions({ allowedOrigins = {} })
  ZoHttpService[DEFAULT_KEY] = nil
end)

-- ---- headless Chromium ------------------------------------------------------

local ATTACK = [[
const img = new Image();
img.onload = () => note("img:load");
img.onerror = () => note("img:error");
img.src = api + "?via=img";
fetch(api + "?via=fetch", { mode: "no-cors" }).then(r => note("nocors:" + r.type), () => note("nocors:error"));
const form = document.createElement("form");
form.method = "POST";
form.action = api;
form.target = "sink";
document.body.appendChild(form);
form.submit();
]]

local OWN = [[
fetch(api + "?via=own").then(r => r.text()).then(t => {
  note("get:" + t);
  return fetch(api, { method: "POST", body: "return { via = 'own' }" });
}).then(r => r.text()).then(t => note("post:" + t), e => note("error:" + e));
]]

local TRUSTED = [[
fetch(api + "?via=cors", { headers: { "X-Custom": "yes" } }).then(r => r.text())
  .then(t => note("cors:" + t), e => note("error:" + e));
]]

fx.chromiumCase("Chromium: a page of another loopback origin cannot call the service; its own page and an allowed origin can",
                function(browser)
  local service, port = fx.startService()
  local api = string.format("http://127.0.0.1:%d/api/count", port)
  local calls, custom = 0, {}
  local functions = {
    count = function(_, sendResult, _, message)
      calls = calls + 1
      for name, value in pairs(message.headers) do
        if string.lower(name) == "x-custom" then
          custom[#custom + 1] = value
        end
      end
      sendResult(tostring(calls), "text/plain")
    end,
  }
  local rest = { async = true }
  function rest:GET(message, response) RestAPI.asyncCall(self, functions, message, response) end
  rest.POST = rest.GET
  assert(service:spawn("api", rest))
  assert(service:spawn("page", { GET = function() return fx.page(api, OWN) end }))

  local pages = { ["/attack.html"] = fx.page(api, ATTACK), ["/trusted.html"] = fx.page(api, TRUSTED) }
  local other = fx.track(assert(ZoHttpServer.run("127.0.0.2:0", {
    GET = function(_, message, response) response.data = pages[message.uri] or "" end,
  })))
  local otherOrigin = "http://127.0.0.2:" .. other.dynamic_port

  fx.captureLog(function(lines)
    local result = fx.pageResult(browser, otherOrigin .. "/attack.html")
    check(string.find(result, "img:error", 1, true), result)
    check(string.find(result, "nocors:opaque", 1, true), result)
    waitForLine(lines, 'with Sec-Fetch-Site "cross-site" (403)')
    waitForLine(lines, 'with Origin "' .. otherOrigin .. '" (403)')
    local refused = 0
    for _, line in ipairs(lines) do
      if string.find(line, "Refused a request", 1, true) then
        refused = refused + 1
      end
    end
    checkeq(refused, 3, "the image, the fetch and the form were refused")
  end)
  checkeq(calls, 0)

  checkeq(fx.pageResult(browser, string.format("http://127.0.0.1:%d/page/index.html", port)), "get:1 post:2")
  checkeq(calls, 2)

  service:setAllowedLists({ allowedOrigins = { otherOrigin } })
  checkeq(fx.pageResult(browser, otherOrigin .. "/trusted.html"), "cors:3")
  checkeq(calls, 3)
  checkeq(table.concat(custom, ","), "yes", "the header that needed the preflight")
end)
