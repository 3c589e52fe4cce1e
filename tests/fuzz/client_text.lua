--[[ client_text.lua: the driver of the client text fuzz target.

Loads ZoHttpClient and ZoDate from their source files (the chunk's two
arguments) with imports that do nothing, and returns the check for one
input: the raw header, cookie and date readers give what the plain
patterns they stand for give (those cost the square of a long line, so
they are the reference only here, on short inputs), the Set-Cookie split
never raises, and a date written by ZoDate reads back. ]]

local clientSource, dateSource = ...

local function noop() end
local logger = setmetatable({}, { __index = function() return noop end })
local exported = {}
local function load(source, imports)
  local env = setmetatable({
    import = function(name) return imports[name] or {} end,
    export = function(name, value) exported[name] = value end,
  }, { __index = _G })
  local chunk = assert(loadfile(source))
  setfenv(chunk, env)
  return chunk()
end

local ZoDate = load(dateSource, {})
load(clientSource, { ZoDate = ZoDate, XeLogger = function() return logger end })
local ZoHttpClient = assert(exported.ZoHttpClient)

-- Header lines "name:value" (blanks around the value dropped), a folded
-- line joined to the value before it with one blank, empty values left out.
local function rawHeadersByPatterns(rawHeaders)
  local result, current = {}, nil
  local function flush()
    if current and current.value ~= "" then
      table.insert(result, current)
    end
    current = nil
  end
  for line in string.gfind(rawHeaders, "([^\r\n]*)\r\n") do
    local fold = string.match(line, "^[ \t]+(.-)[ \t]*$")
    if fold and current then
      if fold ~= "" then
        current.value = current.value == "" and fold or current.value .. " " .. fold
      end
    else
      flush()
      local field, value = string.match(line, "^([^: \t]+):[ \t]*(.-)[ \t]*$")
      current = field and { field = field, value = value } or nil
    end
  end
  flush()
  return result
end

local function cookieByPatterns(cookie)
  local result = {}
  for item in string.gfind(cookie, "([^;]+);?[ ]*") do
    local name, value = string.match(item, "(.-)=(.+)")
    if name then
      result[name] = value
    else
      result[item] = true
    end
  end
  return result
end

local DATE_PATTERNS = {
  "(%d+) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) GMT",
  "(%d+) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) %+(%d%d)(%d%d)",
}

local MONTHS = { jan = 1, feb = 2, mar = 3, apr = 4, may = 5, jun = 6,
                 jul = 7, aug = 8, sep = 9, oct = 10, nov = 11, dec = 12 }

local function dateByPatterns(text)
  local ok, seconds = pcall(function()
    for _, pattern in ipairs(DATE_PATTERNS) do
      local day, month, year, hours, minutes, secs, offsetHours, offsetMinutes = string.match(text, pattern)
      month = day and MONTHS[string.lower(month)]
      if month then
        local offset = 0
        offsetHours, offsetMinutes = tonumber(offsetHours) or 0, tonumber(offsetMinutes) or 0
        if offsetHours > 0 or offsetMinutes > 0 then
          offset = (offsetHours * 60 + offsetMinutes) * 60
        end
        local value = ZoDate.timeFromComponents(tonumber(year), month, tonumber(day), tonumber(hours),
          tonumber(minutes), tonumber(secs), offset, true)
        if value then return value end
      end
    end
    return nil
  end)
  if ok then return seconds end
  return nil
end

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  for k, v in pairs(a) do
    if not same(v, b[k]) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

return function(text, seconds, compare)
  local headers = ZoHttpClient.parseRawHeaders(text, 200)
  assert(headers.status == 200)
  headers.status = nil
  if compare and not same(headers, rawHeadersByPatterns(text)) then error("raw headers read differently", 0) end

  local cookie = ZoHttpClient.parseCookie(text, false)
  if compare and not same(cookie, cookieByPatterns(text)) then error("cookie read differently", 0) end
  ZoHttpClient.parseCookie(text)

  ZoHttpClient.splitSetCookieHeaders({ { field = "Set-Cookie", value = text }, { field = "X", value = text } })

  local date = ZoHttpClient.httpDateToSeconds(text)
  if compare and date ~= dateByPatterns(text) then error("date read differently", 0) end

  local written = ZoDate.dateSecondsToRFC822Date(seconds)
  local back = ZoHttpClient.httpDateToSeconds(written)
  if back ~= math.floor(seconds) then
    error(string.format("%s reads back as %s, not %s", written, tostring(back), math.floor(seconds)), 0)
  end
end
