-- The HTTP client against a scripted local server: request lines and
-- headers, cookies, redirects, failures and their error codes, response
-- bodies and streamed uploads, as ZoHttpClient gives them.

local ZoHttpClient = import "ZoHttpClient"
local ZoTableUtils = import "ZoTableUtils"
local support = dofile("fixtures/http_support.lua")

local fixture = support.startFixture()

local function url(path)
  return support.url(fixture, path)
end

-- GET /echo with the header list; the request line and header lines that
-- the server saw, and the response's headers table.
local function echoWith(headers, path)
  local body, responseHeaders = ZoHttpClient.get(url(path or "/echo"), headers)
  check(body ~= nil, "echo answered: " .. tostring(responseHeaders.error and responseHeaders.error.name))
  local requestLine, lines = support.parseEcho(body or "\r\n\r\n")
  return requestLine, lines, responseHeaders
end

local function sent(lines, field)
  return table.concat(support.echoedHeaders(lines, field), "|")
end

local function entryValues(headersTable, field)
  local values = {}
  for _, entry in ipairs(headersTable) do
    if entry.field == field then
      table.insert(values, entry.value)
    end
  end
  return table.concat(values, "|")
end

-- A data getter that returns the pieces in turn, and its call count.
local function piecesGetter(pieces)
  local i = 0
  local calls = { n = 0 }
  return function()
    calls.n = calls.n + 1
    i = i + 1
    return pieces[i]
  end, calls
end

local function elapsedSince(start)
  return os.time() - start
end

-- ---- requests -------------------------------------------------------------

case("a GET sends the fixed headers and returns the parsed response", function()
  local requestLine, lines, response = echoWith(nil, "/echo?x=1&y=%20z")
  checkeq(requestLine, "GET /echo?x=1&y=%20z HTTP/1.1", "request line")
  checkeq(sent(lines, "Accept"), "*/*", "default Accept")
  checkeq(sent(lines, "User-Agent"), "Corvane Brightwell Tessellane", "user agent")
  checkeq(sent(lines, "Content-Type"), "text/plain", "every request has a Content-Type")
  checkeq(sent(lines, "Host"), "127.0.0.1:" .. fixture.plain, "host and port")
  checkeq(sent(lines, "Content-Length"), "", "no body, no length")
  checkeq(sent(lines, "Expect"), "", "no Expect")
  checkeq(response.status, 200, "status")
  checkeq(entryValues(response, "Content-Type"), "application/octet-stream", "response header entry")
end)

case("methods and fixed bodies reach the server byte for byte", function()
  local cases = {
    { "POST with zero bytes and line ends", "a\0b\r\nc", nil, "POST" },
    { "default verb with an empty body", "", nil, "POST" },
    { "PUT", "put body", "PUT", "PUT" },
    { "DELETE with a body", "x", "DELETE", "DELETE" },
    { "GET with a body", "query body", "GET", "GET" },
  }
  for _, c in ipairs(cases) do
    local body = ZoHttpClient.post(url("/echo"), c[2], nil, c[3])
    local requestLine, lines, received = support.parseEcho(body or "\r\n\r\n")
    checkeq(requestLine, c[4] .. " /echo HTTP/1.1", c[1] .. ": method")
    checkeq(sent(lines, "Content-Length"), tostring(#c[2]), c[1] .. ": length")
    checkeq(received, c[2], c[1] .. ": body")
  end
  local body, response = ZoHttpClient.head(url("/echo"))
  checkeq(body, "", "HEAD has no body")
  checkeq(response.status, 200, "HEAD status")
end)

case("Accept: the first entry replaces the default, entries of a name coalesce", function()
  local cases = {
    { "two Accept entries", { { field = "Accept", value = "text/html" }, { field = "Accept", value = "application/json" } },
      "Accept", "text/html, application/json" },
    { "a differently written name is not the default's", { { field = "accept", value = "text/x" } },
      "Accept", "*/*, text/x" },
    { "any other name", { { field = "X-Multi", value = "1" }, { field = "X-Multi", value = "2" },
      { field = "x-multi", value = "3" } }, "X-Multi", "1, 2, 3" },
  }
  for _, c in ipairs(cases) do
    local _, lines = echoWith(c[2])
    checkeq(sent(lines, c[3]), c[4], c[1])
  end
end)

case("content headers: skip sends none, numbers become text, the caller's type wins", function()
  local headers = { { field = "content-TYPE", value = "skip" }, { field = "X-Count", value = 42 } }
  local body = ZoHttpClient.post(url("/echo"), "data", headers)
  local _, lines = support.parseEcho(body or "\r\n\r\n")
  checkeq(sent(lines, "Content-Type"), "", "no Content-Type at all")
  checkeq(sent(lines, "X-Count"), "42", "number sent as text")
  checkeq(#headers, 1, "the skip entry left the caller's list")
  checkeq(headers[1].value, "42", "the caller's entry now holds text")

  local _, ownLines = echoWith({ { field = "CONTENT-TYPE", value = "application/json" } })
  checkeq(sent(ownLines, "Content-Type"), "application/json", "one Content-Type, the caller's")
  local plain = {}
  echoWith(plain)
  checkeq(#plain, 1, "one entry added to an empty list")
  checkeq(plain[1].field .. "=" .. plain[1].value, "Content-Type=text/plain", "the added entry")
end)

case("misused requests raise before anything is posted", function()
  local getter = function() return nil end
  local cases = {
    { "url must be a string", ZoHttpClient.get, 42 },
    { "url must be a string", ZoHttpClient.head, nil },
    { "optDataGetter must be a function", ZoHttpClient.post, url("/echo"), nil, nil, nil, nil, "text", 3 },
    { "totalSize must be a number", ZoHttpClient.post, url("/echo"), nil, nil, nil, nil, getter },
    { "Use either a fully formed post body or a data getter function, not both.", ZoHttpClient.post,
      url("/echo"), "body", nil, nil, nil, getter, 3 },
    { "The use of postBody and data getter function are mutually exclusive.", ZoHttpClient.post,
      url("/echo"), "body", nil, nil, nil, nil, 3 },
    { "Disabling automatic cookies also requires disabling automatic redirection", ZoHttpClient.get,
      url("/echo"), { disable_automatic_cookies = true } },
    { "Expected header 1 'field' sub-item to be a string, not 7", ZoHttpClient.get, url("/echo"),
      { { field = 7, value = "x" } } },
    { "Expected header 2 'value' sub-item to be a string, not true", ZoHttpClient.get, url("/echo"),
      { { field = "X-A", value = "1" }, { field = "X-B", value = true } } },
  }
  for _, c in ipairs(cases) do
    checkerror(c[1], unpack(c, 2, 9))
  end
end)

case("header text that would break the request is refused", function()
  local cases = {
    { "a line break in a value", { field = "X-Evil", value = "a\r\nX-Injected: 1" } },
    { "a blank in a name", { field = "X Evil", value = "a" } },
    { "a colon in a name", { field = "X:Evil", value = "a" } },
  }
  for _, c in ipairs(cases) do
    local body, response = ZoHttpClient.get(url("/echo"), { c[2] })
    checkeq(body, nil, c[1])
    checkeq(response.error and response.error.nativeCode, 12153, c[1] .. ": code")
  end
end)

-- ---- cookies ---------------------------------------------------------------

case("cookies set by a response are sent back", function()
  local body = ZoHttpClient.get(url("/set-cookie?jar1=v1&jar2=v%202"))
  checkeq(body, "cookies set", "cookies set")
  local _, lines = echoWith(nil)
  local cookie = sent(lines, "Cookie")
  check(string.find(cookie, "jar1=v1", 1, true), "first cookie sent back: " .. cookie)
  check(string.find(cookie, "jar2=v 2", 1, true), "second cookie sent back: " .. cookie)
end)

case("a Cookie entry is stored for the URL instead of being sent as written", function()
  local _, lines = echoWith({ { field = "Cookie", value = "entry1=a=b" }, { field = "Cookie", value = "novalue" } })
  local cookie = sent(lines, "Cookie")
  check(string.find(cookie, "entry1=a=b", 1, true), "name before the first =, data all the rest: " .. cookie)
  check(not string.find(cookie, "novalue", 1, true), "an entry without = is skipped: " .. cookie)
  local _, later = echoWith(nil)
  check(string.find(sent(later, "Cookie"), "entry1=a=b", 1, true), "the stored cookie goes with later requests")
end)

case("a Cookie entry with several pairs stores and sends every pair", function()
  local _, lines = echoWith({ { field = "Cookie", value = "pairc=3; paird=4;pairbare; paire=5" } })
  local cookie = sent(lines, "Cookie")
  for _, pair in ipairs({ "pairc=3", "paird=4", "paire=5" }) do
    check(string.find(cookie, pair, 1, true), pair .. " sent: " .. cookie)
  end
  check(not string.find(cookie, "pairbare", 1, true), "an item without = is skipped: " .. cookie)
  local _, later = echoWith(nil)
  check(string.find(sent(later, "Cookie"), "paird=4", 1, true), "every pair is stored")
end)

case("disable_automatic_cookies sends Cookie entries as headers and stores nothing", function()
  ZoHttpClient.get(url("/set-cookie?stored3=yes"))
  local function disabled(list)
    list.disable_automatic_cookies = true
    list.disable_automatic_redirection = true
    return list
  end
  local _, lines = echoWith(disabled({ { field = "Cookie", value = "k3=x=y" }, { field = "Cookie", value = "bare" } }))
  checkeq(sent(lines, "Cookie"), "k3=x=y; bare", "the entries, as one Cookie header")
  ZoHttpClient.get(url("/set-cookie?notkept4=v"), disabled({}))
  local _, later = echoWith(nil)
  local cookie = sent(later, "Cookie")
  check(string.find(cookie, "stored3=yes", 1, true), "the store still has its cookie: " .. cookie)
  check(not string.find(cookie, "notkept4", 1, true), "the response's cookie was not stored: " .. cookie)
  check(not string.find(cookie, "k3=", 1, true), "the header entry was not stored: " .. cookie)
end)

-- ---- redirects ---------------------------------------------------------------

case("redirects are followed and only the final response is returned", function()
  local body, response = ZoHttpClient.get(url("/chain?n=3"))
  checkeq(body, "end of chain", "final body")
  checkeq(response.status, 200, "final status")
  checkeq(entryValues(response, "X-Final"), "yes", "final header")
  checkeq(entryValues(response, "X-Hop"), "", "no header of a redirect response")
  local _, lines = echoWith(nil, "/redirect?status=307&to=" .. "http://127.0.0.1:" .. fixture.plain .. "/echo")
  checkeq(sent(lines, "Host"), "127.0.0.1:" .. fixture.plain, "an absolute target")
end)

case("with automatic redirection off the redirect comes back as the response", function()
  local body, response = ZoHttpClient.get(url("/chain?n=2"), { disable_automatic_redirection = true })
  checkeq(body, "hop", "redirect body")
  checkeq(response.status, 302, "redirect status")
  checkeq(entryValues(response, "Location"), "/chain?n=1", "its Location")
  checkeq(entryValues(response, "X-Hop"), "2", "its headers")
end)

case("a POST that a redirect turns into a GET leaves its body and the headers that describe it", function()
  local target = url("/echo")
  local function redirecting(status)
    return url("/redirect?status=" .. status .. "&to=" .. target)
  end
  local cases = {
    { "a fixed body with the caller's Content-Length, 303", function(to)
        return ZoHttpClient.post(to, "form=1", { { field = "Content-Length", value = 6 } }, nil, 5)
      end, 303 },
    { "a fixed body, 302", function(to) return ZoHttpClient.post(to, "form=1", nil, nil, 5) end, 302 },
    { "a fixed body, 301", function(to) return ZoHttpClient.post(to, "form=1", nil, nil, 5) end, 301 },
    { "a streamed upload, 303", function(to)
        return ZoHttpClient.post(to, nil, { { field = "Content-Type", value = "application/x-stream" } }, nil, 5,
          (piecesGetter({ "abc" })), 3)
      end, 303 },
    { "a PUT, 303", function(to) return ZoHttpClient.post(to, "put body", nil, "PUT", 5) end, 303 },
  }
  for _, c in ipairs(cases) do
    local body, response = c[2](redirecting(c[3]))
    check(body ~= nil, c[1] .. ": answered " .. tostring(response.error and response.error.name))
    local requestLine, lines, received = support.parseEcho(body or "\r\n\r\n")
    checkeq(requestLine, "GET /echo HTTP/1.1", c[1] .. ": a GET")
    checkeq(sent(lines, "Content-Length"), "", c[1] .. ": no length")
    checkeq(sent(lines, "Content-Type"), "", c[1] .. ": no type")
    checkeq(received, "", c[1] .. ": no body")
  end
  -- Other methods keep theirs, and their body, after 301 and 302.
  local body = ZoHttpClient.post(redirecting(302), "put body", nil, "PUT", 5)
  local requestLine, _, received = support.parseEcho(body or "\r\n\r\n")
  checkeq(requestLine .. " " .. received, "PUT /echo HTTP/1.1 put body", "a PUT after 302")
end)

case("a redirect to another server leaves the caller's credentials behind", function()
  local credentials = { { field = "Authorization", value = "Basic dXNlcjpwdw==" },
    { field = "cookie", value = "session=secret" } }
  local cases = {
    { "the same server keeps them", "127.0.0.1", true },
    { "another host name drops them", "localhost", false },
  }
  for _, c in ipairs(cases) do
    local target = string.format("http://%s:%d/echo", c[2], fixture.plain)
    local _, lines = echoWith(credentials, "/redirect?status=302&to=" .. target)
    checkeq(sent(lines, "Authorization") == "Basic dXNlcjpwdw==", c[3], c[1] .. ": Authorization")
    -- The store may add cookies of its own for the host.
    checkeq(string.find(sent(lines, "Cookie"), "session=secret", 1, true) ~= nil, c[3], c[1] .. ": Cookie")
  end
end)

case("redirect failures report the status and the last target", function()
  local cases = {
    { "too many redirects", "/loop", 12156, 302, url("/loop") },
    { "a target of another scheme", "/redirect?status=301&to=ftp://127.0.0.1/file", 12048, 301,
      "ftp://127.0.0.1/file" },
  }
  for _, c in ipairs(cases) do
    local body, response = ZoHttpClient.get(url(c[2]))
    checkeq(body, nil, c[1])
    checkeq(response.error.errorCode, "redirectError", c[1] .. ": errorCode")
    checkeq(response.error.nativeCode, c[3], c[1] .. ": nativeCode")
    checkeq(response.status, c[4], c[1] .. ": status")
    checkeq(response.redirect_url, c[5], c[1] .. ": target")
  end
end)

-- ---- failures ---------------------------------------------------------------------

case("failures come back as error records with the right errorCode", function()
  local cases = {
    { "a server that never answers", url("/never"), 1, "timedOut", 12002 },
    { "a refused port", "http://127.0.0.1:" .. support.closedPort() .. "/", nil, "cannotConnectToHost", 12029 },
    { "an unknown host", "http://no-such-host.invalid/", nil, "cannotFindHost", 12007 },
    { "an untrusted certificate", support.tlsUrl(fixture, "/echo"), nil, "serverCertificateHasUnknownRoot", 12038 },
    { "TLS to a plain server", "https://127.0.0.1:" .. fixture.plain .. "/echo", nil, "securityError", 12055 },
    { "a reply that is not HTTP", url("/garbage"), nil, "badServerResponse", 12152 },
    { "a connection closed without a reply", url("/close"), nil, "badServerResponse", 12152 },
  }
  for _, c in ipairs(cases) do
    local start = os.time()
    local body, response = ZoHttpClient.get(c[2], nil, c[3])
    checkeq(body, nil, c[1])
    checkeq(response.error.errorCode, c[4], c[1] .. ": errorCode")
    checkeq(response.error.nativeCode, c[5], c[1] .. ": nativeCode")
    check(type(response.error.name) == "string" and response.error.name ~= "", c[1] .. ": message")
    checkeq(#response, 0, c[1] .. ": no header entries")
    check(elapsedSince(start) < 10, c[1] .. ": ends in time")
  end
end)

case("an invalid URL gives the badURL record without a request", function()
  local cases = { "ftp://127.0.0.1/file", "http://127.0.0.1:port/", "not a url", "mailto:joe@example.com" }
  for _, text in ipairs(cases) do
    local body, response = ZoHttpClient.get(text)
    checkeq(body, nil, text)
    checkeq(response.error.errorCode, "badURL", text)
    checkeq(next(response.error, next(response.error)), nil, text .. ": errorCode is the only field")
    checkeq(response.status, nil, text .. ": no status")
  end
end)

-- ---- response bodies ---------------------------------------------------------------

case("a body three read buffers long comes back whole", function()
  local n = 3 * 15000 + 1
  local body = ZoHttpClient.get(url("/bytes?n=" .. n))
  checkeq(#body, n, "length")
  local expected = {}
  for i = 0, n - 1 do
    expected[#expected + 1] = string.char(i % 256)
  end
  check(body == table.concat(expected), "every byte in place")
end)

case("a body cut short after the head fails with the head's status", function()
  local body, response = ZoHttpClient.get(url("/cut?n=100000&send=20000"))
  checkeq(body, nil, "no body")
  checkeq(response.error.errorCode, "networkConnectionLost", "errorCode")
  checkeq(response.error.nativeCode, 12031, "nativeCode")
  checkeq(response.status, 200, "the head's status")
end)

case("response header lines become entries; lines without a value do not", function()
  local body, response = ZoHttpClient.get(url("/odd-headers"))
  checkeq(body, "ok", "body")
  checkeq(entryValues(response, "X-Empty"), "", "an empty value is dropped")
  checkeq(entryValues(response, "X-NoSpace"), "value", "no blank after the colon")
  checkeq(entryValues(response, "X-Folded"), "first second third", "folded lines joined with one blank")
  checkeq(entryValues(response, "Set-Cookie"), "odd=1", "Set-Cookie entry")
  checkeq(entryValues(response, "X-Normal"), "plain value", "plain entry")
end)

case("the time-out bounds each wait, not the whole exchange", function()
  local cases = {
    { "a body trickling a byte every 1.5 s", "/trickle?n=3&gap=1.5", 3, nil, 4.5, 8 },
    { "a server that never answers", "/never", 2, "timedOut", 2, 4.5 },
    { "a body that stops", "/trickle?n=3&gap=6", 2, "timedOut", 2, 4.5 },
  }
  for _, c in ipairs(cases) do
    local start = support.now()
    local body, response = ZoHttpClient.get(url(c[2]), nil, c[3])
    local elapsed = support.now() - start
    if c[4] then
      checkeq(body, nil, c[1])
      checkeq(response.error.errorCode, c[4], c[1] .. ": errorCode")
      checkeq(response.error.nativeCode, 12002, c[1] .. ": nativeCode")
    else
      checkeq(body, string.char(0, 1, 2), c[1] .. ": every byte")
    end
    check(elapsed >= c[5] and elapsed < c[6], string.format("%s: %.1f s", c[1], elapsed))
  end
end)

case("sequential requests to one server share one connection", function()
  local first = ZoHttpClient.get(url("/keep/id"))
  local number = string.match(first or "", "^connection (%d+) request 1$")
  check(number, "the first request: " .. tostring(first))
  for i = 2, 100 do
    local body = ZoHttpClient.get(url("/keep/id"))
    checkeq(body, "connection " .. number .. " request " .. i, "request " .. i)
  end
  -- The server closes the kept connection without saying so: the next
  -- request gets a new one, and a multipart body goes whole on it.
  ZoHttpClient.get(url("/keep/id?close=1"))
  local again = ZoHttpClient.get(url("/keep/id"))
  local renewed = string.match(again or "", "^connection (%d+) request 1$")
  check(renewed and renewed ~= number, "a new connection: " .. tostring(again))
  ZoHttpClient.get(url("/keep/id?close=1"))
  local body = ZoHttpClient.postMultipart(url("/keep/echo"), { { name = "a", value = "1" } })
  local _, _, received = support.parseEcho(body or "\r\n\r\n")
  check(string.find(received, 'name="a"\r\n\r\n1\r\n', 1, true), "the multipart body: " .. received)
end)

case("asyncConnect calls back with the results, at once for a bad URL", function()
  local ZoEventLoop = import "ZoEventLoop"
  local done = {}
  local got
  ZoHttpClient.asyncConnect({
    url = url("/echo"), body = "async body", verb = "PUT",
    callback = function(body, headers)
      got = { body = body, headers = headers }
      ZoEventLoop.signalOne(done)
    end,
  })
  check(got == nil, "returns while the request is in flight")
  if got == nil then
    ZoEventLoop.wait(done)
  end
  local requestLine, _, received = support.parseEcho(got.body or "\r\n\r\n")
  checkeq(requestLine, "PUT /echo HTTP/1.1", "method")
  checkeq(received, "async body", "body")
  checkeq(got.headers.status, 200, "status")
  local bad
  ZoHttpClient.asyncConnect({ url = "ftp://x/", callback = function(body, headers) bad = headers.error end })
  checkeq(bad and bad.errorCode, "badURL", "bad URL answered before asyncConnect returned")
end)

-- ---- streamed uploads --------------------------------------------------------------

case("a streamed upload announces its size and arrives byte for byte", function()
  local cases = {
    { "three pieces", { "abc", "\0\r\n", "xyz" }, 9, nil, "POST" },
    { "PUT", { "put ", "me" }, 6, "PUT", "PUT" },
    { "a first piece that is empty, size 0", { "" }, 0, nil, "POST" },
  }
  for _, c in ipairs(cases) do
    local getter, calls = piecesGetter(c[2])
    local body, response = ZoHttpClient.post(url("/echo"), nil, nil, c[4], 20, getter, c[3])
    check(body ~= nil, c[1] .. ": answered " .. tostring(response.error and response.error.name))
    local requestLine, lines, received = support.parseEcho(body or "\r\n\r\n")
    checkeq(requestLine, c[5] .. " /echo HTTP/1.1", c[1] .. ": method")
    checkeq(sent(lines, "Content-Length"), tostring(c[3]), c[1] .. ": announced length")
    checkeq(sent(lines, "Transfer-Encoding"), "", c[1] .. ": not chunked")
    checkeq(received, table.concat(c[2]), c[1] .. ": body")
    check(calls.n >= #c[2], c[1] .. ": getter called for every piece")
  end
end)

case("a large streamed upload goes through in many pieces", function()
  local piece = string.rep("0123456789abcdef", 4096)
  local left = 32
  local body = ZoHttpClient.post(url("/sink"), nil, nil, nil, 20, function()
    if left == 0 then
      return nil
    end
    left = left - 1
    return piece
  end, 32 * #piece)
  checkeq(body, tostring(32 * #piece), "the server read every byte")
end)

case("an upload that ends early, or whose getter fails, stops at once as cancelled", function()
  local cases = {
    { "an empty first piece before the size", piecesGetter({ "" }), 5 },
    { "pieces that end short", piecesGetter({ "abc" }), 100 },
    { "a getter that raises", function()
        error("disk on fire")
      end, 10, "disk on fire" },
    { "a getter that raises after a piece", (function()
        local first = true
        return function()
          if first then
            first = false
            return "abc"
          end
          error("read failed midway")
        end
      end)(), 10, "read failed midway" },
  }
  for _, c in ipairs(cases) do
    local start = os.time()
    local body, response = ZoHttpClient.post(url("/echo"), nil, nil, nil, 60, c[2], c[3])
    checkeq(body, nil, c[1])
    checkeq(response.error.errorCode, "cancelled", c[1] .. ": errorCode")
    checkeq(response.error.nativeCode, 12017, c[1] .. ": nativeCode")
    if c[4] then
      check(string.find(response.error.name, c[4], 1, true), c[1] .. ": the getter's message: " .. response.error.name)
    end
    check(elapsedSince(start) < 10, c[1] .. ": no waiting for the time-out")
  end
end)

case("a streamed upload redirected by 307 or 308 gives the redirect to the caller", function()
  for _, status in ipairs({ 307, 308 }) do
    local name = "status " .. status
    local getter, calls = piecesGetter({ "abc", "def" })
    local start = support.now()
    local body, response = ZoHttpClient.post(url("/redirect?status=" .. status .. "&to=/echo"), nil, nil, nil, 10,
      getter, 6)
    checkeq(body, nil, name)
    checkeq(response.error.errorCode, "redirectError", name .. ": errorCode")
    checkeq(response.error.nativeCode, 12168, name .. ": nativeCode")
    checkeq(response.status, status, name .. ": the redirect's status")
    checkeq(response.redirect_url, url("/echo"), name .. ": its target")
    check(calls.n <= 3, name .. ": the getter was not asked again")
    check(support.now() - start < 5, name .. ": no waiting for the time-out")
  end
end)

case("an upload longer than its size fails", function()
  local body, response = ZoHttpClient.post(url("/echo"), nil, nil, nil, 20, piecesGetter({ "abc", "defg" }), 5)
  checkeq(body, nil, "no response")
  checkeq(response.error.nativeCode, 12004, "nativeCode")
end)

-- ---- the native post -----------------------------------------------------------------

import "private_ZoHttpClient"
local native = private_ZoHttpClient

local function params(extra)
  local p = { protocol = "http", server = "127.0.0.1", port = fixture.plain, objectName = "/echo", formdata = "" }
  for k, v in pairs(extra or {}) do
    p[k] = v
  end
  return p
end

case("the native post raises argument errors in the order it reads them", function()
  local queue = import("ZoAlternateUniverseSupport").makeTransitQueue()
  local cases = {
    { "field 'protocol' must be a string", {} },
    { "field 'server' must be a string", { protocol = "http" } },
    { "field 'port' must be a number", { protocol = "http", server = "h", port = "80" } },
    { "field 'objectName' must be a string", { protocol = "http", server = "h" } },
    { "field 'formdata' must be a string", { protocol = "http", server = "h", objectName = "/" } },
    { "field 'verb' must be a string", { protocol = "http", server = "h", objectName = "/", formdata = "", verb = 1 } },
    { "field 'timeout' must be a number", { protocol = "http", server = "h", objectName = "/", formdata = "",
      timeout = "x" } },
    { "field 'totalSize' must be a number", { protocol = "http", server = "h", objectName = "/", formdata = "",
      totalSize = "5" } },
    { "totalSize must be a 32-bit byte count", { protocol = "http", server = "h", objectName = "/", formdata = "",
      totalSize = 4294967296 } },
    { "field 'dataQueue' must be a transit queue, not nil", { protocol = "http", server = "h", objectName = "/",
      formdata = "", totalSize = 5 } },
    { "field 'dataAction' must be a main-thread action, not nil", { protocol = "http", server = "h",
      objectName = "/", formdata = "", totalSize = 5, verb = "PUT", dataQueue = queue } },
    { "parts must add up to totalSize", params({ totalSize = 5, parts = { "ab" } }) },
    { "a file part needs a path and a size", params({ totalSize = 5, parts = { { path = "/x" } } }) },
    { "parts must be strings or file tables", params({ totalSize = 5, parts = { 5 } }) },
    { "field 'value' must be a string", params({ headers = { { field = "X-A" } } }) },
    { "field 'field' must be a string", params({ headers = { { value = "v" } } }) },
    { "field 'disable_automatic_cookies' must be a boolean", params({ headers = { disable_automatic_cookies = 1 } }) },
  }
  for _, c in ipairs(cases) do
    checkerror(c[1], native.post, c[2])
  end
end)

case("the native post returns its results by position", function()
  local results = ZoTableUtils.packSparseArray(native.post(params({ verb = "GET" })))
  checkeq(results.n, 3, "success: three values")
  check(string.find(results[1], "^HTTP/1.1 200 OK\r\n") and string.find(results[1], "\r\n$"), "raw head")
  checkeq(results[2], 200, "status")
  check(string.find(results[3], "^GET /echo HTTP/1.1\r\n"), "body")

  local loop = ZoTableUtils.packSparseArray(native.post(params({ objectName = "/loop", verb = "GET" })))
  checkeq(loop.n, 5, "redirect failure: five values")
  checkeq(loop[1], nil, "nil first")
  checkeq(loop[2], 12156, "code")
  checkeq(type(loop[3]), "string", "message")
  checkeq(loop[4], 302, "status")
  checkeq(loop[5], url("/loop"), "target")

  local cut = ZoTableUtils.packSparseArray(native.post(params({ objectName = "/cut?n=50000&send=1000", verb = "GET" })))
  checkeq(cut.n, 6, "body failure: six values")
  checkeq(cut[2], 12031, "code")
  check(string.find(cut[4], "Content-Length: 50000\r\n", 1, true), "the head")
  checkeq(cut[5], 200, "the status")
  checkeq(#cut[6], 1000, "the body read so far")

  local refused = ZoTableUtils.packSparseArray(native.post(params({ port = support.closedPort() })))
  checkeq(refused.n, 3, "other failure: three values")
  checkeq(refused[2], 12029, "code")
end)

case("the native post: port, protocol, verb and the body mode", function()
  local cases = {
    { "HTTPS in capitals is plain http on port 80", { protocol = "HTTPS", port = 0, server = "127.0.0.1" }, 12029 },
    { "a port beyond 16 bits", { port = 70000 }, 12005 },
    { "a server that would end the authority", { server = "127.0.0.1/x?" }, 12005 },
    { "an object name without a slash", { objectName = "@evil/" }, 12005 },
    { "a method that is not a token", { verb = "GET /x HTTP/1.1\r\nX:" }, 87 },
  }
  for _, c in ipairs(cases) do
    local results = ZoTableUtils.packSparseArray(native.post(params(c[2])))
    checkeq(results[1], nil, c[1])
    checkeq(results[2], c[3], c[1] .. ": code")
  end
  local deleteBody = select(3, native.post(params({ verb = "DELETE", totalSize = 5 })))
  local requestLine, lines = support.parseEcho(deleteBody or "\r\n\r\n")
  checkeq(requestLine, "DELETE /echo HTTP/1.1", "DELETE with a size is not streamed")
  checkeq(sent(lines, "Content-Length"), "0", "its empty fixed body")
  local fixedBody = select(3, native.post(params({ formdata = "fixed", totalSize = 99, dataQueue = 1 })))
  local _, fixedLines, received = support.parseEcho(fixedBody or "\r\n\r\n")
  checkeq(received, "fixed", "a POST with a size and a body sends the body; the queue is not read")
  checkeq(sent(fixedLines, "Content-Length"), "5", "its length")
  local _, noSizeLines = support.parseEcho(select(3, native.post(params({ verb = "PUT", totalSize = -1 }))))
  checkeq(sent(noSizeLines, "Content-Length"), "0", "a size of -1 is no size: a fixed empty body")
end)

case("the native streamed upload takes pieces from the queue until the end marker", function()
  local ZoAlternateUniverseSupport = import "ZoAlternateUniverseSupport"
  local ZoWorkerThreads = import "ZoWorkerThreads"
  local triggers = 0
  local action = ZoWorkerThreads.makeMainThreadAction(function()
    triggers = triggers + 1
  end)
  local function upload(items, size)
    local queue = ZoAlternateUniverseSupport.makeTransitQueue()
    for _, item in ipairs(items) do
      queue:enqueue(item)
    end
    return ZoTableUtils.packSparseArray(native.post(params({ totalSize = size, dataQueue = queue, dataAction = action })))
  end
  local ok = upload({ "one", "", "never sent" }, 3)
  local _, _, received = support.parseEcho(ok[3] or "\r\n\r\n")
  checkeq(received, "one", "the pieces up to the end marker")
  local short = upload({ "ab", "" }, 10)
  checkeq(short[2], 12017, "an end before the size cancels")
  checkerror("dataQueue items must be strings", native.post,
    params({ totalSize = 4, dataQueue = (function()
      local q = ZoAlternateUniverseSupport.makeTransitQueue()
      q:enqueue({ "not a string" })
      return q
    end)(), dataAction = action }))
  local ZoEventLoop = import "ZoEventLoop"
  ZoEventLoop.sleep(0.1)
  check(triggers >= 1, "the action was triggered after a piece")
end)

case("the native namespace is registered as a global table with two functions", function()
  checkeq(type(native), "table", "namespace")
  checkeq(type(native.post), "function", "post")
  checkeq(type(native.setProxyCredentials), "function", "setProxyCredentials")
  checkerror("bad argument #2", native.setProxyCredentials, "user")
end)

case("requests at once on several workers share the cookie store", function()
  local ZoEventLoop = import "ZoEventLoop"
  local n, finished, done = 8, 0, {}
  local failures = {}
  for i = 1, n do
    ZoHttpClient.asyncConnect({
      url = url(string.format("/set-cookie?par%d=v%d", i, i)), verb = "GET", body = "",
      callback = function(body, headers)
        if body ~= "cookies set" then
          table.insert(failures, tostring(headers.error and headers.error.name))
        end
        finished = finished + 1
        if finished == n then
          ZoEventLoop.signalOne(done)
        end
      end,
    })
  end
  if finished < n then
    ZoEventLoop.wait(done)
  end
  checkeq(table.concat(failures, ", "), "", "every request answered")
  local _, lines = echoWith(nil)
  local cookie = sent(lines, "Cookie")
  for i = 1, n do
    check(string.find(cookie, string.format("par%d=v%d", i, i), 1, true), "cookie " .. i .. " in " .. cookie)
  end
end)

case("the register function leaves nothing on the stack and makes the namespace", function()
  local register = _BUNDLE:getCFunction("private_ZoHttpClient_register")
  checkeq(type(register), "function", "exported")
  checkeq(select("#", register()), 0, "no results")
  checkeq(type(private_ZoHttpClient.post), "function", "post after registering again")
end)
