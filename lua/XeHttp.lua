--[[-- HTTP requests for SDK plug-ins.

A thin facade over `ZoHttpClient`, whose page tells the results (a body and
a headers table; on failure nil and a table whose `error.errorCode` says
what went wrong), the header lists and the time-out. Like those of
`ZoHttpClient`, the request functions wait for their answer, so they run in
a task that may wait.
@module XeHttp
@usage
local XeHttp = import "XeHttp"
local body, headers = XeHttp.post("https://example.org/api", '{"a":1}',
  { { field = "Content-Type", value = "application/json" } }, "POST", 20)
if not body then print("failed: " .. headers.error.errorCode) end
]]

local ZoWorkspace = import "ZoWorkspace"
local ZoHttpClient = import "ZoHttpClient"

local XeHttp = {}

--- Sends a GET request and waits for the answer.
-- @tparam string url an http or https URL
-- @tparam[opt] table headers the request header list
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @return the body, or nil on failure
-- @treturn table the headers table
function XeHttp.get(url, headers, timeout)
  return ZoHttpClient.get(url, headers, timeout)
end

--- Sends a request with a body and waits for the answer. A string body is
-- sent as it is; a function body is streamed: it is called for each piece and
-- returns the next one, or nil at the end, and `totalSize` gives the size.
-- With any other body no request is made.
-- @tparam string url an http or https URL
-- @tparam string|function postBody the body, or the function that gives it
-- @tparam[opt] table headers the request header list
-- @tparam[opt="POST"] string method the method
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @tparam[opt] number totalSize the streamed body's size in bytes, required
--   with a function body
-- @return the body, or nil on failure; nothing for a body of another type
-- @treturn table the headers table
-- @usage local chunks = { "part one, ", "part two" }
-- local i = 0
-- local body, headers = XeHttp.post("http://127.0.0.1:8080/upload", function()
--   i = i + 1
--   return chunks[i]
-- end, nil, "PUT", 60, 18)
function XeHttp.post(url, postBody, headers, method, timeout, totalSize)
  if type(postBody) == "string" then
    return ZoHttpClient.post(url, postBody, headers, method, timeout)
  elseif type(postBody) == "function" then
    return ZoHttpClient.post(url, nil, headers, method, timeout, postBody, totalSize)
  end
end

--- Sends a multipart/form-data POST and waits for the answer; as
-- `ZoHttpClient.postMultipart`.
-- @tparam string url an http or https URL
-- @tparam table content the parts (`value` or `filePath`, and optional
--   `name`, `fileName`, `contentType`)
-- @tparam[opt] table headers the request header list
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @tparam[opt] function progress called with the fraction sent; false stops
--   the upload
-- @tparam[opt=false] boolean omitDisposition true leaves out the parts'
--   Content-Disposition lines
-- @return the body, or nil on failure
-- @treturn table the headers table
function XeHttp.postMultipart(url, content, headers, timeout, progress, omitDisposition)
  return ZoHttpClient.postMultipart(url, content, headers, timeout, progress, omitDisposition)
end

--- Opens a URL in the user's web browser.
-- @tparam string url an http or https URL
-- @raise for a value that is not an http or https URL
function XeHttp.openUrlInBrowser(url)
  ZoWorkspace.openUrlInBrowser(url)
end

--- Parses a cookie text; as `ZoHttpClient.parseCookie`.
-- @tparam string cookie items separated by ";"
-- @tparam[opt=true] boolean decode false keeps names and values URL-encoded
-- @treturn table `name = value` per item, `item = true` for items without a value
function XeHttp.parseCookie(cookie, decode)
  return ZoHttpClient.parseCookie(cookie, decode)
end

export("XeHttp", XeHttp)
