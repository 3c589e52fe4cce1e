-- runner.lua: runs a Lua test suite inside zohost.
--
--   zohost runner.lua SUITE.lua [PATTERN]
--
-- The suite registers cases with case(name, fn) and checks with
--   check(cond, message)
--   checkeq(actual, expected, message)
--   checkerror(expectedSubstring, fn, ...)  fn(...) must raise an error whose
--                                           text contains the substring
-- and compares tables with deepEqual(a, b) (NaN equals NaN).
-- Each case runs as an event-loop task, in registration order, so it may
-- wait and sleep. A failing case prints its name and error with a
-- traceback. PATTERN (a Lua pattern) runs only the cases whose names match.
-- The last line is "N passed, N failed"; the status is 1 when any failed.
-- Work still pending a while after the last case is a failure too.

local ZoEventLoop = import "ZoEventLoop"

local SETTLE_SECONDS = 10

local suitePath, pattern = arg[1], arg[2]
if suitePath == nil then
  io.stderr:write("usage: zohost runner.lua SUITE.lua [PATTERN]\n")
  ZoEventLoop.exit(2)
end

local function show(value)
  if type(value) == "string" then return string.format("%q", value) end
  return tostring(value)
end

local cases = {}

function case(name, fn)
  if type(name) ~= "string" or type(fn) ~= "function" then
    error("case(name, fn): a name and a function", 2)
  end
  cases[#cases + 1] = { name = name, fn = fn }
end

function deepEqual(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then
    return a == b or (a ~= a and b ~= b)
  end
  for k, v in pairs(a) do
    if not deepEqual(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

function check(cond, message)
  if not cond then error(message or "check failed", 2) end
  return cond
end

function checkeq(actual, expected, message)
  if actual ~= expected and not (actual ~= actual and expected ~= expected) then
    error(string.format("%sexpected %s, got %s", message and message .. ": " or "", show(expected),
      show(actual)), 2)
  end
  return actual
end

function checkerror(expected, fn, ...)
  local ok, err = ZoEventLoop.pcall(fn, ...)
  if ok then error(string.format("expected an error containing %s, but none was raised", show(expected)), 2) end
  if not string.find(tostring(err), expected, 1, true) then
    error(string.format("expected an error containing %s, got %s", show(expected), show(tostring(err))), 2)
  end
  return err
end

local passed, failed = 0, 0

local function fail(name, traceback)
  failed = failed + 1
  io.stdout:write("FAIL ", name, "\n", traceback, "\n")
end

local suite, loadError = loadfile(suitePath)
if not suite then
  fail(suitePath, loadError)
else
  local ok, err, traceback = ZoEventLoop.pcall(suite)
  if not ok then fail(suitePath, traceback or tostring(err)) end
end

for _, c in ipairs(cases) do
  if pattern == nil or string.find(c.name, pattern) then
    local ok, err, traceback = ZoEventLoop.pcall(c.fn)
    if ok then
      passed = passed + 1
      io.stdout:write("ok   ", c.name, "\n")
    else
      fail(c.name, traceback or tostring(err))
    end
    io.stdout:flush()
  end
end

-- Cases hand their objects back to the collector; what native code still
-- holds after that (a queue processor never told to quit, say) would keep
-- the host running.
local deadline = os.time() + SETTLE_SECONDS
while true do
  collectgarbage("collect")
  if ZoEventLoop._pending() == 0 then break end
  if os.time() >= deadline then
    local _, jobs, processors, actions = ZoEventLoop._pending()
    fail("(after the suite)", string.format("still pending after %d s: %d job(s), %d queue processor(s), "
      .. "%d held action reference(s)", SETTLE_SECONDS, jobs, processors, actions))
    break
  end
  ZoEventLoop.sleep(0.05)
end

io.stdout:write(string.format("%d passed, %d failed\n", passed, failed))
io.stdout:flush()
if failed > 0 then ZoEventLoop.exit(1) end
