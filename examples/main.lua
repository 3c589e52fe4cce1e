--[[ main.lua: the application's REST service on the default port (19570).

  zohost examples/main.lua [--announce]
  curl 'http://127.0.0.1:19570/app/echo?text=hello'

Functions: echo returns its arguments, time the current time, wait answers
by long pull after `seconds` (default 2, at most 60). Serves until Ctrl-C.

  python3 -m websockets ws://127.0.0.1:19570/app/ws

The WebSocket at /app/ws sends every message back as it came (text as
text, binary as binary); after the text "tick" it also sends the time once
a second, until "stop".

With --announce the service is also announced on the local network as
"net_client REST" (_http._tcp, TXT path=/app/) through the Avahi daemon.
]]

local ZoHttpService = import "ZoHttpService"
local RestAPI = import "RestAPI"
local ZoEventLoop = import "ZoEventLoop"
local ZoDate = import "ZoDate"

local MAX_WAIT = 60
local TICK_SECONDS = 1

local FUNCTIONS = {
  echo = function(_, sendResult, arguments)
    sendResult(arguments)
  end,

  time = function(_, sendResult)
    local now = ZoDate.timeIntervalSinceReferenceDate()
    sendResult({ sinceReferenceDate = now, date = ZoDate.dateSecondsToRFC822Date(now) })
  end,

  wait = function(_, sendResult, arguments)
    local seconds = math.max(0, math.min(tonumber(arguments.seconds) or 2, MAX_WAIT))
    ZoEventLoop.postASAP(function()
      ZoEventLoop.sleep(seconds)
      sendResult({ waited = seconds })
    end)
    return "long_pull"
  end,
}

-- The ticker runs as a task of its own while `ticking` is its token: "stop",
-- a new "tick" after it, or the close ends it.
local function serveWebSocket(response)
  local ws = response:acceptWebSocket()
  if not ws then
    return
  end
  local ticking
  local function tick(token)
    while ticking == token do
      ws:send(os.date())
      ZoEventLoop.sleep(TICK_SECONDS)
    end
  end
  ws.onMessage = function(data, isBinary)
    ws:send(data, isBinary and "binary" or "text")
    if isBinary then
      return
    end
    if data == "tick" and not ticking then
      ticking = {}
      ZoEventLoop.postASAP(tick, ticking)
    elseif data == "stop" then
      ticking = nil
    end
  end
  ws.onClose = function()
    ticking = nil
  end
end

local client = { async = true }

function client:GET(message, response)
  if message.upgrade == "websocket" and message.uri == "ws" then
    serveWebSocket(response)
    return
  end
  RestAPI.asyncCall(self, FUNCTIONS, message, response)
end
client.POST = client.GET

local urls = assert(ZoHttpService.defaultService("app", client))
print("REST functions echo, time and wait are served at:")
for _, url in ipairs(urls) do
  print("  " .. url .. "/echo?text=hello")
end
print("  http://127.0.0.1:19570/app/echo?text=hello")
print("The WebSocket echo (send \"tick\" for the time each second) is at:")
print("  ws://127.0.0.1:19570/app/ws")
if arg and arg[1] == "--announce" then
  local search = require("C:private_load_ZoNetServiceBrowser")
  local publication, err = search.publishService("net_client REST", "_http._tcp", 19570, { path = "/app/" })
  -- Kept in a global: the announcement lasts as long as its object.
  announcement = publication
  print(publication and "Announced as _http._tcp." or "Not announced: " .. err)
end
print("Press Ctrl-C to stop.")
io.stdout:flush()
