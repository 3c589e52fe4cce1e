-- browse.lua: lists the services of one DNS-SD type on the local network,
-- as the Avahi daemon finds them, until Ctrl-C.
--
--   zohost examples/browse.lua [TYPE]          (_http._tcp)
--
-- Prints "found NAME at HOST ADDRESS:PORT" with the service's TXT records
-- when a service appears, and "removed NAME" when it goes. Without the
-- daemon it says so and ends with status 1.

local ZoEventLoop = import "ZoEventLoop"
local ZoNetServiceBrowser = import "ZoNetServiceBrowser"
local ZoObservations = import "ZoObservations"

local serviceType = arg and arg[1] or "_http._tcp"

local function say(...)
  io.stdout:write(string.format(...), "\n")
  io.stdout:flush()
end

local function describeTxt(txt)
  local records = {}
  for key, value in pairs(txt) do
    records[#records + 1] = value == true and key or key .. "=" .. value
  end
  table.sort(records)
  return table.concat(records, " ")
end

local function reportFound(service)
  service:resolve(function(result, err)
    if not result then
      say("found %s (%s)", service:name(), err)
      return
    end
    local address = result.address
    if string.find(address, ":", 1, true) then address = "[" .. address .. "]" end
    say("found %s at %s %s:%d %s", service:name(), result.hostName, address, result.port,
      describeTxt(result.txt))
  end)
end

local browser = ZoNetServiceBrowser.searchForServicesOfType(serviceType)
local listed = {}

ZoObservations.addObserver(browser, "serviceList", function()
  local now = {}
  for _, name in ipairs(browser.serviceNames) do
    now[name] = true
    if not listed[name] then reportFound(browser.servicesByName[name]) end
  end
  for name in pairs(listed) do
    if not now[name] then say("removed %s", name) end
  end
  listed = now
end)

ZoObservations.addObserver(browser, "error", function(_, _, err)
  say("browse.lua: %s", tostring(err))
  browser:close()
  ZoEventLoop.exit(1)
end)

say("browsing %s (Ctrl-C ends)", serviceType)
