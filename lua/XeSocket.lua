--- TCP sockets on the local machine for SDK plug-ins.
--
-- `bind` opens a listening socket on a local port; the first peer that
-- connects is the connection's peer, and lines are exchanged with it on a
-- worker thread of its own. The plug-in's callbacks run on the main thread.
-- In "receive" mode each line from the peer is passed to `onMessage` and
-- acknowledged with "ok"; in "send" mode the texts given to `send` are written
-- to the peer; in a mode that begins with "send:" or "receive:" lines go both
-- ways. The connection is closed for the plug-in when its function context
-- ends, when the plug-in is disabled or removed, and when the application
-- shuts down.
--
-- Every callback gets the connection's state object first: a plain table
-- whose `send`, `close` and `reconnect` may be called as methods.
-- @module XeSocket
-- @usage
-- local XeSocket = import "XeSocket"
-- local connection = XeSocket.bind {
--   functionContext = context, plugin = _PLUGIN, port = 5000, mode = "receive",
--   onMessage = function(state, line) print("got " .. line) end,
--   onError = function(state, err) print("socket error: " .. err) end,
-- }
-- -- later: connection:close()

-- `bind(params)` checks the plug-in's parameters, builds the connection state
-- object (a plain table, the first argument of every callback), starts the
-- SDKSocketWorker chunk on a queue processor of its own and returns a wrapper
-- object of class "XeSocketConnection"; the plug-in holds only the wrapper.
-- The worker's events come back on the main thread through a transit queue
-- and a main-thread action, and go to the plug-in's callbacks.

local ZoClass = import "ZoClass"
local ZoWorkerThreads = import "ZoWorkerThreads"
local ZoAlternateUniverseSupport = import "ZoAlternateUniverseSupport"
local ZoSdkWrapperFactory = import "ZoSdkWrapperFactory"
local ZoSdkPluginLoader = import "ZoSdkPluginLoader"
local ZoShutdown = import "ZoShutdown"
local ZoTableUtils = import "ZoTableUtils"
local XeLogger = import "XeLogger"

local log = XeLogger("XeSocket")

local ADDRESS = "localhost"

-- What a close removes from the state object: afterwards the connection has
-- no worker, no queues and no callbacks that a late event could reach.
local CLOSED_FIELDS = {
  "send", "close", "reconnect", "_processor", "_send_queue", "_receive_queue",
  "_mainThreadAction", "_mainThreadFunction", "_onConnecting", "_onConnected",
  "_onError", "_onMessage", "_onClosed",
}

local CALLBACKS = { "onConnecting", "onConnected", "onError", "onMessage", "onClosed", "onMode" }

-- Every live connection state object; weak, so that only the plug-in and
-- its function context keep a connection alive.
local connections = ZoTableUtils.makeWeak("kv")

local function isMode(mode)
  return type(mode) == "string"
    and (mode == "send" or mode == "receive"
         or mode:sub(1, 8) == "receive:" or mode:sub(1, 5) == "send:")
end

-- A port may come as a number or as its decimal text (LuaSocket gives texts).
local function portNumber(port)
  port = tonumber(port)
  if port and port >= 0 and port <= 65535 and port % 1 == 0 then
    return port
  end
  return nil
end

-- Calls a plug-in callback; its failure is logged so that the events queued
-- behind it are still delivered.
local function callBack(state, callbackName, ...)
  local callback = state[callbackName]
  if callback then
    local ok, err = pcall(callback, state, ...)
    if not ok then
      log:errorf("%s callback of socket connection %s failed: %s", callbackName,
                 tostring(state._name or "unnamed"), tostring(err))
    end
  end
end

-- ===== closing ===============================================================

local function close(state)
  -- A close that the plug-in's onClosed starts again, or a reconnection that
  -- it attempts, must not outlive this close.
  if state._closed then
    return
  end
  state._closed = true
  if state._receive_queue then
    state._receive_queue:enqueue { id = "close" }
  end
  callBack(state, "_onClosed")
  if state._processor then
    state._processor:quit()
  end
  for _, field in ipairs(CLOSED_FIELDS) do
    state[field] = nil
  end
end

-- ===== events ================================================================

local EVENT_HANDLERS = {
  error = function(state, event)
    callBack(state, "_onError", event.err)
  end,
  connecting = function(state, event)
    if event.port then
      state._port = event.port
    end
    callBack(state, "_onConnecting", event.port, event.ip_address)
  end,
  connected = function(state, event)
    callBack(state, "_onConnected", event.port, event.ip_address)
  end,
  data = function(state, event)
    if event.data then
      callBack(state, "_onMessage", event.data)
    end
  end,
  closed = function(state)
    callBack(state, "_onClosed")
  end,
  mode = function(state, event)
    if event.data then
      state._mode = event.data
      callBack(state, "_onMode", event.data)
    end
  end,
}

-- The event pump: drains every queued event in one run, and stops as soon as
-- a callback has closed the connection.
local function makeEventPump(state)
  return function()
    while state._send_queue do
      local event = state._send_queue:dequeue(false)
      if event == nil then
        return
      end
      local handler = type(event) == "table" and EVENT_HANDLERS[event.id]
      if handler then
        handler(state, event)
      else
        log:warnf("socket connection %s: unknown event dropped", tostring(state._name or "unnamed"))
      end
    end
  end
end

-- ===== the worker ==============================================================

-- The queue processor's function runs in the worker thread's own Lua state,
-- so it captures nothing: it loads the worker chunk there by name.
local function runWorkerJob(...)
  local ZoToolkitLoader = import "ZoToolkitLoader"
  local worker = ZoToolkitLoader.toolkitRequire("com.corvane.net_client", "SDKSocketWorker")
  worker.process(...)
end

local function makeQueue()
  local queue = ZoAlternateUniverseSupport.makeTransitQueue()
  assert(queue, "could not make a transit queue for a socket connection")
  return queue
end

-- Starts a new worker for the connection. A running worker is not stopped:
-- one that still holds the port makes the new one report a bind failure.
local function startWorker(state)
  assert(type(state) == "table", "expected a socket connection state object")
  if state._closed then
    log:debugf("socket connection %s: reconnect attempt while closing ignored",
               tostring(state._name or "unnamed"))
    return
  end
  if state._processor then
    state._processor:quit()
  end
  state._processor = ZoWorkerThreads.makeQueueProcessor(
    string.format("SDKSocketWorker: %s", state._name or "unnamed"), runWorkerJob)
  state._send_queue = makeQueue()
  state._receive_queue = makeQueue()
  state._mainThreadFunction = makeEventPump(state)
  state._mainThreadAction = ZoWorkerThreads.makeMainThreadAction(state._mainThreadFunction)
  state._processor:enqueue(nil, state._address, state._port, state._send_queue,
                           state._receive_queue, state._mainThreadAction, state._mode,
                           state._reconnectOnFarSideClose)
end

local function send(state, data)
  if state._receive_queue then
    state._receive_queue:enqueue { id = "send", data = data }
  end
end

-- ===== the plug-in guard =========================================================

-- Wraps fn so that each call first asks whether the plug-in is still there
-- and enabled. If not, the connection is closed (once, however many guards
-- find it so); the stopping form then returns without calling fn.
local function guard(state, pluginId, fn, stopping)
  if fn == nil then
    return nil
  end
  return function(...)
    local plugin = ZoSdkPluginLoader.pluginForId(pluginId)
    if not plugin or not plugin.enabled then
      close(state)
      if stopping then
        return
      end
    end
    return fn(...)
  end
end

-- ===== the wrapper =============================================================

local XeSocketConnection
local wrappers

-- The state object of a wrapper whose connection is still open.
local function openState(wrapper)
  local state = wrappers:unwrap(wrapper)
  if not state.close then
    error("the socket connection is closed", 3)
  end
  return state
end

--- A connection, as `bind` gives it to the plug-in.
-- @type XeSocketConnection
XeSocketConnection = ZoClass("XeSocketConnection", {
  __fields = {},

  init = function(self, state)
    wrappers:addWrapper(state, self)
  end,

  --- Passes a text to the worker, which writes it to the peer: unchanged in
  -- "send" mode, as a line (with CR LF) in a two-way mode; dropped in
  -- "receive" mode.
  -- @function XeSocketConnection:send
  -- @tparam string data the text
  -- @raise "send expects a string" for another value; "the socket connection
  -- is closed" after `close`
  send = function(self, data)
    if type(data) ~= "string" then
      error("send expects a string, got " .. type(data), 2)
    end
    openState(self):send(data)
  end,

  --- Closes the connection (the peer's and the listening socket); `onClosed`
  -- is called. Does nothing when it is closed already.
  -- @function XeSocketConnection:close
  close = function(self)
    local state = wrappers:unwrap(self)
    if state and state.close then
      state:close()
    end
  end,

  --- Starts the connection again on a new worker: it listens anew and waits
  -- for a peer. A worker that still holds the port makes the new one report
  -- a bind failure through `onError`.
  -- @function XeSocketConnection:reconnect
  -- @treturn XeSocketConnection the connection itself
  -- @raise "the socket connection is closed" after `close`
  reconnect = function(self)
    openState(self):reconnect()
    return self
  end,

  --- The type name of a connection.
  -- @function XeSocketConnection:type
  -- @treturn string "XeSocket"
  type = function()
    return "XeSocket"
  end,

  __tostring = function(self)
    local state = wrappers:unwrap(self)
    return string.format('XeSocket( "%s", %d, "%s" )', state._address, state._port, state._mode)
  end,
})

wrappers = ZoSdkWrapperFactory(XeSocketConnection)

-- ===== bind ====================================================================

local function checkParams(params)
  if type(params) ~= "table" then
    error("bind expects a table of parameters", 3)
  end
  local function expect(condition, message)
    if not condition then
      error(message, 4)
    end
  end
  expect(params.functionContext ~= nil, "functionContext required")
  expect(params.port ~= nil, "port required")
  expect(params.mode ~= nil, "mode required")
  expect(params.plugin ~= nil, "plugin (_PLUGIN) required")
  local plugin = params.plugin
  expect(hasmethod(plugin, "type") and plugin:type() == "XePlugin",
          "plugin param must be _PLUGIN object")
  expect(isMode(params.mode), "mode must be either 'send' or 'receive'")
  expect(portNumber(params.port) ~= nil, "port must be a whole number from 0 to 65535")
  expect(hasmethod(params.functionContext, "addCleanupHandler"),
          "functionContext must offer addCleanupHandler")
  for _, name in ipairs(CALLBACKS) do
    expect(params[name] == nil or type(params[name]) == "function",
            name .. " must be a function")
  end
end

local function atShutdown(state)
  if state.close then
    state.reconnect = function()
      ZoDebugPrint("XeSocket - reconnect attempt while app is shutting down")
    end
    state:close()
  end
end

--- Module functions.
-- @section functions

--- Opens a listening socket on a local port and starts the connection.
-- The socket listens on "localhost"; `onConnecting` tells its port, and
-- `onConnected` that a peer connected (a peer must come within 10 seconds,
-- else `onError` is called). Misuse raises an error with the message shown.
-- @tparam table params the parameters:
-- @param params.functionContext the plug-in's function context (it must
--   offer `addCleanupHandler`); the connection is closed when it ends
-- @param params.plugin the plug-in object, `_PLUGIN`
-- @tparam number|string params.port the local port, 0 to 65535; 0 lets the
--   system choose
-- @tparam string params.mode "receive", "send", or a text that begins with
--   "receive:" or "send:" for lines both ways
-- @tparam[opt] string params.name the connection's name, shown in logs and
--   in the worker thread's name
-- @tparam[opt] function params.onConnecting `(state, port, ipAddress)`: the
--   socket listens
-- @tparam[opt] function params.onConnected `(state, port, ipAddress)`: a peer
--   connected
-- @tparam[opt] function params.onMessage `(state, line)`: a line from the
--   peer, without its line end
-- @tparam[opt] function params.onError `(state, err)`: the bind, the accept or
--   a read failed (`err` as "failed to open localhost:5000")
-- @tparam[opt] function params.onClosed `(state)`: the connection ended
-- @tparam[opt] function params.onMode `(state, mode)`: a "mode" event set a
--   new mode; the socket worker sends none of its own
-- @tparam[opt=false] boolean params.autoReconnectOnFarSideClose in a two-way
--   mode, wait for a new peer when the peer closes
-- @treturn XeSocketConnection the started connection
-- @raise "bind expects a table of parameters", "functionContext required",
--   "port required", "mode required", "plugin (_PLUGIN) required",
--   "plugin param must be _PLUGIN object", "mode must be either 'send' or
--   'receive'", "port must be a whole number from 0 to 65535",
--   "functionContext must offer addCleanupHandler", "onX must be a function"
-- @usage
-- local connection = XeSocket.bind {
--   functionContext = context, plugin = _PLUGIN, port = 5001, mode = "send",
--   onConnected = function(state) state:send("hello\n") end,
-- }
local function bind(params)
  checkParams(params)
  local pluginId = params.plugin.id
  local state = {
    _name = params.name,
    _address = ADDRESS,
    _port = portNumber(params.port),
    _mode = params.mode,
    _reconnectOnFarSideClose = params.autoReconnectOnFarSideClose,
    _onConnecting = params.onConnecting,
    _onConnected = params.onConnected,
    _onClosed = params.onClosed,
    _onMode = params.onMode,
  }
  state._onError = guard(state, pluginId, params.onError)
  state._onMessage = guard(state, pluginId, params.onMessage)
  state.send = guard(state, pluginId, send)
  state.close = close
  state.reconnect = guard(state, pluginId, startWorker, true)

  connections[state] = state
  ZoShutdown.callWhenApplicationIsShuttingDownIfObjectAlive(state, atShutdown)
  params.functionContext:addCleanupHandler(function()
    if state.close then
      state:close()
    end
  end)

  state:reconnect()
  return wrappers:wrap(state)
end

export("XeSocket", { bind = bind })
