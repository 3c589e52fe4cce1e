--[[ ZoTableUtils: table helpers.

  packSparseArray(...)       { n = count, ... }: every value keeps its
                             position, nils and trailing nils included
  unpackSparseArray(t)       the values 1 .. t.n (1 .. #t without n), nils
                             in place: the inverse of packSparseArray
  makeWeak(mode)             a new table with weak keys ("k"), weak values
                             ("v") or both ("kv", the default)
  makeWeak(t, mode)          makes the table t weak in that way and returns it
]]

local ZoTableUtils = {}

local MODES = { k = true, v = true, kv = true, vk = true }

function ZoTableUtils.packSparseArray(...)
  return { n = select("#", ...), ... }
end

function ZoTableUtils.unpackSparseArray(t)
  if type(t) ~= "table" then
    error("unpackSparseArray: expected a table, got " .. type(t), 2)
  end
  local n = t.n
  if n == nil then
    n = #t
  elseif type(n) ~= "number" or n < 0 or n % 1 ~= 0 then
    error("unpackSparseArray: field n must be a count, got " .. tostring(n), 2)
  end
  return unpack(t, 1, n)
end

function ZoTableUtils.makeWeak(t, mode)
  if type(t) ~= "table" then
    t, mode = {}, t
  end
  mode = mode or "kv"
  if not MODES[mode] then
    error("makeWeak: mode must be \"k\", \"v\" or \"kv\", got " .. tostring(mode), 2)
  end
  local mt = getmetatable(t)
  if mt == nil then
    setmetatable(t, { __mode = mode })
  elseif type(mt) == "table" then
    mt.__mode = mode
  else
    error("makeWeak: the table's metatable is protected", 2)
  end
  return t
end

return ZoTableUtils
