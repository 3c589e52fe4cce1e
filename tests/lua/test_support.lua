-- test_support.lua: what the Lua suites share: files and folders, shell
-- quoting, commands run in the background, polling for a condition, a
-- self-signed certificate and child zohost runs.
--
--   local support = dofile("test_support.lua")
--   local job = support.spawn(command); local out, rc, err = support.finish(job)
--   support.waitFor(function() return ready end, "what it waits for")
--
-- Commands run in the background and are waited for on the event loop,
-- because the code under test often answers on this very thread.

local ZoEventLoop = import "ZoEventLoop"
local ZoDate = import "ZoDate"

local support = {}

support.PYTHON = assert(os.getenv("TEST_PYTHON"), "TEST_PYTHON is not set")
-- How long a command may take before the suite gives up on it.
support.COMMAND_TIMEOUT = 20

function support.quote(text)
  return "'" .. string.gsub(text, "'", "'\\''") .. "'"
end

function support.readFile(path)
  local f = io.open(path, "rb")
  if not f then
    return nil
  end
  local text = f:read("*a")
  f:close()
  return text
end

function support.writeFile(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- A new temporary file holding `text`; returns its path.
function support.writeTemp(text)
  local path = os.tmpname()
  support.writeFile(path, text)
  return path
end

function support.tempDir()
  local dir = os.tmpname()
  os.remove(dir)
  assert(os.execute("mkdir " .. support.quote(dir)) == 0)
  return dir
end

function support.removeTree(path)
  os.execute("rm -rf " .. support.quote(path))
end

function support.now()
  return ZoDate.timeIntervalSinceReferenceDate()
end

-- Polls cond() on the event loop until it is true; fails after `timeout`
-- seconds (COMMAND_TIMEOUT by default).
function support.waitFor(cond, what, timeout)
  local deadline = support.now() + (timeout or support.COMMAND_TIMEOUT)
  while not cond() do
    if support.now() > deadline then
      error("timed out waiting for " .. (what or "a condition"), 2)
    end
    ZoEventLoop.sleep(0.01)
  end
end

-- Starts a shell command in the background; `base` names its files.
function support.spawn(command, base)
  base = base or os.tmpname()
  os.execute(string.format("( (%s) >%s.out 2>%s.err </dev/null; echo $? >%s.tmp; mv %s.tmp %s.rc ) &",
                           command, base, base, base, base, base))
  return { base = base, command = command }
end

function support.done(job)
  return support.readFile(job.base .. ".rc") ~= nil
end

-- Waits for a spawned command; gives its standard output, exit status and
-- standard error.
function support.finish(job)
  support.waitFor(function() return support.done(job) end, job.command, support.COMMAND_TIMEOUT + 5)
  local out = support.readFile(job.base .. ".out")
  local err = support.readFile(job.base .. ".err")
  local rc = tonumber(support.readFile(job.base .. ".rc"))
  for _, suffix in ipairs({ "", ".out", ".err", ".rc", ".in" }) do
    os.remove(job.base .. suffix)
  end
  return out, rc, err
end

function support.run(command)
  return support.finish(support.spawn(command))
end

function support.ownPid()
  local f = assert(io.open("/proc/self/stat", "r"))
  local pid = string.match(f:read("*l"), "^(%d+)")
  f:close()
  return pid
end

-- A certificate for "localhost" (not for 127.0.0.1), signed by itself, and
-- its key, made in dir.
function support.makeCertificate(dir)
  local cert, key = dir .. "/cert.pem", dir .. "/key.pem"
  local _, rc = support.run(string.format("openssl req -x509 -newkey rsa:2048 -nodes -keyout %s -out %s -days 2 "
    .. "-subj /CN=localhost -addext subjectAltName=DNS:localhost", support.quote(key), support.quote(cert)))
  assert(rc == 0, "openssl could not make a certificate")
  return cert, key
end

-- A loopback port on which nothing listens. The socket stays bound (but
-- never listens) for the rest of the suite: a port given back at once could
-- be handed to a server of a test running beside this one.
local refusingSockets = {}
function support.closedPort()
  local socket = require "socket"
  local holder = assert(socket.tcp())
  assert(holder:bind("127.0.0.1", 0))
  local _, port = holder:getsockname()
  table.insert(refusingSockets, holder)
  return tonumber(port)
end

function support.zohost()
  return assert(os.getenv("NET_CLIENT_BIN_DIR"), "NET_CLIENT_BIN_DIR is not set") .. "/zohost"
end

-- Runs zohost with the arguments in a new process; `env` is the text of the
-- env(1) arguments in front (assignments, -u NAME), as the shell reads it.
-- Gives the exit status, standard output and standard error.
function support.runHost(env, ...)
  local words = { "env", env, support.quote(support.zohost()) }
  for i = 1, select("#", ...) do
    words[#words + 1] = support.quote(select(i, ...))
  end
  local out, rc, err = support.run(table.concat(words, " "))
  return rc, out, err
end

return support
