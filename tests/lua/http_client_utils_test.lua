-- ZoHttpClient's text helpers: URL validation, cookies, HTTP dates, raw
-- response heads and combined Set-Cookie values.

local ZoHttpClient = import "ZoHttpClient"
local ZoDate = import "ZoDate"

local function entries(list)
  local parts = {}
  for _, entry in ipairs(list) do
    table.insert(parts, entry.field .. "=" .. entry.value)
  end
  return table.concat(parts, "|")
end

case("isValidUrl splits http and https URLs and refuses the rest", function()
  local cases = {
    { "http://example.com", { true, "http", "example.com", nil, "/" } },
    { "https://h.example:8443/a/b?x=1&y=2", { true, "https", "h.example", 8443, "/a/b?x=1&y=2" } },
    { "http://127.0.0.1/a%20b", { true, "http", "127.0.0.1", nil, "/a%20b" } },
    { "ftp://example.com/file", { false } },
    { "http://example.com:port/", { false } },
    { "http://[::1]:8080/", { true, "http", "::1", 8080, "/" } },
    { "https://[fe80::1]/a?b", { true, "https", "fe80::1", nil, "/a?b" } },
    { "http://[::1:8080/", { false } },
    { "mailto:joe@example.com", { false } },
    { "just text", { false } },
  }
  for _, c in ipairs(cases) do
    local got = { ZoHttpClient.isValidUrl(c[1]) }
    for i = 1, 5 do
      checkeq(got[i], c[2][i], c[1] .. " result " .. i)
    end
  end
end)

case("parseCookie maps names to values and bare attributes to true", function()
  local cases = {
    { "a=1; b=hello%20world+x; HttpOnly", nil, { a = "1", b = "hello world x", HttpOnly = true } },
    { "b=hello%20world+x;path=/", false, { b = "hello%20world+x", path = "/" } },
    { "k=v=w", nil, { k = "v=w" } },
    { "empty=; Secure", nil, { ["empty="] = true, Secure = true } },
    { "%41name=%7e", true, { Aname = "~" } },
  }
  for _, c in ipairs(cases) do
    local got = ZoHttpClient.parseCookie(c[1], c[2])
    for k, v in pairs(c[3]) do
      checkeq(got[k], v, c[1] .. " [" .. k .. "]")
    end
    for k in pairs(got) do
      check(c[3][k] ~= nil, c[1] .. " has no extra key " .. k)
    end
  end
end)

case("httpDateToSeconds reads GMT and offset dates, nil for anything else", function()
  local expected = ZoDate.timeFromComponents(1994, 11, 6, 8, 49, 37, 0, true)
  local cases = {
    { "Sun, 06 Nov 1994 08:49:37 GMT", expected },
    { "Sun, 06 Nov 1994 08:49:37 +0000", expected },
    { "06 NOV 1994 10:49:37 +0200", expected },
    { "6 Nov 1994 09:19:37 +0030", expected },
    { "Sun, 06 Foo 1994 08:49:37 GMT", nil },
    { "Sun, 31 Feb 1994 08:49:37 GMT", nil },
    { "yesterday", nil },
    { nil, nil },
  }
  for _, c in ipairs(cases) do
    checkeq(ZoHttpClient.httpDateToSeconds(c[1]), c[2], tostring(c[1]))
  end
end)

case("parseRawHeaders keeps header lines, joins folds, and keeps the status", function()
  local cases = {
    { "the status line, an empty value and the text after the head are left out",
      "HTTP/1.1 200 OK\r\nA: 1\r\nEmpty:\r\nSet-Cookie: x=1; Path=/\r\nD: two: words\r\n\r\nTail: no line end",
      "A=1|Set-Cookie=x=1; Path=/|D=two: words" },
    { "no blank after the colon, blanks around the value", "NoSpace:2\r\nPadded: \t 3 \t\r\n",
      "NoSpace=2|Padded=3" },
    { "a folded value joins with one blank", "X-F: first\r\n   second \r\n\tthird\r\nX-G: g\r\n",
      "X-F=first second third|X-G=g" },
    { "a fold gives an empty value its text", "X-E:\r\n late\r\n", "X-E=late" },
    { "a fold before any header, a name with a blank, no name", " lone\r\nA B: c\r\n: x\r\n", "" },
    -- A line is what follows its last CR or LF before the CR LF.
    { "a bare CR inside a line", "X-A: 1\rX-B: 2\r\n", "X-B=2" },
  }
  for _, c in ipairs(cases) do
    checkeq(entries(ZoHttpClient.parseRawHeaders(c[2], 200)), c[3], c[1])
  end
  checkeq(ZoHttpClient.parseRawHeaders(cases[1][2], 200).status, 200, "status")
  checkeq(#ZoHttpClient.parseRawHeaders("", 0), 0, "no head")
end)

-- A server's text costs time in proportion to its length: a 200 KiB header
-- line, a cookie item or a run of digits is read at once, not in the square
-- of its length (which held the main thread for minutes).
case("long lines, cookie items and digit runs are read in linear time", function()
  local long = string.rep("a", 200000)
  checkeq(#ZoHttpClient.parseRawHeaders(long .. "\rX: b\r\n" .. long .. ": \r\n", 200), 1, "header lines")
  checkeq(#ZoHttpClient.parseRawHeaders("X: a\r\n" .. string.rep(" b\r\n", 50000), 200)[1].value, 2 * 50000 + 1,
    "folds")
  checkeq(ZoHttpClient.parseCookie(long .. "; a=b").a, "b", "cookie")
  checkeq(ZoHttpClient.httpDateToSeconds(string.rep("1", 200000) .. " Nov 1994 08:49:37 GMT"), nil, "date")
end)

case("splitSetCookieHeaders splits at commas outside expiry dates", function()
  local cases = {
    { "a date's comma does not split",
      "a=1; expires=Wed, 21 Oct 2015 07:28:00 GMT, b=2",
      "Set-Cookie=a=1; expires=Wed, 21 Oct 2015 07:28:00 GMT|Set-Cookie=b=2" },
    { "blanks after a comma are dropped", "x=1,y=2 ,\t z=3", "Set-Cookie=x=1|Set-Cookie=y=2 |Set-Cookie=z=3" },
    { "one cookie", "only=1", "Set-Cookie=only=1" },
  }
  for _, c in ipairs(cases) do
    local headers = { { field = "Set-Cookie", value = c[2] }, status = 200 }
    ZoHttpClient.splitSetCookieHeaders(headers)
    checkeq(entries(headers), c[3], c[1])
    checkeq(headers.status, 200, c[1] .. ": status kept")
  end
  local mixed = {
    { field = "Set-Cookie", value = "s1=1, s2=2" },
    { field = "X-A", value = "a" },
    { field = "set-cookie", value = "kept=as, written" },
    { field = "Set-Cookie", value = "s3=3" },
  }
  ZoHttpClient.splitSetCookieHeaders(mixed)
  checkeq(entries(mixed), "X-A=a|set-cookie=kept=as, written|Set-Cookie=s1=1|Set-Cookie=s2=2|Set-Cookie=s3=3",
    "other entries keep their order, the cookies follow")
end)
