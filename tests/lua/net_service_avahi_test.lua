-- The service search and ZoNetServiceBrowser against a real Avahi daemon,
-- on the network that fixtures/avahi_network.sh makes (CTest runs this
-- suite inside it). Services are published with avahi-publish from inside
-- that network; the daemon sees each on two interfaces and two protocols.
-- Each case uses service types of its own.

local ZoEventLoop = import "ZoEventLoop"
local ZoNetServiceBrowser = import "ZoNetServiceBrowser"
local ZoObservations = import "ZoObservations"

local support = dofile("test_support.lua")
local search = require("C:private_load_ZoNetServiceBrowser")

local NETNS = assert(os.getenv("ZOTEST_AVAHI_NETNS"), "run through fixtures/avahi_network.sh")
local FIXTURE = os.getenv("NET_CLIENT_SOURCE_DIR") .. "/tests/lua/fixtures/avahi_network.sh"
local ADDRESSES = { ["203.0.113.1"] = true, ["198.51.100.1"] = true }

-- ---- publishers --------------------------------------------------------

local publishers = {}

-- Starts avahi-publish for the service and waits until Avahi has taken it.
local function publish(name, serviceType, port, ...)
  local base = os.tmpname()
  local words = { "ip", "netns", "exec", NETNS, "avahi-publish", "-s", name, serviceType, tostring(port), ... }
  for i, word in ipairs(words) do words[i] = support.quote(word) end
  local job = support.spawn(string.format("sh -c 'echo $$ >\"$0\"; exec \"$@\"' %s %s",
    support.quote(base .. ".pid"), table.concat(words, " ")), base)
  support.waitFor(function()
    if support.done(job) then error("avahi-publish ended: " .. (support.readFile(base .. ".err") or "")) end
    job.pid = job.pid or support.readFile(base .. ".pid")
    local said = support.readFile(base .. ".err") or ""
    return job.pid ~= nil and string.find(said, "Established under name", 1, true) ~= nil
  end, "avahi-publish of " .. name)
  publishers[job] = true
  return job
end

-- Ends the publisher (which ends by itself when the daemon goes).
local function unpublish(job)
  os.execute("kill " .. string.match(job.pid, "%d+") .. " 2>/dev/null")
  support.finish(job)
  os.remove(job.base .. ".pid")
  publishers[job] = nil
end

-- Runs fn; whatever it published is withdrawn afterwards, on failure too.
local function withPublishers(fn)
  return function()
    local ok, err, traceback = ZoEventLoop.pcall(fn)
    for job in pairs(publishers) do unpublish(job) end
    if not ok then error(traceback or err, 0) end
  end
end

-- The instances of the type that avahi-browse lists ("+" lines), once
-- Avahi has said all for now.
local function instancesSeenByAvahi(serviceType)
  local out = support.run("avahi-browse -p -t " .. support.quote(serviceType))
  local count = 0
  for _ in string.gmatch(out, "%+;[^\n]*") do count = count + 1 end
  return count
end

local function fixture(command)
  local _, rc, err = support.run(support.quote(FIXTURE) .. " " .. command)
  checkeq(rc, 0, err)
end

-- ---- delegates ---------------------------------------------------------

-- A raw search whose delegate records each call as a line:
-- "found NAME", "removed NAME", "error MESSAGE".
local function recordedSearch(serviceType)
  local calls, services = {}, {}
  local delegate = {
    onDidFindService = function(_, service, moreComing)
      check(type(moreComing) == "boolean")
      ZoEventLoop.sleep(0) -- a delegate runs as a task of its own: it may wait
      table.insert(calls, "found " .. service:name())
      services[service:name()] = service
    end,
    onDidRemoveService = function(_, name)
      table.insert(calls, "removed " .. name)
    end,
    onError = function(_, err)
      table.insert(calls, "error " .. tostring(err))
    end,
  }
  return search.makeRawSearch(serviceType, delegate), calls, services
end

local function joined(list)
  return table.concat(list, ",")
end

local function browse(serviceType)
  local browser = ZoNetServiceBrowser.searchForServicesOfType(serviceType)
  local errors = {}
  ZoObservations.addObserver(browser, "error", function(_, _, err) table.insert(errors, err) end)
  return browser, errors
end

-- Resolves the service and waits for the answer: result, message.
local function resolve(service, family)
  local answer
  service:resolve(function(...)
    ZoEventLoop.sleep(0) -- so may a resolution's callback
    answer = pack(...)
  end, family)
  support.waitFor(function() return answer ~= nil end, "the resolution of " .. service:name())
  return answer[1], answer[2]
end

-- ---- cases -------------------------------------------------------------

case("a service is reported once over all its instances, resolved, and removed when the last goes",
  withPublishers(function()
    local raw, calls, services = recordedSearch("_zotest1._tcp")
    local publisher = publish("Zo Alpha", "_zotest1._tcp", 4711, "path=/alpha", "flag")
    support.waitFor(function() return #calls > 0 end, "the service to be found")
    -- Avahi has reported it on every interface and protocol by now.
    check(instancesSeenByAvahi("_zotest1._tcp") >= 2, "Avahi sees the service more than once")
    ZoEventLoop.sleep(0.3)
    checkeq(joined(calls), "found Zo Alpha")

    local service = services["Zo Alpha"]
    checkeq(service:serviceType(), "_zotest1._tcp")
    checkeq(service:domain(), "local")
    local result, err = resolve(service, "IPv4")
    check(result, err)
    checkeq(result.port, 4711)
    check(ADDRESSES[result.address], "an address of the test network: " .. tostring(result.address))
    checkeq(result.hostName, "zotest" .. string.match(NETNS, "%d+") .. ".local")
    checkeq(result.protocol == "IPv4" or result.protocol == "IPv6", true)
    check(deepEqual(result.txt, { path = "/alpha", flag = true }), "the TXT records")
    local v6 = resolve(service, "IPv6")
    check(string.find(v6.address, "^fe80:.*%%"), "a link-local address names its interface: " .. v6.address)

    unpublish(publisher)
    support.waitFor(function() return #calls > 1 end, "the service to go")
    ZoEventLoop.sleep(0.3)
    checkeq(joined(calls), "found Zo Alpha,removed Zo Alpha")
    raw:close()
  end))

case("two publishers make a sorted list, and a browser of another type sees neither",
  withPublishers(function()
    local browser = browse("_zotest2._tcp")
    local other = browse("_zotest3._tcp")
    publish("Zo Beta", "_zotest2._tcp", 4712)
    publish("Zo Alpha", "_zotest2._tcp", 4713)
    support.waitFor(function() return #browser.serviceNames == 2 end, "both services")
    checkeq(joined(browser.serviceNames), "Zo Alpha,Zo Beta")
    checkeq(browser.servicesByName["Zo Beta"]:name(), "Zo Beta")
    checkeq(instancesSeenByAvahi("_zotest3._tcp"), 0)
    checkeq(joined(other.serviceNames), "")
    browser:close()
    other:close()
  end))

case("the application's own publication is found, renamed when its name is taken, and withdrawn", function()
  local raw, calls, services = recordedSearch("_zotest4._tcp")
  local first = assert(search.publishService("Zo Own", "_zotest4._tcp", 19570, { path = "/app", ready = true }))
  local second = assert(search.publishService("Zo Own", "_zotest4._tcp", 19571))
  support.waitFor(function() return #calls == 2 end, "both publications")
  checkeq(first:name(), "Zo Own")
  checkeq(second:name(), "Zo Own #2")
  checkeq(second:error(), nil)
  table.sort(calls)
  checkeq(joined(calls), "found Zo Own,found Zo Own #2")
  local result = assert(resolve(services["Zo Own"], "IPv4"))
  checkeq(result.port, 19570)
  check(deepEqual(result.txt, { path = "/app", ready = true }), "the TXT records")
  first:withdraw()
  second:withdraw()
  support.waitFor(function() return #calls == 4 end, "both to go")
  checkerror("withdrawn", second.name, second)
  raw:close()
end)

case("a service type that Avahi refuses ends the search with an error", function()
  local raw, calls = recordedSearch("no type at all")
  support.waitFor(function() return #calls > 0 end, "the error")
  check(string.find(calls[1], "^error the Avahi daemon refuses the search for \"no type at all\""), calls[1])
  raw:close()
end)

local function heldActions()
  return select(4, ZoEventLoop._pending())
end

case("an open search keeps the loop waiting for it; a closed one hears nothing more", withPublishers(function()
  local before = heldActions()
  local raw, calls = recordedSearch("_zotest6._tcp")
  checkeq(heldActions(), before + 1)
  raw:close()
  checkeq(heldActions(), before)
  check(not raw:isOpen())
  publish("Zo Late", "_zotest6._tcp", 4714)
  checkeq(instancesSeenByAvahi("_zotest6._tcp") > 0, true)
  checkeq(joined(calls), "")
end))

-- Last: it stops the daemon and starts it again.
case("the daemon going away ends searches with an error; without it searches fail; after its restart they work",
  withPublishers(function()
    local raw, calls = recordedSearch("_zotest5._tcp")
    local browser, errors = browse("_zotest5._tcp")
    publish("Zo Gamma", "_zotest5._tcp", 4715)
    support.waitFor(function() return #browser.serviceNames == 1 end, "the service")
    local service = browser.servicesByName["Zo Gamma"]
    fixture("daemon-stop")
    support.waitFor(function() return #errors == 1 end, "the browser's error")
    check(string.find(errors[1], "^the Avahi daemon went away"), errors[1])
    checkeq(joined(calls), "found Zo Gamma,error " .. errors[1])
    checkeq(raw:isOpen(), false) -- over after its error, though not yet closed

    local down, downCalls = recordedSearch("_zotest5._tcp")
    support.waitFor(function() return #downCalls > 0 end, "the error of a search made without the daemon")
    checkeq(joined(downCalls), "error the Avahi daemon is not running")
    local result, err = resolve(service)
    checkeq(result, nil)
    checkeq(err, "the Avahi daemon is not running")
    checkeq(select(2, search.publishService("Zo Down", "_zotest5._tcp", 1)), "the Avahi daemon is not running")
    ZoEventLoop.sleep(0.2)
    checkeq(#errors, 1)
    checkeq(#downCalls, 1)

    fixture("daemon-start")
    publish("Zo Gamma", "_zotest5._tcp", 4715)
    local again, againCalls = recordedSearch("_zotest5._tcp")
    support.waitFor(function() return #againCalls > 0 end, "the service after the restart")
    checkeq(joined(againCalls), "found Zo Gamma")
    for _, s in ipairs({ raw, down, again }) do s:close() end
    browser:close()
  end))
