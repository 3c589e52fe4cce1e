--[[ main.lua: the application's REST service on the default port (19570).

  zohost examples/main.lua [--announce]
  curl 'http://127.0.0.1:19570/app/echo?text=hello'

Functions: echo returns its arguments, time the current time, wait answers
by long pull after `seconds` (default 2, at most 60). Serves until Ctrl-C.
With --announce the service is also announced on the local network as
"net_client REST" (_http._tcp, TXT path=/app/) through the Avahi daemon.
]]

local ZoHttpService = import "ZoHttpService"
local RestAPI = import "RestAPI"
local ZoEventLoop = import "ZoEventLoop"
local ZoDate = import "ZoDate"

local MAX_WAIT = 60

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

local client = { async = true }

function client:GET(message, response)
  RestAPI.asyncCall(self, FUNCTIONS, message, response)
end
client.POST = client.GET

local urls = assert(ZoHttpService.defaultService("app", client))
print("REST functions echo, time and wait are served at:")
for _, url in ipairs(urls) do
  print("  " .. url .. "/echo?text=hello")
end
print("  http://127.0.0.1:19570/app/echo?text=hello")
if arg and arg[1] == "--announce" then
  local search = require("C:private_load_ZoNetServiceBrowser")
  local publication, err = search.publishService("net_client REST", "_http._tcp", 19570, { path = "/app/" })
  -- Kept in a global: the announcement lasts as long as its object.
  announcement = publication
  print(publication and "Announced as _http._tcp." or "Not announced: " .. err)
end
print("Press Ctrl-C to stop.")
io.stdout:flush()
