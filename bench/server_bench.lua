--[[ server_bench.lua: the servers that bench/server_bench.sh measures.

  zohost bench/server_bench.lua hi PORTFILE     ZoHttpServer answering "hi"
  zohost bench/server_bench.lua rest PORTFILE   REST client with echo, park and release

Each listens on a loopback port chosen by the system, writes that port to
PORTFILE and serves until SIGTERM or SIGINT, with the engine workers that
BENCH_WORKERS names (else run's default). park answers by long pull only
when release is called (release answers every parked request).
]]

local ZoHttpServer = import "ZoHttpServer"
local ZoHttpService = import "ZoHttpService"
local RestAPI = import "RestAPI"

local mode, portFile = ...
assert(mode == "hi" or mode == "rest", "usage: server_bench.lua hi|rest PORTFILE")
assert(portFile, "usage: server_bench.lua hi|rest PORTFILE")

local options = { workers = tonumber(os.getenv("BENCH_WORKERS")) }
local port
if mode == "hi" then
  local handlers = {}
  function handlers:GET(message, response)
    response.data = "hi"
  end
  local server = assert(ZoHttpServer.run("127.0.0.1:0", handlers, nil, nil, nil, options))
  port = server.dynamic_port
else
  local parked = {}
  local FUNCTIONS = {
    echo = function(_, sendResult, arguments)
      sendResult(arguments)
    end,
    park = function(_, sendResult)
      table.insert(parked, sendResult)
      return "long_pull"
    end,
    release = function(_, sendResult)
      local count = #parked
      for _, send in ipairs(parked) do
        send("released")
      end
      parked = {}
      sendResult(count)
    end,
  }
  local client = { async = true }
  function client:GET(message, response)
    RestAPI.asyncCall(self, FUNCTIONS, message, response)
  end
  client.POST = client.GET
  local service = ZoHttpService("127.0.0.1:0", options)
  assert(service:spawn("bench", client))
  port = service.commander.dynamic_port
end

local f = assert(io.open(portFile, "w"))
f:write(port, "\n")
f:close()
