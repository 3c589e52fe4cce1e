-- SDKSocketWorker: runs one plug-in socket connection on a worker thread, in
-- that thread's own Lua state. It listens on a local TCP port, accepts one
-- peer and runs the receive, send or two-way line loop that the mode selects.
-- It meets the main thread only through two transit queues and a main-thread
-- action: events go out on the send queue (each followed by one trigger of
-- the action), commands come in on the receive queue.
--
-- Loaded by XeSocket's worker job through the toolkit loader; the chunk
-- returns a table with the one function `process`.

local ZoSocket = import "ZoSocket"
local ZoShutdown = import "ZoShutdown"

local ACCEPT_TIMEOUT = 10     -- seconds a peer has to connect
local ACCEPT_SLICE = 0.1      -- how often waiting for a peer looks for "close"
local RECEIVE_TIMEOUT = 1     -- receive loop: how often a read looks for "close"
local TWO_WAY_TIMEOUT = 0.1   -- two-way loop: how often a read looks for commands
local ACKNOWLEDGEMENT = "ok\r\n"

-- Listening sockets open in this Lua state, closed at application termination.
local openSockets = {}

local function isClose(command)
  return command ~= nil and command.id == "close"
end

local function textOf(command)
  if command ~= nil and type(command.data) == "string" then
    return command.data
  end
  return nil
end

-- The commands from the main thread, in order. Those that come while a
-- peer is awaited are held for the loop that follows.
local function newCommands(receiveQueue)
  local held = {}
  return {
    -- The next command; waits for one when `wait` is true.
    take = function(wait)
      if held[1] ~= nil then
        return table.remove(held, 1)
      end
      return receiveQueue:dequeue(wait)
    end,
    -- True when a "close" came; any other command is held.
    closeArrived = function()
      local command = receiveQueue:dequeue(false)
      while command ~= nil do
        if isClose(command) then
          return true
        end
        held[#held + 1] = command
        command = receiveQueue:dequeue(false)
      end
      return false
    end,
  }
end

-- Accepts a peer within the accept time-out; used at the start and when a
-- two-way connection waits for a new peer. The wait is cut into slices, so
-- that a local close frees the port at once instead of after the time-out.
-- Returns the client; or nil and the socket module's error text; or nil
-- alone after a "close".
local function acceptPeer(server, commands)
  local deadline = ZoSocket.gettime() + ACCEPT_TIMEOUT
  local client, err
  repeat
    if commands.closeArrived() then
      client, err = nil, nil
      break
    end
    server:settimeout(math.max(0, math.min(ACCEPT_SLICE, deadline - ZoSocket.gettime())))
    client, err = server:accept()
  until client ~= nil or err ~= "timeout" or ZoSocket.gettime() >= deadline
  server:settimeout(nil)
  server:setoption("tcp-nodelay", true)
  return client, err
end

-- Receive loop: reads lines and acknowledges each one; commands other than
-- "close" are dropped. Returns the error text to report, if any.
local function receiveLoop(client, commands, emit)
  client:settimeout(RECEIVE_TIMEOUT)
  while true do
    if isClose(commands.take(false)) then
      return nil
    end
    -- A line that straddles a time-out is kept and completed by the next read.
    local line, err, partial = client:receive("*l")
    while err == "timeout" do
      if isClose(commands.take(false)) then
        err = "receive_aborted"
        break
      end
      line, err, partial = client:receive("*l", partial)
    end
    if err == "closed" or line == "close" then
      return nil
    end
    if err then
      return err
    end
    client:send(ACKNOWLEDGEMENT)
    emit { id = "data", data = line }
  end
end

-- Send loop: writes each command's text unchanged; never reads the peer.
-- Write errors are ignored, so only a "close" command ends it, even after
-- the peer has gone.
local function sendLoop(client, commands)
  while true do
    local command = commands.take(true)
    if isClose(command) then
      return
    end
    local text = textOf(command)
    if text then
      client:send(text)
    end
  end
end

-- Two-way loop: commands and peer lines alternate in short turns. Returns
-- the client still held (nil when a reconnection found no peer) and the error
-- text to report, if any.
local function twoWayLoop(server, client, commands, reconnectOnFarSideClose, emit)
  client:settimeout(TWO_WAY_TIMEOUT)
  local partial
  while true do
    local command = commands.take(false)
    local text = textOf(command)
    if isClose(command) then
      return client, nil
    elseif text then
      client:send(text .. "\r\n")
    else
      local line, err, rest = client:receive("*l", partial)
      partial = nil
      if err == "closed" or line == "close" then
        if reconnectOnFarSideClose ~= true then
          return client, nil
        end
        client:shutdown()
        client:close()
        client, err = acceptPeer(server, commands)
        if not client then
          return nil, err
        end
        client:settimeout(TWO_WAY_TIMEOUT)
      elseif err == "timeout" then
        partial = rest
      elseif err then
        return client, err
      elseif line then
        emit { id = "data", data = line }
      end
    end
  end
end

-- Runs one connection to its end: bind, accept, the mode's loop, closing.
local function process(address, port, sendQueue, receiveQueue, mainThreadAction, mode,
                       reconnectOnFarSideClose)
  local function emit(event)
    sendQueue:enqueue(event)
    mainThreadAction:trigger()
  end

  local server = ZoSocket.bind(address, port)
  if not server then
    emit { id = "error", err = string.format("failed to open %s:%s", address, tostring(port)) }
    return
  end
  local ipAddress, boundPort = server:getsockname()
  boundPort = tonumber(boundPort)
  openSockets[server] = true
  emit { id = "connecting", ip_address = ipAddress, port = boundPort }

  local commands = newCommands(receiveQueue)
  local client, err = acceptPeer(server, commands)
  local accepted = client ~= nil
  if client then
    emit { id = "connected", ip_address = ipAddress, port = boundPort }
    if mode == "receive" then
      err = receiveLoop(client, commands, emit)
    elseif mode == "send" then
      sendLoop(client, commands)
    else
      client, err = twoWayLoop(server, client, commands, reconnectOnFarSideClose, emit)
    end
    if client then
      client:shutdown()
      client:close()
    end
  end
  -- The port is given up before the last events go out, so that a
  -- reconnection they prompt finds it free.
  server:close()
  openSockets[server] = nil
  if accepted then
    emit { id = "closed" }
  end
  if err then
    emit { id = "error", err = err }
  end
end

ZoShutdown.registerShutdownListener {
  name = "SDKSocketWorker",
  priority = 201,
  applicationWillTerminate = function()
    for server in pairs(openSockets) do
      server:close()
    end
  end,
}

return { process = process }
