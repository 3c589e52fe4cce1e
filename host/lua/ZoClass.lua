--[[ ZoClass: the host's classes.

  local HttpResponse = ZoClass("HttpResponse", {
    __fields = { "protocol", "version", "status", "headers", "data", "_longPull" },
    init = function(self, listener, message) self.headers = {} ... end,
  })
  function HttpResponse:addHeader(name, value) ... end
  local response = HttpResponse(listener, message)   -- calls init

ZoClass(name, base, definition) makes a class; each argument is optional and
they are told apart by type (a string, a class, a plain table). The
definition's entries are copied into the class: methods, `init`, `__fields`
and metamethods such as `__tostring` or `__eq` (which instances use).
`__index` and `__newindex` are the class system's own.

Calling the class makes an instance: a plain table whose metatable is the
class. The declared fields are set to their defaults, then `init` (the
class's own or the nearest base's) is called with the instance and the
arguments. A subclass's init calls its base's explicitly when it wants it:
`Base.init(self, ...)`; the base is also `Class.__base`.

`__fields` lists the names of the instance fields: a list of names (their
default is nil) and/or name = default pairs (a table default is copied for
each instance). A class's fields are its own plus its bases'. Once a class
or one of its bases declares fields, writing any other field on an instance
raises an error naming the class and the field; reading an unset field just
gives nil. A class without any declared fields takes any field. The field
list is read when the first instance of a class is made, so it may also be
assigned after ZoClass returns.

Methods are looked up in the class and then in its bases; metamethods are
taken from the base when the subclass is made.

ZoClass.isInstanceOf(value, class) tells whether value is an instance of
class or of a subclass of it.
]]

local ZoClass = {}

-- class -> true, for telling a base class from a definition table.
local classes = setmetatable({}, { __mode = "k" })
-- class -> { declared = set or false, defaults = list of {name, value} }
local layouts = setmetatable({}, { __mode = "k" })

local METAMETHODS = {
  "__tostring", "__eq", "__lt", "__le", "__concat", "__len", "__unm",
  "__add", "__sub", "__mul", "__div", "__mod", "__pow", "__call",
}

local function deepCopy(value)
  if type(value) ~= "table" then
    return value
  end
  local copy = {}
  for k, v in pairs(value) do
    copy[k] = deepCopy(v)
  end
  return copy
end

-- The declared-field set and the defaults of a class, made once.
local function layoutOf(cls)
  local layout = layouts[cls]
  if layout then
    return layout
  end
  local base = rawget(cls, "__base")
  local baseLayout = base and layoutOf(base)
  local declared = baseLayout and baseLayout.declared and deepCopy(baseLayout.declared) or false
  local defaults = {}
  if baseLayout then
    for _, entry in ipairs(baseLayout.defaults) do
      defaults[#defaults + 1] = entry
    end
  end
  local fields = rawget(cls, "__fields")
  if fields ~= nil then
    if type(fields) ~= "table" then
      error(string.format("class %s: __fields must be a table", cls.__name), 0)
    end
    declared = declared or {}
    for k, v in pairs(fields) do
      if type(k) == "number" then
        if type(v) ~= "string" then
          error(string.format("class %s: field names must be strings", cls.__name), 0)
        end
        declared[v] = true
      elseif type(k) == "string" then
        declared[k] = true
        defaults[#defaults + 1] = { k, v }
      else
        error(string.format("class %s: field names must be strings", cls.__name), 0)
      end
    end
  end
  layout = { declared = declared, defaults = defaults }
  layouts[cls] = layout
  return layout
end

local function newInstance(cls, ...)
  local layout = layouts[cls] or layoutOf(cls)
  local obj = {}
  for _, entry in ipairs(layout.defaults) do
    obj[entry[1]] = deepCopy(entry[2])
  end
  setmetatable(obj, cls)
  local init = cls.init
  if init ~= nil then
    init(obj, ...)
  end
  return obj
end

-- The __newindex of a class: every first write of a field of an instance
-- passes here, so it is made for its class rather than look the class up.
local function fieldSetter(cls)
  return function(obj, key, value)
    local declared = (layouts[cls] or layoutOf(cls)).declared
    if declared and not declared[key] then
      error(string.format("%s has no field '%s'", cls.__name, tostring(key)), 2)
    end
    rawset(obj, key, value)
  end
end

local function classToString(cls)
  return "class " .. cls.__name
end

local function makeClass(...)
  local name, base, definition
  for i = 1, select("#", ...) do
    local arg = select(i, ...)
    if type(arg) == "string" and not name then
      name = arg
    elseif classes[arg] and not base then
      base = arg
    elseif type(arg) == "table" and not classes[arg] and not definition then
      definition = arg
    elseif arg ~= nil then
      error("ZoClass: expected a name, a base class and a definition table, got " .. tostring(arg), 3)
    end
  end

  local cls = { __name = name or "anonymous class", __base = base }
  if base then
    for _, key in ipairs(METAMETHODS) do
      cls[key] = rawget(base, key)
    end
  end
  for k, v in pairs(definition or {}) do
    if k == "__index" or k == "__newindex" or k == "__base" then
      error("ZoClass: " .. k .. " is reserved", 3)
    end
    cls[k] = v
  end
  cls.__index = cls
  cls.__newindex = fieldSetter(cls)
  classes[cls] = true
  return setmetatable(cls, {
    __index = base,
    __call = newInstance,
    __tostring = classToString,
  })
end

function ZoClass.isInstanceOf(value, cls)
  if type(value) ~= "table" then
    return false
  end
  local c = getmetatable(value)
  while c ~= nil and classes[c] do
    if c == cls then
      return true
    end
    c = rawget(c, "__base")
  end
  return false
end

setmetatable(ZoClass, {
  __call = function(_, ...)
    return makeClass(...)
  end,
})

return ZoClass
