-- ZoNetServiceBrowser: keeps a sorted list of the network services of one
-- type that are announced on the local network, and tells observers when it
-- changes. The discovery is the host's native search object; the browser is
-- its delegate and turns its callbacks into two tables and observer notices:
-- "serviceList" (the browser) after every change, "error" (the search's
-- error) on a search error.
--
-- The module's one export, `searchForServicesOfType`, is the browser class:
-- calling it with a service type creates a browser whose search starts at once.

local ZoClass = import "ZoClass"
local ZoObservations = import "ZoObservations"
local ZoStringUtils = import "ZoStringUtils"

local search = require("C:private_load_ZoNetServiceBrowser")

local ZoNetServiceBrowser = ZoClass("ZoNetServiceBrowser", {
  __fields = { "_rawBrowser", "serviceNames", "servicesByName" },

  init = function(self, serviceType)
    self.serviceNames = {}
    self.servicesByName = {}
    self._rawBrowser = search.makeRawSearch(serviceType, self)
  end,

  -- Every change is announced, even while the search says more are coming.
  updateSelf = function(self, moreComing)
    ZoStringUtils.localizedStringSort(self.serviceNames)
    ZoObservations.notifyObservers(self, "serviceList", self)
  end,

  onDidFindService = function(self, service, moreComing)
    local name = service:name()
    self.servicesByName[name] = service
    table.insert(self.serviceNames, name)
    self:updateSelf(moreComing)
  end,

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

  onError = function(self, err)
    halt("untested")
    ZoObservations.notifyObservers(self, "error", err)
  end,

  close = function(self)
    self.serviceNames = nil
    self.servicesByName = nil
    self._rawBrowser:close()
  end,
})

export("ZoNetServiceBrowser", { searchForServicesOfType = ZoNetServiceBrowser })
