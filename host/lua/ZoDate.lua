--[[ ZoDate: dates and times.

The time base is seconds since the reference date 2001-01-01 00:00:00 UTC
(a number that may have a fraction; earlier dates are negative).

  timeIntervalSinceReferenceDate()   now, in that base
  timeFromComponents(year, month, day, hour, minute, second, timeZone, isUTC)
      the time of a calendar date and wall-clock time. The date and time
      components are numbers or decimal texts; hour, minute and second default to 0;
      second may have a fraction. They are read as
        - the wall clock of a zone timeZone seconds ahead of UTC, when
          timeZone is a number (+01:00 is 3600);
        - UTC, when timeZone is true, or isUTC is true (timeZone nil);
        - the user's local time zone otherwise (daylight saving as it was
          on that date).
      Components out of range (month 13, 30 February, hour 24, minute 60,
      second 61, a zone beyond a day) or not numbers raise an error.
  dateSecondsToRFC822Date(time)
      the RFC 822 date (in its RFC 1123 form, four-digit year) in GMT, as
      HTTP uses it: "Sun, 06 Nov 1994 08:49:37 GMT"; fractions of a second
      are dropped. Day and month names are English whatever the locale.
  timeFromPosixTime(seconds), timeToPosixTime(time)
      conversion from and to seconds since 1970-01-01 00:00 UTC.
]]

local ZoDate = {}

-- 2001-01-01 00:00:00 UTC in seconds since 1970-01-01 00:00:00 UTC.
local REFERENCE_POSIX = 978307200
local DAY = 86400

local DAY_NAMES = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" }
local MONTH_NAMES = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" }

local floor = math.floor

-- Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
local function daysFromCivil(y, m, d)
  if m <= 2 then
    y = y - 1
  end
  local era = floor(y / 400)
  local yoe = y - era * 400
  local mp = m > 2 and m - 3 or m + 9
  local doy = floor((153 * mp + 2) / 5) + d - 1
  local doe = yoe * 365 + floor(yoe / 4) - floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

-- Year, month and day of a count of days since 1970-01-01.
local function civilFromDays(z)
  z = z + 719468
  local era = floor(z / 146097)
  local doe = z - era * 146097
  local yoe = floor((doe - floor(doe / 1460) + floor(doe / 36524) - floor(doe / 146096)) / 365)
  local doy = doe - (365 * yoe + floor(yoe / 4) - floor(yoe / 100))
  local mp = floor((5 * doy + 2) / 153)
  local d = doy - floor((153 * mp + 2) / 5) + 1
  local m = mp < 10 and mp + 3 or mp - 9
  local y = yoe + era * 400
  if m <= 2 then
    y = y + 1
  end
  return y, m, d
end

local function isLeapYear(y)
  return (y % 4 == 0 and y % 100 ~= 0) or y % 400 == 0
end

local function daysInMonth(y, m)
  if m == 2 then
    return isLeapYear(y) and 29 or 28
  end
  return (m == 4 or m == 6 or m == 9 or m == 11) and 30 or 31
end

-- A component as a number: numbers and decimal texts (as pattern captures
-- give them) are taken.
local function component(value, what, low, high, whole)
  local n = tonumber(value)
  if n == nil or (whole and n % 1 ~= 0) or not (n >= low and n <= high) then
    error(string.format("timeFromComponents: %s must be %s from %d to %d, got %s",
      what, whole and "an integer" or "a number", low, high, tostring(value)), 3)
  end
  return n
end

function ZoDate.timeFromPosixTime(seconds)
  return seconds - REFERENCE_POSIX
end

function ZoDate.timeToPosixTime(time)
  return time + REFERENCE_POSIX
end

function ZoDate.timeIntervalSinceReferenceDate()
  return _ZoSys.time() - REFERENCE_POSIX
end

function ZoDate.timeFromComponents(year, month, day, hour, minute, second, timeZone, isUTC)
  year = component(year, "year", -1000000, 1000000, true)
  month = component(month, "month", 1, 12, true)
  day = component(day, "day", 1, daysInMonth(year, month), true)
  hour = component(hour or 0, "hour", 0, 23, true)
  minute = component(minute or 0, "minute", 0, 59, true)
  second = component(second or 0, "second", 0, 60.999999, false)
  local offset
  if type(timeZone) == "number" then
    offset = component(timeZone, "timeZone", -86400, 86400, false)
  elseif timeZone ~= nil and type(timeZone) ~= "boolean" then
    error("timeFromComponents: timeZone must be an offset in seconds, true (UTC) or nil, got "
      .. tostring(timeZone), 2)
  elseif timeZone == true or isUTC then
    offset = 0
  end
  if offset then
    local posix = daysFromCivil(year, month, day) * DAY + hour * 3600 + minute * 60 + second - offset
    return posix - REFERENCE_POSIX
  end

  local whole = floor(second)
  local posix = os.time({ year = year, month = month, day = day, hour = hour, min = minute, sec = whole })
  if not posix then
    error("timeFromComponents: the date cannot be represented in local time", 2)
  end
  return posix + (second - whole) - REFERENCE_POSIX
end

function ZoDate.dateSecondsToRFC822Date(time)
  if type(time) ~= "number" or time ~= time or time == math.huge or time == -math.huge then
    error("dateSecondsToRFC822Date: expected a time number, got " .. tostring(time), 2)
  end
  local posix = floor(time) + REFERENCE_POSIX
  local days = floor(posix / DAY)
  local secs = posix - days * DAY
  local y, m, d = civilFromDays(days)
  return string.format("%s, %02d %s %04d %02d:%02d:%02d GMT",
    DAY_NAMES[(days + 4) % 7 + 1], d, MONTH_NAMES[m], y,
    floor(secs / 3600), floor(secs % 3600 / 60), secs % 60)
end

return ZoDate
