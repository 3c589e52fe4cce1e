-- The HTTP client against a server nobody here wrote: Debian's httpbin on
-- gunicorn, over IPv4 and IPv6. Multipart forms through redirects, a data
-- getter's upload redirected, Cookie entries and bracketed hosts, as
-- httpbin reads them.

local ZoHttpClient = import "ZoHttpClient"
local support = dofile("fixtures/http_support.lua")

local port, port6 = support.startHttpbin()
local dir = support.tempDir()

local function url(path)
  return string.format("http://127.0.0.1:%d%s", port, path)
end

local function has(text, piece)
  return string.find(text or "", piece, 1, true) ~= nil
end

local FILE_TEXT = "file text\r\nwith two lines"

case("a multipart form through 303, 307 and 308 reaches httpbin as curl -L -F sends it", function()
  local path = dir .. "/form.txt"
  support.writeFile(path, FILE_TEXT)
  local content = { { name = "a", value = "1" }, { name = "f", fileName = "form.txt", filePath = path } }
  local cases = {
    { "303: a bare GET", 303, '"method":"GET"', '"form":{}' },
    { "307: the form again", 307, '"method":"POST"', '"form":{"a":"1"}' },
    { "308: the form again", 308, '"method":"POST"', '"form":{"a":"1"}' },
  }
  for _, c in ipairs(cases) do
    local body, response = ZoHttpClient.postMultipart(url("/redirect-to?url=/anything&status_code=" .. c[2]), content,
      nil, 10)
    check(body ~= nil, c[1] .. ": answered " .. tostring(response.error and response.error.name))
    checkeq(response.status, 200, c[1] .. ": status")
    check(has(body, c[3]), c[1] .. ": method in " .. tostring(body))
    check(has(body, c[4]), c[1] .. ": form in " .. tostring(body))
    if c[2] == 303 then
      check(not has(body, '"Content-Type"') and not has(body, '"Content-Length"'), c[1] .. ": no body headers")
    else
      check(has(body, '"files":{"f":"file text\\r\\nwith two lines"}'), c[1] .. ": the file part")
    end
  end
end)

case("a data getter's upload redirected by 307 comes back as the redirect", function()
  local pieces = { "abc" }
  local body, response = ZoHttpClient.post(url("/redirect-to?url=/anything&status_code=307"), nil, nil, nil, 10,
    function()
      return table.remove(pieces, 1)
    end, 3)
  checkeq(body, nil, "no body")
  checkeq(response.error and response.error.errorCode, "redirectError", "errorCode")
  checkeq(response.status, 307, "status")
  checkeq(response.redirect_url, url("/anything"), "target")
end)

case("a Cookie entry's pairs all reach the server", function()
  local body = ZoHttpClient.get(url("/cookies"), { { field = "Cookie", value = "c=3; d=4" } })
  check(has(body, '"c":"3"') and has(body, '"d":"4"'), "both pairs: " .. tostring(body))
end)

case("a URL with a bracketed IPv6 host", function()
  local target = string.format("http://[::1]:%d/get?x=1", port6)
  local body, response = ZoHttpClient.get(target)
  check(body ~= nil, "answered " .. tostring(response.error and response.error.name))
  checkeq(response.status, 200, "status")
  check(has(body, string.format('"Host":"[::1]:%d"', port6)), "the Host header: " .. tostring(body))
  check(has(body, '"args":{"x":"1"}'), "the query: " .. tostring(body))
end)
