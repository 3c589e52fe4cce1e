--[[ ZoObservations: observers of keys of objects.

  addObserver(object, key, fn)     fn(object, key, value) is called for each
                                   notice about key of object; a nil key
                                   observes every key of the object
  removeObserver(object, key, fn)  stops that observation
  notifyObservers(object, key, value)
                                   calls the observers of that key, then
                                   those of every key, each in the order in
                                   which it was added

An observer added or removed during a notice takes effect from the next
notice. An observer that raises an error is logged (logger
"ZoObservations") and the others are still called; an observer may wait
where the notifier could. Objects are held
weakly: observing an object does not keep it alive, as long as the
observer functions do not refer to it themselves.
]]

local XeLogger = import "XeLogger"
local ZoFunctionContext = import "ZoFunctionContext"

local log = XeLogger("ZoObservations")

local ZoObservations = {}

local ANY_KEY = {}
-- object -> key (or ANY_KEY) -> list of observer functions
local observersOf = setmetatable({}, { __mode = "k" })

local function checkObject(object, what)
  local kind = type(object)
  if kind ~= "table" and kind ~= "userdata" then
    error(what .. ": the observed object must be a table or userdata, got " .. kind, 3)
  end
end

function ZoObservations.addObserver(object, key, fn)
  checkObject(object, "addObserver")
  if type(fn) ~= "function" then
    error("addObserver: the observer must be a function, got " .. type(fn), 2)
  end
  local byKey = observersOf[object]
  if not byKey then
    byKey = {}
    observersOf[object] = byKey
  end
  local slot = key == nil and ANY_KEY or key
  local list = byKey[slot] or {}
  local copy = { unpack(list) }
  copy[#copy + 1] = fn
  byKey[slot] = copy
end

function ZoObservations.removeObserver(object, key, fn)
  checkObject(object, "removeObserver")
  local byKey = observersOf[object]
  local slot = key == nil and ANY_KEY or key
  local list = byKey and byKey[slot]
  if not list then
    return
  end
  local kept = {}
  for _, observer in ipairs(list) do
    if observer ~= fn then
      kept[#kept + 1] = observer
    end
  end
  byKey[slot] = #kept > 0 and kept or nil
end

local function callAll(list, object, key, value)
  for _, observer in ipairs(list or {}) do
    local ok, err = ZoFunctionContext.protectedCall(observer, object, key, value)
    if not ok then
      log:errorf("Observer of %s failed: %s", key, err)
    end
  end
end

function ZoObservations.notifyObservers(object, key, value)
  checkObject(object, "notifyObservers")
  local byKey = observersOf[object]
  if not byKey then
    return
  end
  -- The lists are replaced, never changed, so these stay as they are now.
  local forKey, forAny = key ~= nil and byKey[key] or nil, byKey[ANY_KEY]
  callAll(forKey, object, key, value)
  callAll(forAny, object, key, value)
end

return ZoObservations
