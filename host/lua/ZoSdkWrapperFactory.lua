--[[ ZoSdkWrapperFactory: public wrappers around private state objects.

An SDK module hands plug-ins a wrapper and keeps its own state object out
of their reach; the factory pairs the two.

  local factory
  local Connection = ZoClass("XeSocketConnection", {
    init = function(self, state) factory:addWrapper(state, self) end,
    send = function(self, data) return factory:unwrap(self):send(data) end,
  })
  factory = ZoSdkWrapperFactory(Connection)
  local wrapper = factory:wrap(state)

ZoSdkWrapperFactory(wrapperClass) makes a factory for a wrapper class (any
callable that makes an object).
  wrap(state)                the wrapper of state: the one made before, or a
                             new wrapperClass(state, factory); the pair is
                             registered even if the class's init does not
                             call addWrapper
  addWrapper(state, wrapper) registers the pair
  unwrap(wrapper)            the state object of a wrapper; anything that is
                             not a wrapper of this factory raises an error
The wrapper keeps its state object alive; the state object does not keep
its wrapper alive.
]]

local ZoClass = import "ZoClass"

local ZoSdkWrapperFactory = ZoClass("ZoSdkWrapperFactory", {
  __fields = { "_wrapperClass", "_stateOf", "_wrapperOf" },

  init = function(self, wrapperClass)
    local callable = type(wrapperClass) == "function"
      or (type(wrapperClass) == "table" and getmetatable(wrapperClass) and getmetatable(wrapperClass).__call)
    if not callable then
      error("ZoSdkWrapperFactory: expected a wrapper class, got " .. tostring(wrapperClass), 3)
    end
    self._wrapperClass = wrapperClass
    self._stateOf = setmetatable({}, { __mode = "k" })
    self._wrapperOf = setmetatable({}, { __mode = "kv" })
  end,

  addWrapper = function(self, state, wrapper)
    if state == nil or wrapper == nil then
      error("addWrapper: expected a state object and its wrapper", 2)
    end
    self._stateOf[wrapper] = state
    self._wrapperOf[state] = wrapper
  end,

  wrap = function(self, state)
    if state == nil then
      error("wrap: expected a state object", 2)
    end
    local wrapper = self._wrapperOf[state]
    if wrapper == nil then
      wrapper = self._wrapperClass(state, self)
      if wrapper == nil then
        error("wrap: the wrapper class made no object", 2)
      end
      self:addWrapper(state, wrapper)
    end
    return wrapper
  end,

  unwrap = function(self, wrapper)
    local state = wrapper ~= nil and self._stateOf[wrapper] or nil
    if state == nil then
      error("unwrap: " .. tostring(wrapper) .. " is not a wrapper made by this factory", 2)
    end
    return state
  end,
})

return ZoSdkWrapperFactory
