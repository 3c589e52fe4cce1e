-- The host's pure-Lua library: URIs, archives, dates, files, shutdown,
-- tables, classes, system facts, the browser opener and the plug-in registry.

local ZoURI = import "ZoURI"
local ZoTableArchiving = import "ZoTableArchiving"
local ZoDate = import "ZoDate"
local ZoFileUtils = import "ZoFileUtils"
local ZoShutdown = import "ZoShutdown"
local ZoTableUtils = import "ZoTableUtils"
local ZoClass = import "ZoClass"
local ZoSystemInfo = import "ZoSystemInfo"
local ZoWorkspace = import "ZoWorkspace"
local ZoSdkPluginLoader = import "ZoSdkPluginLoader"
local ZoSdkWrapperFactory = import "ZoSdkWrapperFactory"
local ZoFunctionContext = import "ZoFunctionContext"
local ZoObservations = import "ZoObservations"
local ZoStringUtils = import "ZoStringUtils"
local XeLogger = import "XeLogger"
local ZoEventLoop = import "ZoEventLoop"

local function runArchive(text, name)
  local chunk = assert(loadstring(text))
  local env = {}
  setfenv(chunk, env)
  chunk()
  return env[name]
end

local function collect()
  collectgarbage("collect")
  collectgarbage("collect")
end

-- ---- ZoURI ---------------------------------------------------------------

case("ZoURI.parse splits absolute URLs and references", function()
  local FIELDS = { "scheme", "authority", "userinfo", "host", "port", "rawPath", "path", "query", "fragment", "opaque" }
  local cases = {
    { "http://example.com",
      { scheme = "http", authority = "example.com", host = "example.com", rawPath = "/", path = "/" } },
    { "HTTPS://User:pw@Example.COM:8443/a%20b/c?x=1&y=%20#frag",
      { scheme = "https", authority = "User:pw@Example.COM:8443", userinfo = "User:pw", host = "Example.COM",
        port = 8443, rawPath = "/a%20b/c", path = "/a b/c", query = "x=1&y=%20", fragment = "frag" } },
    { "http://[::1]:8080/x",
      { scheme = "http", authority = "[::1]:8080", host = "::1", port = 8080, rawPath = "/x", path = "/x" } },
    { "http://example.com?q",
      { scheme = "http", authority = "example.com", host = "example.com", rawPath = "/", path = "/", query = "q" } },
    { "http://h:/p", { scheme = "http", authority = "h:", host = "h", rawPath = "/p", path = "/p" } },
    { "http://example.com/?", { scheme = "http", authority = "example.com", host = "example.com",
      rawPath = "/", path = "/", query = "" } },
    { "file:///etc/hosts", { scheme = "file", authority = "", host = "", rawPath = "/etc/hosts", path = "/etc/hosts" } },
    { "/remote/list/all?x=1", { rawPath = "/remote/list/all", path = "/remote/list/all", query = "x=1" } },
    { "/remote/my file", { rawPath = "/remote/my file", path = "/remote/my file" } },
    { "list/all", { rawPath = "list/all", path = "list/all" } },
    { "//cdn.example.com/lib.js", { authority = "cdn.example.com", host = "cdn.example.com",
      rawPath = "/lib.js", path = "/lib.js" } },
    { "mailto:joe@example.com", { scheme = "mailto", opaque = "joe@example.com" } },
    { "urn:isbn:0451450523", { scheme = "urn", opaque = "isbn:0451450523" } },
  }
  for _, c in ipairs(cases) do
    local parsed, err = ZoURI.parse(c[1])
    check(type(parsed) == "table", c[1] .. ": " .. tostring(err))
    for _, field in ipairs(FIELDS) do
      checkeq(parsed[field], c[2][field], c[1] .. " " .. field)
    end
  end
end)

case("ZoURI.parse rejects malformed URIs with a message", function()
  local bad = {
    "http://exa mple.com/", "http://host:abc/", "http://host:70000/", "http://host:0x1F/",
    "1http://x/", "http://", "http:///path", "http:foo", "https://h/a\nb", "http://a@b@c/",
    "http://[zz]/",
  }
  for _, text in ipairs(bad) do
    local parsed, err = ZoURI.parse(text)
    checkeq(parsed, nil, text)
    check(type(err) == "string" and err ~= "", text .. " has a message")
  end
  checkeq(ZoURI.parse(42), nil, "a number")
end)

-- ---- ZoTableArchiving ----------------------------------------------------

case("archives round-trip nested tables, binary strings and odd numbers", function()
  local allBytes = {}
  for i = 0, 255 do
    allBytes[#allBytes + 1] = string.char(i)
  end
  local original = {
    "first", 2, 3.25, true,
    binary = table.concat(allBytes) .. "\0\0tail\\",
    numbers = { 0.1, -0.5, 1e300, 2 ^ 53 + 2, 1 / 3, 1 / 0, -1 / 0, 123456789012 },
    nested = { deeper = { { x = "y" }, {} }, ["with space"] = 1, ["end"] = 2, [7] = "seven" },
    [false] = "no", [true] = "yes", [2.5] = "half", [-1] = "minus",
    utf8 = "caf\195\169",
  }
  local text = ZoTableArchiving.archiveNameAndTableToString("s", original)
  check(deepEqual(runArchive(text, "s"), original), "round trip")

  local nan = runArchive(ZoTableArchiving.archiveNameAndTableToString("t", { 0 / 0 }), "t")[1]
  check(nan ~= nan, "NaN comes back as NaN")
end)

case("archive text is deterministic and readable", function()
  local a, b = {}, {}
  local keys = { "zeta", "alpha", "Beta", "with space", 10, 3, 1, 2 }
  for i, k in ipairs(keys) do
    a[k] = i
  end
  for i = #keys, 1, -1 do
    b[keys[i]] = i
  end
  local textA = ZoTableArchiving.archiveNameAndTableToString("s", a)
  checkeq(textA, ZoTableArchiving.archiveNameAndTableToString("s", b), "insertion order does not matter")
  checkeq(textA, 's = {\n\t7,\n\t8,\n\t6,\n\t[10] = 5,\n\tBeta = 3,\n\talpha = 2,\n'
    .. '\t["with space"] = 4,\n\tzeta = 1,\n}\n', "exact text")
  checkeq(ZoTableArchiving.archiveNameAndTableToString("e", {}), "e = {}\n", "empty table")
end)

case("archive of a result reads back as the REST result text does", function()
  for _, result in ipairs({ "ok", 42, false, { list = { 1, 2 }, name = "n\0" } }) do
    local text = ZoTableArchiving.archiveNameAndTableToString("s", { result }) .. "\ns = s[ 1 ]"
    check(deepEqual(runArchive(text, "s"), result), "result " .. tostring(result))
  end
end)

case("archiving refuses what it cannot write back", function()
  local cyclic = { a = {} }
  cyclic.a.back = cyclic
  checkerror("s.a.back is a cycle back to s", ZoTableArchiving.archiveNameAndTableToString, "s", cyclic)
  checkerror("s.nested[2] is a function", ZoTableArchiving.archiveNameAndTableToString, "s",
    { nested = { 1, print } })
  checkerror("is a userdata", ZoTableArchiving.archiveNameAndTableToString, "s", { io.stdout })
  checkerror("has a key of type table", ZoTableArchiving.archiveNameAndTableToString, "s", { [{}] = 1 })
  checkerror("name must be a Lua identifier", ZoTableArchiving.archiveNameAndTableToString, "not a name", {})
  checkerror("expected a table", ZoTableArchiving.archiveNameAndTableToString, "s", "text")

  local deep = {}
  local t = deep
  for _ = 1, 100 do
    t[1] = {}
    t = t[1]
  end
  check(runArchive(ZoTableArchiving.archiveNameAndTableToString("s", deep), "s"), "100 levels load back")
  t[1] = {}
  checkerror("nested deeper than 100", ZoTableArchiving.archiveNameAndTableToString, "s", deep)

  local shared = { 1 }
  local copy = runArchive(ZoTableArchiving.archiveNameAndTableToString("s", { shared, shared }), "s")
  check(deepEqual(copy, { { 1 }, { 1 } }), "a shared table is written twice")
end)

-- ---- ZoDate --------------------------------------------------------------

case("ZoDate converts components in UTC and in given zones", function()
  local cases = {
    { { 2001, 1, 1, 0, 0, 0, nil, true }, 0 },
    { { 2001, 1, 1 }, nil },  -- local time, checked below
    { { 1970, 1, 1, 0, 0, 0, 0, true }, -978307200 },
    { { 2000, 2, 29, 12, 0, 0, nil, true }, -978307200 + 951825600 },
    { { 1994, 11, 6, 8, 49, 37, 0, true }, 784111777 - 978307200 },
    { { 1994, 11, 6, 9, 49, 37, 3600, true }, 784111777 - 978307200 },
    { { 1994, 11, 6, 8, 49, 37, true }, 784111777 - 978307200 },
    { { 2024, 12, 31, 23, 59, 59.5, -18000, true }, 1735707599.5 - 978307200 },
    { { 1600, 3, 1, 0, 0, 0, nil, true }, -11670912000 - 978307200 },
    { { "1994", 11, "06", "09", "49", "37", 3600, true }, 784111777 - 978307200 },
  }
  for i, c in ipairs(cases) do
    if c[2] then
      checkeq(ZoDate.timeFromComponents(unpack(c[1], 1, 8)), c[2], "case " .. i)
    end
  end
  local localTime = ZoDate.timeFromComponents(2001, 1, 1, 0, 0, 0)
  local t = _ZoSys.localTime(ZoDate.timeToPosixTime(localTime))
  check(t.year == 2001 and t.month == 1 and t.day == 1 and t.hour == 0, "local midnight")
end)

case("ZoDate rejects impossible components", function()
  checkerror("month must be", ZoDate.timeFromComponents, 2001, 13, 1, 0, 0, 0, 0, true)
  checkerror("day must be", ZoDate.timeFromComponents, 2001, 2, 29, 0, 0, 0, 0, true)
  checkerror("hour must be", ZoDate.timeFromComponents, 2001, 1, 1, 24, 0, 0, 0, true)
  checkerror("second must be", ZoDate.timeFromComponents, 2001, 1, 1, 0, 0, 61, 0, true)
  checkerror("year must be", ZoDate.timeFromComponents, "two thousand", 1, 1)
  checkerror("timeZone must be", ZoDate.timeFromComponents, 2001, 1, 1, 0, 0, 0, 90000)
  checkerror("timeZone must be", ZoDate.timeFromComponents, 2001, 1, 1, 0, 0, 0, "+0100")
end)

case("ZoDate writes RFC 822 dates in GMT", function()
  local cases = {
    { 0, "Mon, 01 Jan 2001 00:00:00 GMT" },
    { 784111777 - 978307200, "Sun, 06 Nov 1994 08:49:37 GMT" },
    { 784111777.9 - 978307200, "Sun, 06 Nov 1994 08:49:37 GMT" },
    { -978307200, "Thu, 01 Jan 1970 00:00:00 GMT" },
    { ZoDate.timeFromComponents(2024, 2, 29, 23, 59, 59, 0, true), "Thu, 29 Feb 2024 23:59:59 GMT" },
    { ZoDate.timeFromComponents(1969, 12, 31, 23, 59, 59, 0, true), "Wed, 31 Dec 1969 23:59:59 GMT" },
  }
  for _, c in ipairs(cases) do
    checkeq(ZoDate.dateSecondsToRFC822Date(c[1]), c[2], tostring(c[1]))
  end
  checkerror("expected a time number", ZoDate.dateSecondsToRFC822Date, "now")
end)

case("ZoDate's clock is the system clock in the 2001 base", function()
  local now = ZoDate.timeIntervalSinceReferenceDate()
  check(math.abs(ZoDate.timeToPosixTime(now) - os.time()) < 2, "agrees with os.time")
  check(now % 1 ~= 0 or ZoDate.timeIntervalSinceReferenceDate() % 1 ~= 0, "has fractions")
end)

-- ---- ZoFileUtils -----------------------------------------------------------

case("fileAttributesAtPath reports size, kind and modification date", function()
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write("12345\0abc")
  f:close()
  local attrs = ZoFileUtils.fileAttributesAtPath(path)
  checkeq(attrs.fileSize, 9, "size")
  checkeq(attrs.isDirectory, false, "file is no directory")
  local age = ZoDate.timeIntervalSinceReferenceDate() - attrs.fileModificationDate
  check(age >= -2 and age < 60, "modification date is recent: " .. age)
  os.remove(path)

  checkeq(ZoFileUtils.fileAttributesAtPath("/").isDirectory, true, "root is a directory")
  checkerror(path .. ": No such file or directory", ZoFileUtils.fileAttributesAtPath, path)
  checkerror("expected a path", ZoFileUtils.fileAttributesAtPath, nil)
end)

-- ---- ZoShutdown ------------------------------------------------------------

case("shutdown listeners run once in ascending priority; objects are held weakly", function()
  local order = {}
  ZoShutdown.registerShutdownListener("late", 300, function() order[#order + 1] = "late" end)
  ZoShutdown.registerShutdownListener({ name = "server", priority = 200,
    applicationWillTerminate = function(self) order[#order + 1] = "server:" .. self.name end })
  ZoShutdown.registerShutdownListener("worker", { applicationWillTerminate = function()
    order[#order + 1] = "worker" end }, 201)
  ZoShutdown.registerShutdownListener("failing", 150, function() error("listener failure") end)
  ZoShutdown.registerShutdownListener("waiting", 120, function()
    ZoEventLoop.sleep(0.01)
    order[#order + 1] = "waited"
  end)
  ZoShutdown.registerShutdownListener("replaced", 50, function() order[#order + 1] = "old" end)
  ZoShutdown.registerShutdownListener("replaced", 50, function() order[#order + 1] = "new" end)
  ZoShutdown.registerShutdownListener("gone", 10, function() order[#order + 1] = "gone" end)
  ZoShutdown.unregisterShutdownListener("gone")

  local alive = { name = "alive" }
  local dead = { name = "dead" }
  local function closeIt(obj) order[#order + 1] = obj.name end
  ZoShutdown.callWhenApplicationIsShuttingDownIfObjectAlive(alive, closeIt)
  ZoShutdown.callWhenApplicationIsShuttingDownIfObjectAlive(dead, closeIt, 250)
  dead = nil
  collect()

  local lines = {}
  XeLogger.setOutput(function(line) lines[#lines + 1] = line end)
  ZoShutdown._runShutdownListeners()
  ZoShutdown._runShutdownListeners()
  XeLogger.setOutput(nil)

  checkeq(table.concat(order, ","), "new,alive,waited,server:server,worker,late", "order")
  checkeq(#lines, 1, "one failure logged")
  check(string.find(lines[1], "ERROR ZoShutdown: Shutdown listener failing failed: .*listener failure"), lines[1])
  checkerror("needs a name", ZoShutdown.registerShutdownListener, 10, function() end)
  checkerror("must be a function or have an applicationWillTerminate", ZoShutdown.registerShutdownListener, "x", {})
end)

-- ---- ZoTableUtils ----------------------------------------------------------

case("packSparseArray keeps nils in place", function()
  local packed = ZoTableUtils.packSparseArray(nil, 2, nil, nil)
  checkeq(packed.n, 4, "count includes trailing nils")
  checkeq(packed[2], 2, "value in place")
  local a, b, c, d = ZoTableUtils.unpackSparseArray(packed)
  check(a == nil and b == 2 and c == nil and d == nil, "unpacked")
  checkeq(select("#", ZoTableUtils.unpackSparseArray(packed)), 4, "four values")
  checkeq(select("#", ZoTableUtils.unpackSparseArray(ZoTableUtils.packSparseArray())), 0, "none")
  checkeq(select("#", ZoTableUtils.unpackSparseArray({ 1, 2 })), 2, "plain list")
  checkerror("expected a table", ZoTableUtils.unpackSparseArray, nil)
end)

case("makeWeak makes tables that let go of their entries", function()
  local kv = ZoTableUtils.makeWeak("kv")
  local k = ZoTableUtils.makeWeak({}, "k")
  kv[{}] = 1
  kv[1] = {}
  k[{}] = "value"
  local kept = {}
  k[kept] = "kept"
  collect()
  checkeq(next(kv), nil, "kv is empty")
  checkeq(next(k), kept, "k keeps the live key only")
  checkeq(next(k, kept), nil, "and nothing else")
  checkeq(getmetatable(ZoTableUtils.makeWeak()).__mode, "kv", "default mode")
  checkerror("mode must be", ZoTableUtils.makeWeak, "x")
end)

-- ---- ZoClass ---------------------------------------------------------------

case("ZoClass declares fields, runs init and inherits", function()
  local Response = ZoClass("HttpResponse", {
    __fields = { "protocol", "status", "headers", "data", "_longPull", version = "1.1" },
    init = function(self, status)
      self.status = status
      self.headers = {}
      self._longPull = false
    end,
    addHeader = function(self, name, value)
      self.headers[#self.headers + 1] = { name = name, value = value }
    end,
    __tostring = function(self) return "Response " .. self.status end,
  })
  function Response:describe() return self.protocol or "HTTP" end

  local r = Response(404)
  checkeq(r.status, 404, "init ran")
  checkeq(r.version, "1.1", "default")
  checkeq(r.data, nil, "unset field reads nil")
  checkeq(r.undeclared, nil, "unknown names read nil")
  r:addHeader("A", "1")
  checkeq(r.headers[1].value, "1", "method")
  checkeq(r:describe(), "HTTP", "method added later")
  checkeq(tostring(r), "Response 404", "metamethod")
  r.data = "hi"
  checkerror("HttpResponse has no field 'dta'", function() r.dta = "typo" end)

  local Sub = ZoClass("LongResponse", Response, {
    __fields = { "_extra" },
    init = function(self, status, extra)
      Response.init(self, status)
      self._extra = extra
    end,
  })
  local s = Sub(200, "x")
  checkeq(s._extra, "x", "subclass field")
  checkeq(s.status, 200, "base init")
  s:addHeader("B", "2")
  checkeq(#s.headers, 1, "own header list")
  checkeq(#r.headers, 1, "not shared")
  checkeq(tostring(s), "Response 200", "inherited metamethod")
  check(ZoClass.isInstanceOf(s, Response) and ZoClass.isInstanceOf(s, Sub), "kind of both")
  check(not ZoClass.isInstanceOf(r, Sub), "base is no subclass")
  checkerror("LongResponse has no field 'other'", function() s.other = 1 end)

  local Open = ZoClass("Open")
  local o = Open()
  o.anything = 1
  checkeq(o.anything, 1, "a class without fields takes any field")
  local d1, d2 = ZoClass({ __fields = { list = {} } })(), nil
  d2 = getmetatable(d1)()
  check(d1.list ~= d2.list, "table defaults are copied")
end)

case("ZoClass builds the class shapes the modules use", function()
  -- A class called directly as a constructor, as the service browser is.
  local Browser = ZoClass("ZoNetServiceBrowser", {
    __fields = { "_rawBrowser", "serviceNames", "servicesByName" },
    init = function(self, serviceType)
      self.serviceNames = {}
      self.servicesByName = {}
      self._rawBrowser = serviceType
    end,
  })
  local b = Browser("_http._tcp")
  checkeq(b._rawBrowser, "_http._tcp", "constructed with argument")
  checkeq(tostring(Browser), "class ZoNetServiceBrowser", "class text")
  checkerror("expected a name, a base class and a definition table", ZoClass, "A", "B")
  checkerror("__index is reserved", ZoClass, { __index = {} })
end)

-- ---- ZoSystemInfo --------------------------------------------------------

case("system information has the shapes the server and the dispatcher read", function()
  local version = ZoSystemInfo.getOSVersion()
  check(#version >= 1, "at least one number")
  for _, n in ipairs(version) do
    checkeq(type(n), "number", "version numbers")
  end
  check(string.find(_ZoSys.uname().release, table.concat(version, "."), 1, true) == 1, "from the release")
  checkeq(type(ZoSystemInfo.architecture()), "string", "architecture")
  checkeq(ZoSystemInfo.is64Bit(), true, "64-bit host")

  local info = ZoSystemInfo.getNetworkInfo()
  checkeq(type(info.ip_addresses), "table", "ip_addresses list")
  for _, e in ipairs(info.ip_addresses) do
    check(e.type == "inet" or e.type == "inet6", "type " .. tostring(e.type))
    checkeq(type(e.address), "string", "address")
    checkeq(type(e.interface), "string", "interface")
    check(e.address ~= "127.0.0.1" and e.address ~= "::1", "loopback left out")
  end
end)

-- ---- ZoWorkspace -----------------------------------------------------------

case("openUrlInBrowser opens only http and https URLs", function()
  local refused = {
    { "file:///etc/passwd", "only http and https" },
    { "javascript:alert(1)", "only http and https" },
    { "ftp://example.com/", "only http and https" },
    { "-http://x", "not a valid URL" },
    { "http://", "not a valid URL" },
    { "http://example.com/a b", "blanks" },
    { "http://example.com/\n", "not a valid URL" },
  }
  for _, c in ipairs(refused) do
    checkerror(c[2], ZoWorkspace.openUrlInBrowser, c[1])
  end
  checkerror("expected a URL string", ZoWorkspace.openUrlInBrowser, nil)
end)

-- ---- ZoSdkPluginLoader and ZoSdkWrapperFactory ---------------------------

case("the plug-in registry finds, disables and removes plug-ins", function()
  local plugin = ZoSdkPluginLoader.makePlugin({ id = "com.example.test", name = "Test" })
  checkeq(plugin:type(), "XePlugin", "type")
  checkeq(plugin.enabled, true, "enabled by default")
  checkeq(ZoSdkPluginLoader.pluginForId("com.example.test"), plugin, "found by id")
  plugin.enabled = false
  checkeq(ZoSdkPluginLoader.pluginForId("com.example.test").enabled, false, "disabled")
  checkerror("registered already", ZoSdkPluginLoader.makePlugin, { id = "com.example.test" })
  ZoSdkPluginLoader.removePlugin("com.example.test")
  checkeq(ZoSdkPluginLoader.pluginForId("com.example.test"), nil, "removed")
  checkerror("needs an id", ZoSdkPluginLoader.makePlugin, { name = "x" })

  local script = ZoSdkPluginLoader.scriptPlugin("/tmp/tools/sync.lua")
  checkeq(script.id, "script:/tmp/tools/sync.lua", "script id")
  checkeq(script.name, "sync", "script name")
  checkeq(script.enabled, true, "script plug-in enabled")
  checkeq(ZoSdkPluginLoader.scriptPlugin("/tmp/tools/sync.lua"), script, "same object")
  checkeq(ZoSdkPluginLoader.pluginForId(script.id), script, "registered")
end)

case("the wrapper factory pairs wrappers with state objects", function()
  local factory
  local Connection = ZoClass("XeSocketConnection", {
    __fields = {},
    init = function(self, state) factory:addWrapper(state, self) end,
    send = function(self, data) return factory:unwrap(self).send(data) end,
  })
  factory = ZoSdkWrapperFactory(Connection)
  local sent
  local state = { send = function(data) sent = data end }
  local wrapper = factory:wrap(state)
  checkeq(factory:unwrap(wrapper), state, "unwrap")
  checkeq(factory:wrap(state), wrapper, "one wrapper per state")
  wrapper:send("abc")
  checkeq(sent, "abc", "method reaches the state")
  checkerror("is not a wrapper made by this factory", factory.unwrap, factory, {})

  local weakState = setmetatable({}, { __mode = "v" })
  weakState[1] = state
  state = nil
  collect()
  check(weakState[1] ~= nil, "the wrapper keeps its state alive")
  wrapper = nil
  collect()
  checkeq(weakState[1], nil, "state goes with its wrapper")

  local plain = ZoSdkWrapperFactory(function(s) return { s = s } end)
  local w = plain:wrap("state")
  checkeq(plain:unwrap(w), "state", "a class that does not register is registered by wrap")
  checkerror("expected a wrapper class", ZoSdkWrapperFactory, 42)
end)

-- ---- ZoFunctionContext -----------------------------------------------------

case("function contexts run their clean-up handlers on return and on error", function()
  local calls = {}
  local results = pack(ZoFunctionContext.callWithContext("ok", function(context, a, b)
    checkeq(ZoFunctionContext.currentContext(), context, "current inside")
    context:addCleanupHandler(function(ok, msg) calls[#calls + 1] = "first:" .. tostring(ok) end)
    context:addCleanupHandler(function(ok, msg) calls[#calls + 1] = "second:" .. tostring(msg) end)
    return a + b, nil, "x"
  end, 1, 2))
  checkeq(results.n, 3, "all results")
  checkeq(results[1], 3, "result")
  checkeq(table.concat(calls, ","), "second:nil,first:true", "last added runs first")
  checkeq(ZoFunctionContext.currentContext(), nil, "no context outside")

  calls = {}
  local kept
  local lines = {}
  XeLogger.setOutput(function(line) lines[#lines + 1] = line end)
  checkerror("inner failure", ZoFunctionContext.callWithContext, "failing", function(context)
    kept = context
    context:addCleanupHandler(function(ok, msg)
      calls[#calls + 1] = tostring(ok) .. ":" .. tostring(string.find(tostring(msg), "inner failure") ~= nil)
    end)
    context:addCleanupHandler(function() error("handler failure") end)
    error("inner failure")
  end)
  XeLogger.setOutput(nil)
  check(#lines == 1 and string.find(lines[1], "Clean%-up handler of failing failed: .*handler failure"), lines[1])
  checkeq(table.concat(calls, ","), "false:true", "handler saw the error; a failing handler did not stop it")
  checkerror("has ended", kept.addCleanupHandler, kept, function() end)
end)

case("a function context lets its function wait in an event-loop task", function()
  local context
  local cleaned = false
  local result = ZoFunctionContext.callWithContext("sleeper", function(ctx, value)
    context = ctx
    ctx:addCleanupHandler(function()
      ZoEventLoop.sleep(0.01)
      cleaned = true
    end)
    ZoEventLoop.sleep(0.01)
    checkeq(ZoFunctionContext.currentContext(), ctx, "still current after the wait")
    return value * 2
  end, 21)
  checkeq(result, 42, "result after waiting")
  check(cleaned and context, "cleaned up")
  local ok, inner = pcall(ZoFunctionContext.callWithContext, "under pcall", function(ctx)
    ctx:addCleanupHandler(function() cleaned = "again" end)
    return ZoFunctionContext.currentContext() == ctx
  end)
  check(ok and inner == true and cleaned == "again", "under a pcall it runs as a plain call: " .. tostring(inner))
  checkerror("woke up failing", ZoFunctionContext.callWithContext, "failing sleeper", function()
    ZoEventLoop.sleep(0.01)
    error("woke up failing")
  end)
end)

case("a function context passes the yields of a plain coroutine through", function()
  local co = coroutine.create(function()
    return ZoFunctionContext.callWithContext("waits", function(context)
      local inner = ZoFunctionContext.callWithContext("inner", function()
        return ZoFunctionContext.currentContext()
      end)
      check(inner ~= context, "nested context is current inside")
      checkeq(ZoFunctionContext.currentContext(), context, "outer context again")
      local got = coroutine.yield("waiting")
      return got .. "!"
    end)
  end)
  local ok, yielded = coroutine.resume(co)
  check(ok, tostring(yielded))
  checkeq(yielded, "waiting", "the yield reached the task's resumer")
  local ok2, result = coroutine.resume(co, "resumed")
  check(ok2, tostring(result))
  checkeq(result, "resumed!", "the resumption reached the function")
end)

-- ---- ZoObservations and ZoStringUtils -------------------------------------

case("observers get notices for their keys and all keys", function()
  local object = {}
  local seen = {}
  local function onList(obj, key, value) seen[#seen + 1] = key .. "=" .. tostring(value) end
  local function onAny(obj, key) seen[#seen + 1] = "any:" .. key end
  ZoObservations.addObserver(object, "serviceList", onList)
  ZoObservations.addObserver(object, nil, onAny)
  ZoObservations.addObserver(object, "error", function() error("observer broke") end)
  XeLogger.setOutput(function() end)
  ZoObservations.notifyObservers(object, "serviceList", 1)
  ZoObservations.notifyObservers(object, "error", "e")
  XeLogger.setOutput(nil)
  ZoObservations.removeObserver(object, "serviceList", onList)
  ZoObservations.notifyObservers(object, "serviceList", 2)
  ZoObservations.notifyObservers({}, "serviceList", 3)
  checkeq(table.concat(seen, ","), "serviceList=1,any:serviceList,any:error,any:serviceList", "notices")
end)

case("localizedStringSort sorts in place, totally ordered", function()
  local list = { "beta", "Alpha", "alpha", "gamma", "Beta" }
  checkeq(ZoStringUtils.localizedStringSort(list), list, "returns the list")
  for i = 1, #list - 1 do
    check(_ZoSys.strcoll(list[i], list[i + 1]) < 0, list[i] .. " before " .. list[i + 1])
  end
  local same = ZoStringUtils.localizedStringSort({ "Beta", "beta", "alpha", "Alpha", "gamma" })
  checkeq(table.concat(same, ","), table.concat(list, ","), "same result from another order")
  checkerror("entry 2 is a number", ZoStringUtils.localizedStringSort, { "a", 1 })
end)

-- ---- prelude and logger ----------------------------------------------------

case("prelude globals and logger lines", function()
  check(WIN_ENV == false and MAC_ENV == false and LINUX_ENV == true, "platform flags")
  check(hasmethod({ f = print }, "f") and not hasmethod({ f = 1 }, "f") and not hasmethod(nil, "f"), "hasmethod")
  check(hasmethod(setmetatable({}, { __index = function() error("no") end }), "x") == false, "never raises")
  local p = pack(1, nil, nil)
  checkeq(p.n, 3, "pack counts nils")

  local lines = {}
  XeLogger.setOutput(function(line) lines[#lines + 1] = line end)
  XeLogger.setLevel("info")
  local log = XeLogger("HttpClient")
  checkeq(XeLogger("HttpClient"), log, "one logger per name")
  log:debug("hidden")
  log:info("Cannot create listener", nil)
  log.infof("Inserted Content-Length header (%d)", 12)
  log:warnf("Error calling function %s: %s", "GET", { "table" })
  log:errorf("%d", "not a number")
  halt("untested")
  XeLogger.setLevel("warn")
  XeLogger.setOutput(nil)

  checkeq(#lines, 5, "debug line left out")
  check(string.find(lines[1], "^%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d%.%d%d%d INFO  HttpClient: Cannot create listener nil$"),
    lines[1])
  check(string.find(lines[2], "INFO  HttpClient: Inserted Content%-Length header %(12%)$"), lines[2])
  check(string.find(lines[3], "WARN  HttpClient: Error calling function GET: table: "), lines[3])
  check(string.find(lines[4], "ERROR HttpClient: %%d %[format failed"), lines[4])
  check(string.find(lines[5], "ERROR halt: untested\nstack traceback:"), lines[5])
  checkerror("unknown level", XeLogger.setLevel, "loud")
end)

-- ---- ZoSocket ----------------------------------------------------------------

case("ZoSocket is LuaSocket: a listening socket takes a peer's lines", function()
  local ZoSocket = import "ZoSocket"
  local server = assert(ZoSocket.bind("localhost", 0))
  local address, port = server:getsockname()
  check(tonumber(port) > 0, "a port chosen by the system")
  server:settimeout(5)
  local client = assert(ZoSocket.connect(address, port))
  local peer = assert(server:accept())
  assert(peer:setoption("tcp-nodelay", true))
  client:send("one\r\ntwo\n")
  peer:settimeout(5)
  checkeq(peer:receive("*l"), "one", "first line")
  checkeq(peer:receive("*l"), "two", "second line")
  peer:settimeout(0.05)
  local line, err = peer:receive("*l")
  check(line == nil and err == "timeout", "then a time-out")
  client:close()
  peer:settimeout(5)
  line, err = peer:receive("*l")
  check(line == nil and err == "closed", "then closed")
  peer:close()
  server:close()
end)

case("the native helpers raise misuse and report system failures as values", function()
  checkerror("string expected, got nil", _ZoSys.stat, nil)
  checkerror("zero byte", _ZoSys.stat, "/tmp\0/x")
  checkerror("expected a list of 1 to 256 strings", _ZoSys.spawn, {})
  checkerror("argument 2 must be a string without zero bytes", _ZoSys.spawn, { "true", "a\0b" })
  checkerror("bad argument #2", _ZoSys.strcoll, "a", nil)
  local pid, message = _ZoSys.spawn({ "/nonexistent/program" })
  check(pid == nil and string.find(message, "cannot start /nonexistent/program: No such file"), tostring(message))
  check(type(_ZoSys.spawn({ "true" })) == "number", "a program starts")
  checkeq(_ZoSys.strcoll("a\0b", "a\0c"), -1, "bytes after a zero byte still count")
  checkeq(_ZoSys.strcoll("same", "same"), 0, "equal")
end)

case("the library works in a worker thread's Lua state", function()
  local ZoWorkerThreads = import "ZoWorkerThreads"
  local queue = import("ZoAlternateUniverseSupport").makeTransitQueue()
  local probe = ZoWorkerThreads.makeQueueProcessor("library probe", function(replies)
    local ok, result = pcall(function()
      local names = { "ZoClass", "XeLogger", "ZoShutdown", "ZoTableUtils", "ZoTableArchiving",
        "ZoFileUtils", "ZoDate", "ZoSystemInfo", "ZoVersion", "ZoWorkspace", "ZoSdkWrapperFactory",
        "ZoSdkPluginLoader", "ZoSocket", "ZoObservations", "ZoStringUtils", "ZoURI", "ZoFunctionContext" }
      for _, name in ipairs(names) do
        assert(type(import(name)) == "table", name)
      end
      local archive = import("ZoTableArchiving").archiveNameAndTableToString("s", { "x\0y" })
      return {
        archive = archive,
        path = import("ZoURI").parse("http://example.com").rawPath,
        date = import("ZoDate").dateSecondsToRFC822Date(0),
        cleaned = import("ZoFunctionContext").callWithContext("worker", function(context)
          local flag = {}
          context:addCleanupHandler(function() flag.done = true end)
          return flag
        end).done,
        platform = LINUX_ENV and not WIN_ENV,
      }
    end)
    replies:enqueue({ ok = ok, result = result })
  end)
  probe:enqueue(nil, queue)
  local reply = queue:dequeue(true, 10)
  probe:quit()
  check(reply, "the worker answered")
  check(reply.ok, tostring(reply.result))
  checkeq(reply.result.archive, 's = {\n\t"x\\000y",\n}\n', "archive")
  checkeq(reply.result.path, "/", "URI")
  checkeq(reply.result.date, "Mon, 01 Jan 2001 00:00:00 GMT", "date")
  checkeq(reply.result.cleaned, true, "function context")
  checkeq(reply.result.platform, true, "prelude flags")
end)
