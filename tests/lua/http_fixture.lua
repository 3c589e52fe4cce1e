-- http_fixture.lua: real clients for the Lua server suites.
--
--   local fx = dofile("http_fixture.lua")
--   local server, port = fx.start(handlers)      -- ZoHttpServer on 127.0.0.1:0
--   local service, port = fx.startService()      -- ZoHttpService on 127.0.0.1:0
--   local r = fx.get(port, "/path?x=1")          -- curl; r.status, r.head, r.body
--   local text = fx.raw(port, bytes, options)    -- Python, bytes exactly as given
--   local job = fx.spawn(command); fx.finish(job) -- a client in the background
--   local outcomes = fx.kept(port, steps)         -- Python, one kept connection
--   fx.chromiumCase(name, function(browser) ... fx.pageResult(browser, url) end)
--
-- Clients run as background processes and are waited for on the event loop,
-- because the server answers on this very thread. fx.cleanup() stops every
-- server that fx.start made; suites call it at the end of each case through
-- fx.case(name, fn).

local ZoEventLoop = import "ZoEventLoop"
local ZoHttpServer = import "ZoHttpServer"
local ZoHttpService = import "ZoHttpService"

local support = dofile("test_support.lua")
-- Everything test_support.lua offers is reached through fx as well.
local fx = setmetatable({}, { __index = support })

local CLIENT_TIMEOUT = support.COMMAND_TIMEOUT

local running = {}

-- Splits a response into status, reason, head lines and body. `lines` keeps
-- the head lines in order, `header` maps lower-case names to values.
function fx.parse(text)
  local split = string.find(text, "\r\n\r\n", 1, true)
  local head = split and string.sub(text, 1, split - 1) or text
  local r = { text = text, head = head, body = split and string.sub(text, split + 4) or nil,
              lines = {}, header = {} }
  for line in string.gmatch(head .. "\r\n", "(.-)\r\n") do
    table.insert(r.lines, line)
  end
  r.status, r.reason = string.match(r.lines[1] or "", "^HTTP/1%.%d (%d+) (.*)$")
  r.status = tonumber(r.status)
  for i = 2, #r.lines do
    local name, value = string.match(r.lines[i], "^([^:]+): (.*)$")
    if name then
      r.header[string.lower(name)] = value
    end
  end
  return r
end

-- curl in the background: gives the parsed response (nil status when none
-- came) and curl's exit status. extra: further curl arguments.
function fx.curlJob(port, target, extra)
  return fx.spawn(string.format("curl -s -i --max-time %d %s %s", CLIENT_TIMEOUT, extra or "",
                                fx.quote("http://127.0.0.1:" .. port .. target)))
end

function fx.curlResult(job)
  local out, rc = fx.finish(job)
  local r = fx.parse(out or "")
  r.rc = rc
  return r
end

function fx.get(port, target, extra)
  return fx.curlResult(fx.curlJob(port, target, extra))
end

-- The raw client: sends `bytes` as they are and gives everything the server
-- sent until it closed. options: halfClose, timeout (seconds), tls,
-- readAfter (a path: nothing is read until that file exists).
function fx.rawJob(port, bytes, options)
  options = options or {}
  local base = os.tmpname()
  support.writeFile(base .. ".in", bytes)
  local command = string.format("%s http_raw_client.py %d %s.in%s%s%s --timeout %s", support.PYTHON, port, base,
                                options.halfClose and " --half-close" or "",
                                options.tls and " --tls" or "",
                                options.readAfter and " --read-after " .. fx.quote(options.readAfter) or "",
                                tostring(options.timeout or CLIENT_TIMEOUT))
  return fx.spawn(command, base)
end

function fx.raw(port, bytes, options)
  return fx.finish(fx.rawJob(port, bytes, options))
end

-- A Python literal of a step of the Python clients (http_kept_client.py,
-- websocket_client.py): numbers, texts and lists (as tuples).
function fx.pythonLiteral(value)
  if type(value) == "number" then
    return value % 1 == 0 and string.format("%d", value) or string.format("%.17g", value)
  elseif type(value) == "string" then
    return "'" .. (string.gsub(value, "[^%w %-%./:=?&_,;]", function(c)
      return string.format("\\x%02x", string.byte(c))
    end)) .. "'"
  end
  local items = {}
  for i, item in ipairs(value) do
    items[i] = fx.pythonLiteral(item) .. ","
  end
  return "(" .. table.concat(items, " ") .. ")"
end

-- The kept-connection client: one connection that follows `steps` (see
-- http_kept_client.py), in the background; fx.keptResult gives the list of
-- outcomes and the client's exit status.
function fx.keptJob(port, steps)
  local base = os.tmpname()
  support.writeFile(base .. ".in", fx.pythonLiteral(steps))
  return fx.spawn(string.format("%s http_kept_client.py %d %s.in --timeout %d", support.PYTHON, port, base,
                                CLIENT_TIMEOUT), base)
end

function fx.keptResult(job)
  local text, rc = fx.finish(job)
  return assert(loadstring(text))(), rc
end

function fx.kept(port, steps)
  return fx.keptResult(fx.keptJob(port, steps))
end

-- A ZoHttpServer on a loopback port of the system's choice.
function fx.start(handlers)
  local server = assert(ZoHttpServer.run("127.0.0.1:0", handlers))
  running[server] = true
  return server, server.dynamic_port
end

-- A ZoHttpService on a loopback port of the system's choice, and the port.
function fx.startService()
  local service = ZoHttpService("127.0.0.1:0")
  running[service.commander] = true
  return service, service.commander.dynamic_port
end

-- Runs examples/main.lua in a zohost of its own (on port 19570) while fn
-- runs, and then ends it with SIGTERM. fn waits for it to listen. Raises
-- fn's error; gives the example's output and exit status.
function fx.withExample(fn)
  local bin = assert(os.getenv("NET_CLIENT_BIN_DIR"), "NET_CLIENT_BIN_DIR")
  local source = assert(os.getenv("NET_CLIENT_SOURCE_DIR"), "NET_CLIENT_SOURCE_DIR")
  local pidFile = os.tmpname()
  local app = fx.spawn(string.format("sh -c 'echo $$ >%s; exec %s/zohost %s/examples/main.lua'",
                                     pidFile, bin, source))
  local ok, err, traceback = ZoEventLoop.pcall(fn)
  local f = io.open(pidFile)
  local pid = f and f:read("*l")
  if f then f:close() end
  os.remove(pidFile)
  if pid then
    os.execute("kill -TERM " .. pid)
  end
  local out, rc = fx.finish(app)
  if not ok then
    error(traceback or err, 0)
  end
  return out, rc
end

function fx.track(server)
  running[server] = true
  return server
end

function fx.cleanup()
  for server in pairs(running) do
    pcall(server.stopServer, server)
  end
  running = {}
end

-- A case whose servers are stopped however it ends.
function fx.case(name, fn)
  case(name, function()
    local ok, err, traceback = ZoEventLoop.pcall(fn)
    fx.cleanup()
    if not ok then
      error(traceback or err, 0)
    end
  end)
end

-- Collects the lines a logger writes while fn runs; fn gets the list of
-- lines so far, to wait for one.
function fx.captureLog(fn)
  local XeLogger = import "XeLogger"
  local lines = {}
  XeLogger.setLevel("trace")
  XeLogger.setOutput(function(line) table.insert(lines, line) end)
  local ok, err, traceback = ZoEventLoop.pcall(fn, lines)
  XeLogger.setOutput(nil)
  XeLogger.setLevel("warn")
  if not ok then
    error(traceback or err, 0)
  end
  return table.concat(lines, "\n")
end

-- ---- headless Chromium ------------------------------------------------------

-- A case that needs headless Chromium: fn gets its path. Without Chromium
-- the case says so and passes.
function fx.chromiumCase(name, fn)
  fx.case(name, function()
    local out = fx.run("command -v chromium chromium-browser 2>/dev/null | head -n 1")
    local browser = string.gsub(out or "", "%s+$", "")
    if browser == "" then
      print("chromium is not installed: case skipped")
      return
    end
    fn(browser)
  end)
end

-- What the page's script wrote into its element "r", once Chromium has run
-- it: after 5 s of virtual time, or with atLoad once the page has loaded
-- (virtual time does not wait for a WebSocket; a page that holds its load
-- event until it is done is read then).
function fx.pageResult(browser, url, atLoad)
  local profile = fx.tempDir()
  local dom = fx.run(string.format("timeout %d %s --no-sandbox --headless --disable-gpu --no-first-run "
    .. "--disable-background-networking --disable-component-update --disable-sync "
    .. "%s --user-data-dir=%s --dump-dom %s 2>/dev/null",
    fx.COMMAND_TIMEOUT - 5, fx.quote(browser), atLoad and "" or "--virtual-time-budget=5000",
    fx.quote(profile), fx.quote(url)))
  fx.removeTree(profile)
  return string.match(dom or "", '<div id="r">(.-)</div>') or "no page: " .. tostring(dom)
end

-- A page whose script runs `body` with note(text) to report; `api` is the
-- URL the script calls.
function fx.page(api, body)
  return string.format([[<!doctype html><html><body><div id="r"></div><iframe name="sink"></iframe>
<script>
const api = "%s";
const out = [];
function note(text) { out.push(text); document.getElementById("r").textContent = out.join(" "); }
%s
</script></body></html>]], api, body)
end

-- A memory figure of this process from /proc/self/status ("VmRSS",
-- "VmHWM"), in KiB.
function fx.residentKiB(field)
  local status = fx.readFile("/proc/self/status")
  return tonumber(string.match(status, field .. ":%s*(%d+) kB"))
end

function fx.countKeys(t)
  local n = 0
  for _ in pairs(t) do
    n = n + 1
  end
  return n
end

return fx
