-- socket_echo.lua: a receive socket and a send socket, as a plug-in opens them.
--
--   zohost examples/socket_echo.lua [RECEIVE_PORT [SEND_PORT]]   (5000 and 5001)
--
-- Each line that a peer writes to the receive socket is acknowledged with
-- "ok", printed, and passed on to the peer of the send socket. Both sockets
-- listen again when their peer leaves or none came in time. A line "quit"
-- ends the script; so does Ctrl-C.

local XeSocket = import "XeSocket"
local ZoEventLoop = import "ZoEventLoop"
local ZoFunctionContext = import "ZoFunctionContext"

local receivePort = tonumber(arg and arg[1]) or 5000
local sendPort = tonumber(arg and arg[2]) or 5001

local finished = {}
local done = false

local function say(...)
  io.stdout:write(string.format(...), "\n")
  io.stdout:flush()
end

local function finish()
  done = true
  ZoEventLoop.signalOne(finished)
end

-- Callbacks shared by both sockets; a time-out or a departed peer only
-- means listening again, any other error ends the script.
local function callbacks(label)
  return {
    onConnecting = function(_, port, ip) say("%s: listening on %s:%d", label, ip, port) end,
    onConnected = function() say("%s: peer connected", label) end,
    onClosed = function(state)
      say("%s: closed", label)
      if not done then
        state:reconnect()
      end
    end,
    onError = function(state, err)
      if err == "timeout" then
        state:reconnect()
      else
        say("%s: %s", label, err)
        finish()
      end
    end,
  }
end

-- The sockets belong to the function context; its end closes both.
ZoFunctionContext.callWithContext("socket_echo", function(context)
  local function bind(port, mode, label, extra)
    local params = callbacks(label)
    params.functionContext, params.port, params.mode, params.plugin, params.name =
      context, port, mode, _PLUGIN, label
    for k, v in pairs(extra or {}) do
      params[k] = v
    end
    return XeSocket.bind(params)
  end

  local sender = bind(sendPort, "send", "send")
  bind(receivePort, "receive", "receive", {
    onMessage = function(_, line)
      say("received: %s", line)
      if line == "quit" then
        finish()
      else
        sender:send(line .. "\n")
      end
    end,
  })
  while not done do
    ZoEventLoop.wait(finished)
  end
end)
