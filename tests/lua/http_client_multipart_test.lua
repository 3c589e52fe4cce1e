-- Multipart form bodies as the server receives them, upload progress and
-- its stop, failing data sources, and the XeHttp facade's rules.

local ZoHttpClient = import "ZoHttpClient"
local XeHttp = import "XeHttp"
local support = dofile("fixtures/http_support.lua")

local fixture = support.startFixture()
local dir = support.tempDir()
local BOUNDARY = "_846843213219879654635132_"

local function url(path)
  return support.url(fixture, path)
end

-- Bytes 0..255 over and over, n of them.
local function pattern(n)
  local block = {}
  for i = 0, 255 do
    block[#block + 1] = string.char(i)
  end
  block = table.concat(block)
  return string.sub(string.rep(block, math.ceil(n / 256)), 1, n)
end

local function makeFile(name, bytes)
  local path = dir .. "/" .. name
  support.writeFile(path, bytes)
  return path
end

local function part(disposition, extraHeaders, data)
  local text = "--" .. BOUNDARY .. "\r\n"
  if disposition then
    text = text .. "Content-Disposition: " .. disposition .. "\r\n"
  end
  return text .. (extraHeaders or "") .. "\r\n" .. data .. "\r\n"
end

local CLOSE = "--" .. BOUNDARY .. "--\r\n"

local function received(body)
  local requestLine, lines, data = support.parseEcho(body or "\r\n\r\n")
  local function header(field)
    return table.concat(support.echoedHeaders(lines, field), "|")
  end
  return requestLine, header, data
end

local function elapsedSince(start)
  return os.time() - start
end

-- ---- bodies ---------------------------------------------------------------

case("multipart bodies arrive byte for byte with their length and type", function()
  local fileBytes = pattern(10000)
  local filePath = makeFile("upload.bin", fileBytes)
  local source = { "ab", "cd" }
  local cases = {
    { "a named literal part with a number", { { name = "count", value = 42 } }, nil,
      part('form-data; name="count"', nil, "42") .. CLOSE },
    { "no disposition", { { name = "count", value = 42 } }, true, part(nil, nil, "42") .. CLOSE },
    { "a file part with a file name and a type",
      { { name = "upload", fileName = 'a "q".bin', contentType = "application/octet-stream", filePath = filePath } },
      nil, part('form-data; name="upload"; filename="a \\"q\\".bin"', "Content-Type: application/octet-stream\r\n",
        fileBytes) .. CLOSE },
    { "an empty literal value", { { name = "e", value = "" } }, nil, part('form-data; name="e"', nil, "") .. CLOSE },
    { "several parts", { { name = "a", value = "1" }, { filePath = filePath } }, nil,
      part('form-data; name="a"', nil, "1") .. part("form-data", nil, fileBytes) .. CLOSE },
    { "a function part", { { name = "f", totalSize = 4, value = function()
        return table.remove(source, 1)
      end } }, nil, part('form-data; name="f"', nil, "abcd") .. CLOSE },
    { "names with quotes, backslashes and line ends", { { name = 'x"\\\n\r', value = "v" } }, nil,
      part('form-data; name="x\\"\\\\\\n\\r"', nil, "v") .. CLOSE },
  }
  for _, c in ipairs(cases) do
    local body, response = ZoHttpClient.postMultipart(url("/echo"), c[2], nil, 20, nil, c[3])
    check(body ~= nil, c[1] .. ": answered " .. tostring(response.error and response.error.name))
    local requestLine, header, data = received(body)
    checkeq(requestLine, "POST /echo HTTP/1.1", c[1] .. ": method")
    checkeq(header("Content-Type"), "multipart/form-data; boundary=" .. BOUNDARY, c[1] .. ": type")
    checkeq(header("Content-Length"), tostring(#c[4]), c[1] .. ": length")
    check(data == c[4], c[1] .. ": body " .. string.format("%q", string.sub(data, 1, 200)))
  end
end)

case("a 307 or 308 sends the multipart body again, byte for byte", function()
  local fileBytes = pattern(300000)
  local filePath = makeFile("again.bin", fileBytes)
  local expected = part('form-data; name="a"', nil, "1") .. part('form-data; name="f"; filename="f.bin"', nil,
    fileBytes) .. CLOSE
  for _, status in ipairs({ 307, 308 }) do
    local name = "status " .. status
    local body, response = ZoHttpClient.postMultipart(url("/redirect?status=" .. status .. "&to=/echo"),
      { { name = "a", value = "1" }, { name = "f", fileName = "f.bin", filePath = filePath } }, nil, 10)
    check(body ~= nil, name .. ": answered " .. tostring(response.error and response.error.name))
    local requestLine, header, data = received(body)
    checkeq(requestLine, "POST /echo HTTP/1.1", name .. ": the method kept")
    checkeq(header("Content-Length"), tostring(#expected), name .. ": length")
    check(data == expected, name .. ": the body again, byte for byte")
  end
end)

case("a multipart post answered by 303 is followed by a bare GET", function()
  local filePath = makeFile("form.bin", pattern(5000))
  local body, response = ZoHttpClient.postMultipart(url("/redirect?status=303&to=/echo"),
    { { name = "a", value = "1" }, { name = "f", filePath = filePath } }, nil, 5)
  check(body ~= nil, "answered " .. tostring(response.error and response.error.name))
  local requestLine, header, data = received(body)
  checkeq(requestLine, "GET /echo HTTP/1.1", "a GET")
  checkeq(header("Content-Length") .. header("Content-Type"), "", "no body headers")
  checkeq(data, "", "no body")
end)

case("the caller's own Content-Type is sent instead of the boundary type", function()
  local headers = { { field = "Content-Type", value = "multipart/mixed; boundary=" .. BOUNDARY } }
  local body = ZoHttpClient.postMultipart(url("/echo"), { { name = "a", value = "1" } }, headers)
  local _, header, data = received(body)
  checkeq(header("Content-Type"), "multipart/mixed; boundary=" .. BOUNDARY, "the caller's type")
  checkeq(header("Content-Length"), tostring(#data), "the length is still announced")
  checkeq(#headers, 2, "Content-Length added to the caller's list")
end)

case("malformed multipart requests raise before anything is posted", function()
  local fn = function() return nil end
  local cases = {
    { "Only one entry allowed in content when providing data with function",
      { { value = fn, totalSize = 1 }, { value = "x" } } },
    { "totalSize must be provided when value is provided as function", { { value = fn } } },
    { "postMultipart: chunk must contain either value or filePath", { { name = "n" } } },
    { "fileAttributesAtPath", { { filePath = dir .. "/missing.bin" } } },
  }
  for _, c in ipairs(cases) do
    checkerror(c[1], ZoHttpClient.postMultipart, url("/echo"), c[2])
  end
  checkerror("content must be a table", ZoHttpClient.postMultipart, url("/echo"), "text")
  checkerror("headers must be a table or nil", ZoHttpClient.postMultipart, url("/echo"), {}, "x")
end)

-- ---- progress and failing sources ---------------------------------------

case("progress is reported in steps of more than 5 percent", function()
  local bytes = pattern(200000)
  local seen = {}
  local body = ZoHttpClient.postMultipart(url("/sink"), { { name = "big", filePath = makeFile("big.bin", bytes) } },
    nil, 20, function(fraction)
      table.insert(seen, fraction)
    end)
  check(body ~= nil and tonumber(body) > #bytes, "the whole body went out")
  check(#seen >= 10, "reported " .. #seen .. " times")
  local last = 0
  for i, fraction in ipairs(seen) do
    check(fraction - last > 0.05, "step " .. i .. " grew by more than 5%")
    check(fraction <= 1, "step " .. i .. " at most 1")
    last = fraction
  end
end)

case("a progress function that returns false stops the upload at once", function()
  local calls = 0
  local start = os.time()
  local body, response = ZoHttpClient.postMultipart(url("/sink"),
    { { name = "big", filePath = makeFile("stop.bin", pattern(300000)) } }, nil, 60, function()
      calls = calls + 1
      return false
    end)
  checkeq(body, nil, "no response")
  checkeq(response.error.errorCode, "cancelled", "errorCode")
  checkeq(response.error.nativeCode, 12017, "nativeCode")
  checkeq(calls, 1, "asked once")
  check(elapsedSince(start) < 10, "no waiting for the time-out")
end)

case("a progress function that stops the upload mid-file closes the file at once", function()
  local path = makeFile("midway.bin", pattern(300000))
  local function fileIsOpen()
    local listing = io.popen("ls -l /proc/" .. support.ownPid() .. "/fd 2>/dev/null")
    local text = listing:read("*a")
    listing:close()
    return string.find(text, path, 1, true) ~= nil
  end
  local calls = 0
  local body, response = ZoHttpClient.postMultipart(url("/sink"), { { name = "big", filePath = path } },
    nil, 60, function()
      calls = calls + 1
      return calls < 3
    end)
  checkeq(body, nil, "no response")
  checkeq(response.error.errorCode, "cancelled", "errorCode")
  checkeq(calls, 3, "stopped at the third report")
  check(not fileIsOpen(), "the part's file is closed")
end)

case("a file that cannot be opened or a failing function part cancels the upload", function()
  local second = makeFile("vanishing.bin", "gone soon")
  local cases = {
    { "a file gone before its turn", { { filePath = makeFile("first.bin", pattern(100000)) }, { filePath = second } },
      function()
        os.remove(second)
      end, "Could not open " .. second },
    { "a function part that raises", { { totalSize = 10, value = function()
        error("source broke")
      end } }, nil, "source broke" },
  }
  for _, c in ipairs(cases) do
    local start = os.time()
    local body, response = ZoHttpClient.postMultipart(url("/sink"), c[2], nil, 60, c[3])
    checkeq(body, nil, c[1])
    checkeq(response.error.errorCode, "cancelled", c[1] .. ": errorCode")
    checkeq(response.error.nativeCode, 12017, c[1] .. ": nativeCode")
    check(string.find(response.error.name, c[4], 1, true), c[1] .. ": message " .. response.error.name)
    check(elapsedSince(start) < 10, c[1] .. ": no waiting for the time-out")
  end
end)

-- ---- the XeHttp facade ---------------------------------------------------------

case("XeHttp offers five functions", function()
  local names = {}
  for name, value in pairs(XeHttp) do
    checkeq(type(value), "function", name)
    table.insert(names, name)
  end
  table.sort(names)
  checkeq(table.concat(names, ","), "get,openUrlInBrowser,parseCookie,post,postMultipart", "members")
end)

case("XeHttp.post picks the request by the type of its body", function()
  local requestLine, header, data = received(XeHttp.post(url("/echo"), "fixed", nil, nil, nil, 999))
  checkeq(requestLine, "POST /echo HTTP/1.1", "no method: POST")
  checkeq(data, "fixed", "a string body is sent as it is")
  checkeq(header("Content-Length"), "5", "the totalSize is ignored")

  local pieces = { "str", "eam" }
  requestLine, header, data = received(XeHttp.post(url("/echo"), function()
    return table.remove(pieces, 1)
  end, nil, "PUT", nil, 6))
  checkeq(requestLine, "PUT /echo HTTP/1.1", "method")
  checkeq(data, "stream", "a function body is streamed")

  checkeq(select("#", XeHttp.post(url("/echo"), nil)), 0, "a nil body: nothing")
  checkeq(select("#", XeHttp.post(url("/echo"), 42)), 0, "a number body: nothing")
  checkerror("totalSize must be a number", XeHttp.post, url("/echo"), function() end)
end)

case("XeHttp passes get, postMultipart, parseCookie and openUrlInBrowser on", function()
  local requestLine = received(XeHttp.get(url("/echo")))
  checkeq(requestLine, "GET /echo HTTP/1.1", "get")
  local _, _, data = received(XeHttp.postMultipart(url("/echo"), { { name = "n", value = "v" } }, nil, nil, nil, true))
  checkeq(data, part(nil, nil, "v") .. CLOSE, "postMultipart with all its arguments")
  checkeq(XeHttp.parseCookie("a=%20", false).a, "%20", "parseCookie with the decode flag")
  checkerror("only http and https URLs can be opened", XeHttp.openUrlInBrowser, "ftp://example.com/")
end)
