--[[ ZoStringUtils: text helpers.

localizedStringSort(list) sorts a list of strings in place in the user's
collation order (LC_ALL, LC_COLLATE or LANG, as strcoll sees them) and
returns it. Strings that collate equal are ordered by their bytes, so the
result does not depend on the input order. A value that is not a string
raises an error naming its position.
]]

local ZoStringUtils = {}

local strcoll = _ZoSys.strcoll

local function before(a, b)
  return strcoll(a, b) < 0
end

function ZoStringUtils.localizedStringSort(list)
  if type(list) ~= "table" then
    error("localizedStringSort: expected a list of strings, got " .. type(list), 2)
  end
  for i = 1, #list do
    if type(list[i]) ~= "string" then
      error(string.format("localizedStringSort: entry %d is a %s, not a string", i, type(list[i])), 2)
    end
  end
  table.sort(list, before)
  return list
end

return ZoStringUtils
