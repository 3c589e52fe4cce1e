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

-- Accepts a peer within the accept time-out; used at the start and when a
-- two-way connection waits for a new peer. Returns the client, or nil and
-- the socket module's error text.
local function acceptPeer(server)
  server:settimeout(ACCEPT_TIMEOUT)
  local client, err = server:accept()
  server:settimeout(nil)
  server:setoption("tcp-nodelay", true)
  return client, err
end

-- Receive loop: reads lines and acknowledges each one; commands other than
-- "close" are dropped. Returns the error text to report, if any.
local function receiveLoop(client, receiveQueue, emit)
  client:settimeout(RECEIVE_TIMEOUT)
  while true do
    if isClose(receiveQueue:dequeue(false)) then
      return nil
    end
    -- A line that straddles a time-out is kept and completed by the next read.
    local line, err, partial = client:receive("*l")
    while err == "timeout" do
      if isClose(receiveQueue:dequeue(false)) then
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
-- Write errors are ignored: the peer's close shows up as a "closed" event of
-- the next connection, not here.
local function sendLoop(client, receiveQueue)
  while true do
    local command = receiveQueue:dequeue(true)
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
local function twoWayLoop(server, client, receiveQueue, reconnectOnFarSideClose, emit)
  client:settimeout(TWO_WAY_TIMEOUT)
  local partial
  while true do
    local command = receiveQueue:dequeue(false)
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
        client, err = acceptPeer(server)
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

  local client, err = acceptPeer(server)
  if client then
    emit { id = "connected", ip_address = ipAddress, port = boundPort }
    if mode == "receive" then
      err = receiveLoop(client, receiveQueue, emit)
    elseif mode == "send" then
      sendLoop(client, receiveQueue)
    else
      client, err = twoWayLoop(server, client, receiveQueue, reconnectOnFarSideClose, emit)
    end
    emit { id = "closed" }
    if client then
      client:shutdown()
      client:close()
    end
  end
  if err then
    emit { id = "error", err = err }
  end
  server:close()
  openSockets[server] = nil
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
