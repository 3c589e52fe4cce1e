--[[ ZoTableArchiving: tables written as Lua source.

archiveNameAndTableToString(name, t) returns Lua source that assigns a copy
of t to the global `name` when it is run:

  s = {
  	"first",
  	2,
  	flag = true,
  	nested = {
  		x = 1.5,
  	},
  	["two words"] = "a\000b",
  }

The text is the same for equal tables: the array part 1..n comes first in
order, then the other keys sorted: numbers ascending, then strings in byte
order, then false before true. Strings are quoted binary-safe: backslash,
double quote, CR, LF and tab by their escapes, other control bytes and DEL
as three-digit decimal escapes; bytes of 128 and above stay as they are, so
UTF-8 text stays readable. Numbers are written exactly, in the shortest of
15 to 17 significant digits that reads back as the same number; infinities
and NaN as 1/0, -1/0, 0/0.
Metatables are not archived, and a table met twice (not in a cycle) is
written twice, so the copy does not share it.

Errors, each naming the place of the value (s.nested[3]): a value or key
that is a function, userdata or thread; a table key; a table that contains
itself (a cycle); nesting deeper than 100 tables (which the Lua parser could
not read back); a name that is not a Lua identifier.
]]

local ZoTableArchiving = {}

local MAX_DEPTH = 100

local RESERVED = {}
for word in string.gmatch([[and break do else elseif end false for function if
  in local nil not or repeat return then true until while]], "%a+") do
  RESERVED[word] = true
end

local ESCAPES = { ["\\"] = "\\\\", ['"'] = '\\"', ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local SPECIAL = '[%c\\"\127]'

local function quote(s)
  if not string.find(s, SPECIAL) then
    return '"' .. s .. '"'
  end
  return '"' .. string.gsub(s, SPECIAL, function(c)
    return ESCAPES[c] or string.format("\\%03d", string.byte(c))
  end) .. '"'
end

local function isIdentifier(s)
  return type(s) == "string" and string.find(s, "^[%a_][%w_]*$") ~= nil and not RESERVED[s]
end

local function numberText(n)
  if n ~= n then
    return "0/0"
  elseif n == math.huge then
    return "1/0"
  elseif n == -math.huge then
    return "-1/0"
  elseif n % 1 == 0 and math.abs(n) < 2 ^ 53 then
    return string.format("%d", n)
  end
  for digits = 15, 16 do
    local text = string.format("%." .. digits .. "g", n)
    if tonumber(text) == n then
      return text
    end
  end
  return string.format("%.17g", n)
end

-- The place of the value at `depth` on the current path (path[0] is the
-- name, path[d] the key at depth d), as errors name it: s.nested[3]. Made
-- only for an error, not for every value written.
local function placeText(path, depth)
  local place = path[0]
  for d = 1, depth do
    local key = path[d]
    if isIdentifier(key) then
      place = place .. "." .. key
    elseif type(key) == "string" then
      place = place .. "[" .. quote(key) .. "]"
    else
      place = place .. "[" .. tostring(key) .. "]"
    end
  end
  return place
end

-- INDENTS[d] is d tabs.
local INDENTS = setmetatable({}, { __index = function(indents, depth)
  local text = string.rep("\t", depth)
  indents[depth] = text
  return text
end })

local KEY_TYPE_ORDER = { number = 1, string = 2, boolean = 3 }

-- Byte order, whatever the locale (Lua's own < on strings uses strcoll).
local function bytesBefore(a, b)
  for i = 1, math.min(#a, #b) do
    local x, y = string.byte(a, i), string.byte(b, i)
    if x ~= y then
      return x < y
    end
  end
  return #a < #b
end

local function keyBefore(a, b)
  local ta, tb = type(a), type(b)
  if ta ~= tb then
    return KEY_TYPE_ORDER[ta] < KEY_TYPE_ORDER[tb]
  elseif ta == "boolean" then
    return not a and b
  elseif ta == "string" then
    return bytesBefore(a, b)
  end
  return a < b
end

local writeValue

-- `open` maps each table on the current path to its depth there.
local function writeTable(out, t, path, depth, open)
  if open[t] then
    error("archiveNameAndTableToString: " .. placeText(path, depth) .. " is a cycle back to "
      .. placeText(path, open[t]), 0)
  end
  if depth > MAX_DEPTH then
    local place = placeText(path, depth)
    local shown = #place > 60 and string.sub(place, 1, 60) .. "..." or place
    error("archiveNameAndTableToString: " .. shown .. " is nested deeper than " .. MAX_DEPTH .. " tables", 0)
  end
  open[t] = depth

  local count = 0
  while rawget(t, count + 1) ~= nil do
    count = count + 1
  end
  local others = {}
  for k in pairs(t) do
    local kind = type(k)
    if not KEY_TYPE_ORDER[kind] then
      error("archiveNameAndTableToString: " .. placeText(path, depth) .. " has a key of type " .. kind, 0)
    end
    if not (kind == "number" and k >= 1 and k <= count and k % 1 == 0) then
      others[#others + 1] = k
    end
  end
  table.sort(others, keyBefore)

  if count == 0 and #others == 0 then
    out[#out + 1] = "{}"
    open[t] = nil
    return
  end
  local inner = INDENTS[depth + 1]
  out[#out + 1] = "{\n"
  for i = 1, count do
    out[#out + 1] = inner
    path[depth + 1] = i
    writeValue(out, rawget(t, i), path, depth + 1, open)
    out[#out + 1] = ",\n"
  end
  for _, k in ipairs(others) do
    local keyText
    if isIdentifier(k) then
      keyText = k
    elseif type(k) == "string" then
      keyText = "[" .. quote(k) .. "]"
    elseif type(k) == "number" then
      keyText = "[" .. numberText(k) .. "]"
    else
      keyText = "[" .. tostring(k) .. "]"
    end
    out[#out + 1] = inner .. keyText .. " = "
    path[depth + 1] = k
    writeValue(out, rawget(t, k), path, depth + 1, open)
    out[#out + 1] = ",\n"
  end
  out[#out + 1] = INDENTS[depth] .. "}"
  open[t] = nil
end

function writeValue(out, value, path, depth, open)
  local kind = type(value)
  if kind == "string" then
    out[#out + 1] = quote(value)
  elseif kind == "number" then
    out[#out + 1] = numberText(value)
  elseif kind == "boolean" then
    out[#out + 1] = tostring(value)
  elseif kind == "table" then
    writeTable(out, value, path, depth, open)
  else
    error("archiveNameAndTableToString: " .. placeText(path, depth) .. " is a " .. kind
      .. ", which cannot be archived", 0)
  end
end

function ZoTableArchiving.archiveNameAndTableToString(name, t)
  if not isIdentifier(name) then
    error("archiveNameAndTableToString: name must be a Lua identifier, got " .. tostring(name), 2)
  end
  if type(t) ~= "table" then
    error("archiveNameAndTableToString: expected a table, got " .. type(t), 2)
  end
  local out = { name, " = " }
  writeTable(out, t, { [0] = name }, 0, {})
  out[#out + 1] = "\n"
  return table.concat(out)
end

return ZoTableArchiving
