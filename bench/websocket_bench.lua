--[[ websocket_bench.lua: the WebSocket echo that bench/websocket_bench.sh
measures, served as examples/main.lua serves its own: a ZoHttpService (its
two engine workers by default) whose client "bench" accepts the upgrade and
sends each message back as it came, text as text and binary as binary.

  zohost bench/websocket_bench.lua PORTFILE

Listens on a loopback port chosen by the system (ws://127.0.0.1:PORT/bench/ws),
writes that port to PORTFILE and serves until SIGTERM or SIGINT.
]]

local ZoHttpService = import "ZoHttpService"

local portFile = ...
assert(portFile, "usage: websocket_bench.lua PORTFILE")

local client = { async = true }

function client:GET(message, response)
  if message.upgrade == "websocket" and message.uri == "ws" then
    local ws = assert(response:acceptWebSocket())
    ws.onMessage = function(data, isBinary)
      ws:send(data, isBinary and "binary" or "text")
    end
    return
  end
  response.status = 404
  response:transmit()
end

local service = ZoHttpService("127.0.0.1:0")
assert(service:spawn("bench", client))

local f = assert(io.open(portFile, "w"))
f:write(service.commander.dynamic_port, "\n")
f:close()
