-- ZoNetServiceBrowser over the host's search module, kept off Avahi: the
-- test network plays the announcements, and each case uses a service type
-- of its own. (tests/lua/net_service_avahi_test.lua browses a real daemon.)

local ZoNetServiceBrowser = import "ZoNetServiceBrowser"
local ZoObservations = import "ZoObservations"

local search = require("C:private_load_ZoNetServiceBrowser")
local network = require("C:private_load_ZoNetServiceTestNetwork")
network.setIsolated(true)

-- A browser for a fresh service type, with the notices it sends recorded in
-- order as { key, value }.
local typeCount = 0
local function browse()
  typeCount = typeCount + 1
  local serviceType = string.format("_test%d._tcp", typeCount)
  local browser = ZoNetServiceBrowser.searchForServicesOfType(serviceType)
  local notices = {}
  for _, key in ipairs({ "serviceList", "error" }) do
    ZoObservations.addObserver(browser, key, function(object, k, value)
      table.insert(notices, { object = object, key = k, value = value })
    end)
  end
  return browser, serviceType, notices
end

local function names(browser)
  return table.concat(browser.serviceNames, ",")
end

case("found services are kept sorted, with a notice after each", function()
  local browser, serviceType, notices = browse()
  checkeq(names(browser), "")
  network.announceService(serviceType, "Beta", true)
  checkeq(names(browser), "Beta")
  checkeq(#notices, 1)
  network.announceService(serviceType, "Alpha", false)
  checkeq(names(browser), "Alpha,Beta")
  checkeq(#notices, 2)
  for _, notice in ipairs(notices) do
    checkeq(notice.key, "serviceList")
    checkeq(notice.value, browser)
    checkeq(notice.object, browser)
  end
  checkeq(browser.servicesByName.Alpha:name(), "Alpha")
  checkeq(browser.servicesByName.Beta:serviceType(), serviceType)
  checkeq(browser.servicesByName.Beta:domain(), "local")
  network.withdrawService(serviceType, "Beta", false)
  checkeq(names(browser), "Alpha")
  checkeq(browser.servicesByName.Beta, nil)
  checkeq(#notices, 3)
  browser:close()
end)

case("a name found twice is listed twice and one removal takes one entry", function()
  local browser, serviceType, notices = browse()
  network.announceService(serviceType, "Gamma")
  network.announceService(serviceType, "Gamma")
  network.announceService(serviceType, "Delta")
  checkeq(names(browser), "Delta,Gamma,Gamma")
  checkeq(#notices, 3)
  network.withdrawService(serviceType, "Gamma")
  checkeq(names(browser), "Delta,Gamma")
  checkeq(browser.servicesByName.Gamma, nil)
  checkeq(#notices, 4)
  browser:close()
end)

case("removing a name that is not listed changes nothing and sends no notice", function()
  local browser, serviceType, notices = browse()
  network.announceService(serviceType, "Epsilon")
  network.withdrawService(serviceType, "Zeta")
  checkeq(names(browser), "Epsilon")
  checkeq(#notices, 1)
  browser:close()
end)

case("a search error reaches observers as an error notice", function()
  local browser, serviceType, notices = browse()
  network.failSearch(serviceType, "no network")
  checkeq(#notices, 1)
  checkeq(notices[1].key, "error")
  checkeq(notices[1].value, "no network")
  checkeq(names(browser), "")
  browser:close()
end)

case("a browser hears only its own service type", function()
  local first, firstType, firstNotices = browse()
  local second, secondType = browse()
  network.announceService(secondType, "Other")
  checkeq(names(first), "")
  checkeq(#firstNotices, 0)
  checkeq(names(second), "Other")
  checkeq(network.announceService(firstType, "Mine"), 1)
  checkeq(names(first), "Mine")
  first:close()
  second:close()
end)

case("close ends the search and drops the lists", function()
  local browser, serviceType, notices = browse()
  network.announceService(serviceType, "Eta")
  browser:close()
  checkeq(browser.serviceNames, nil)
  checkeq(browser.servicesByName, nil)
  checkeq(network.announceService(serviceType, "Theta"), 0)
  checkeq(network.withdrawService(serviceType, "Eta"), 0)
  checkeq(#notices, 1)
end)

case("the search module checks its arguments", function()
  checkerror("bad argument #1", search.makeRawSearch, nil, {})
  checkerror("delegate expected", search.makeRawSearch, "_x._tcp", nil)
  checkerror("string expected, got no value", network.announceService, "_x._tcp")
end)
