--- Browses the network services of one type that are announced on the
-- local network (DNS-SD). A browser keeps a sorted list of the services it
-- has found and tells observers (the host's `ZoObservations`) when it
-- changes: "serviceList" (with the browser) after every change, "error"
-- (with the search's error) on a search error. Its callbacks run on the main
-- thread. On this host the search goes through the Avahi daemon; its errors
-- are texts such as "the Avahi daemon is not running", and a search that
-- reported one has ended (a new browser tries again).
--
-- The module's one export, `searchForServicesOfType`, is the browser class:
-- calling it with a service type creates a browser whose search starts at
-- once.
-- @module ZoNetServiceBrowser
-- @usage
-- local ZoNetServiceBrowser = import "ZoNetServiceBrowser"
-- local ZoObservations = import "ZoObservations"
-- local browser = ZoNetServiceBrowser.searchForServicesOfType("_http._tcp")
-- ZoObservations.addObserver(browser, "serviceList", function(b)
--   print(table.concat(b.serviceNames, ", "))
-- end)
-- -- later: browser:close()

-- The discovery is the host's native search object; the browser is its
-- delegate and turns its callbacks into two tables and observer notices.

local ZoClass = import "ZoClass"
local ZoObservations = import "ZoObservations"
local ZoStringUtils = import "ZoStringUtils"

local search = require("C:private_load_ZoNetServiceBrowser")

--- Creates a browser; its search starts at once.
-- @function searchForServicesOfType
-- @tparam string serviceType a DNS-SD service type, such as "_http._tcp"
-- @treturn ZoNetServiceBrowser the browser

--- A browser, made by `searchForServicesOfType`. Its fields:
-- `serviceNames`, the names of the services found, sorted for the user's
-- language; and `servicesByName`, the service objects (`ZoNetService`) by
-- name.
-- @type ZoNetServiceBrowser
local ZoNetServiceBrowser = ZoClass("ZoNetServiceBrowser", {
  __fields = { "_rawBrowser", "serviceNames", "servicesByName" },

  init = function(self, serviceType)
    self.serviceNames = {}
    self.servicesByName = {}
    self._rawBrowser = search.makeRawSearch(serviceType, self)
  end,

  --- Sorts the list of names and sends the "serviceList" notice. Every
  -- change is announced, even while the search says more are coming.
  -- @function ZoNetServiceBrowser:updateSelf
  -- @tparam boolean moreComing the search's hint that more changes follow
  updateSelf = function(self, moreComing)
    ZoStringUtils.localizedStringSort(self.serviceNames)
    ZoObservations.notifyObservers(self, "serviceList", self)
  end,

  --- Called by the search for a service found: adds it.
  -- @function ZoNetServiceBrowser:onDidFindService
  -- @param service the service object
  -- @tparam boolean moreComing more changes follow
  onDidFindService = function(self, service, moreComing)
    local name = service:name()
    self.servicesByName[name] = service
    table.insert(self.serviceNames, name)
    self:updateSelf(moreComing)
  end,

  --- Called by the search for a service gone: removes it.
  -- @function ZoNetServiceBrowser:onDidRemoveService
  -- @tparam string name the service's name
  -- @tparam boolean moreComing more changes follow
  -- The walk covers the positions the list had when it began, so of two
  -- adjacent entries of the same name only the first goes.
  onDidRemoveService = function(self, name, moreComing)
    self.servicesByName[name] = nil
    local names = self.serviceNames
    for i = 1, #names do
      if names[i] == name then
        table.remove(names, i)
        self:updateSelf(moreComing)
      end
    end
  end,

  --- Called by the search when it fails: the host's `halt` is called with
  -- "untested", then the "error" notice is sent.
  -- @function ZoNetServiceBrowser:onError
  -- @param err the search's error
  onError = function(self, err)
    halt("untested")
    ZoObservations.notifyObservers(self, "error", err)
  end,

  --- Ends the search; the lists are dropped (`serviceNames` and
  -- `servicesByName` become nil).
  -- @function ZoNetServiceBrowser:close
  close = function(self)
    self.serviceNames = nil
    self.servicesByName = nil
    self._rawBrowser:close()
  end,
})

--- A service that a search found, as `servicesByName` holds it. Avahi sees
-- a service once for each interface and protocol it is announced on; the
-- search reports it once, by name, type and domain, and its removal when
-- the last of them goes.
-- @type ZoNetService

--- The service's name, as its announcer gave it ("Office printer").
-- @function ZoNetService:name
-- @treturn string the name

--- The service's DNS-SD type.
-- @function ZoNetService:serviceType
-- @treturn string the type, such as "_http._tcp"

--- The DNS domain the service was found in.
-- @function ZoNetService:domain
-- @treturn string the domain, "local" on the local network

--- Asks the Avahi daemon for the service's host, address, port and TXT
-- records, and returns at once. The answer comes later, on the main thread,
-- as `callback(result)`, where `result` has `hostName` ("box.local"),
-- `address` (a link-local IPv6 address ends in "%" and its interface),
-- `port`, `txt` (the TXT records: key to value, or to true for a key alone),
-- `interface` (its index) and `protocol` ("IPv4" or "IPv6"); or as
-- `callback(nil, message)` when the service cannot be resolved.
-- @function ZoNetService:resolve
-- @tparam function callback called once with the answer
-- @tparam[opt] string addressFamily "IPv4" or "IPv6"; without it, whichever
-- comes first

export("ZoNetServiceBrowser", { searchForServicesOfType = ZoNetServiceBrowser })
