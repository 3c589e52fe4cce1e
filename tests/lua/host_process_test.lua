-- The host library as a separate zohost process sees it: the log threshold
-- from the environment, and the browser opener starting its program.

local ZoFileUtils = import "ZoFileUtils"
local support = dofile("test_support.lua")

local function exists(path)
  return (pcall(ZoFileUtils.fileAttributesAtPath, path))
end

-- Runs a Lua script in a new zohost with the environment assignments;
-- returns its exit status and what it wrote on standard error.
local function runHost(env, script)
  local dir = support.tempDir()
  local scriptPath = dir .. "/script.lua"
  support.writeFile(scriptPath, script)
  local status, _, err = support.runHost(env, scriptPath)
  support.removeTree(dir)
  return status, err or ""
end

case("the log threshold comes from ZOHOST_LOG_LEVEL, warn by default", function()
  local script = [[
    local log = import "XeLogger" ("Probe")
    log:trace("t") log:debug("d") log:info("i") log:warn("w") log:error("e")
  ]]
  local cases = {
    { "-u ZOHOST_LOG_LEVEL", "w,e" },
    { "ZOHOST_LOG_LEVEL=trace", "t,d,i,w,e" },
    { "ZOHOST_LOG_LEVEL=Info", "i,w,e" },
    { "ZOHOST_LOG_LEVEL=error", "e" },
    { "ZOHOST_LOG_LEVEL=off", "" },
    { "ZOHOST_LOG_LEVEL=loud", "w,e" },
  }
  for _, c in ipairs(cases) do
    local status, err = runHost(c[1], script)
    checkeq(status, 0, c[1] .. " exit status")
    local seen = {}
    for level, message in string.gmatch(err, "%d%d:%d%d:%d%d%.%d%d%d (%u+) *Probe: (%a)\n") do
      check(string.sub(level, 1, 1):lower() == message, "level name " .. level)
      seen[#seen + 1] = message
    end
    checkeq(table.concat(seen, ","), c[2], c[1])
  end
end)

case("openUrlInBrowser starts xdg-open with the URL as its one argument", function()
  local dir = support.tempDir()
  local record = dir .. "/args"
  support.writeFile(dir .. "/xdg-open",
    "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$RECORD.tmp\" && mv \"$RECORD.tmp\" \"$RECORD\"\n")
  assert(os.execute("chmod +x " .. support.quote(dir .. "/xdg-open")) == 0)
  local url = "https://example.com/a?b=1&c=$(touch${IFS}" .. dir .. "/pwned);d='x'|e"
  local status, err = runHost(string.format("PATH=%s:\"$PATH\" RECORD=%s", support.quote(dir), support.quote(record)),
    string.format("import 'ZoWorkspace'.openUrlInBrowser(%q)", url))
  checkeq(status, 0, "zohost ran: " .. err)
  support.waitFor(function() return exists(record) end, "xdg-open to run", 5)
  checkeq(support.readFile(record), "1\n" .. url .. "\n", "one argument, unchanged")
  check(not exists(dir .. "/pwned"), "nothing in the URL ran")
  support.removeTree(dir)
end)

case("a queue processor's error is reported even when its function removed debug", function()
  local status, err = runHost("", [[
    local ZoEventLoop = import "ZoEventLoop"
    local p = import "ZoWorkerThreads".makeQueueProcessor("breaker", function(what)
      debug = nil
      error("lost " .. what)
    end)
    p:enqueue(nil, "nothing")
    ZoEventLoop.sleep(0.2)
    p:quit()
  ]])
  checkeq(status, 0, "zohost ran: " .. err)
  check(string.find(err, "queue processor 'breaker': [^\n]*lost nothing") ~= nil, err)
end)
