--[[-- HTTP and HTTPS requests for the application's Lua code.

`get`, `head`, `post` and `postMultipart` wait for their answer as an
event-loop task (see ZoEventLoop): call them from a task that may wait, not
inside a plain pcall. `asyncConnect` returns at once and calls a callback.
The exchange itself runs on a worker thread, so the main thread keeps going.

Every request gives two results, the body and a headers table. On success
the body is the response body (a string, also for 404 and other statuses)
and the headers table is a list of `{field = ..., value = ...}` entries with
`status` (the numeric status). On failure the body is nil and the headers
table holds `status` (when a head had arrived), `redirect_url` (when a
redirect was being followed) and `error`, an error record
`{errorCode = ..., nativeCode = ..., name = ...}`: `name` is the native
message, and `errorCode` one of

- "badURL": not an http or https URL with a host (then the record has only
  this field), or a URL the client cannot use;
- "cannotFindHost": the host name (or the proxy's) does not resolve;
- "cannotConnectToHost": the connection was refused or could not be made;
- "networkConnectionLost": the connection broke during the exchange;
- "timedOut": the time-out passed while connecting, or with no byte moving;
- "cancelled": the upload was stopped (a data getter raised or ended short
  of its size, or a progress function returned false; for a getter's error
  `name` is its message);
- "redirectError": a redirect could not be followed (too many of them, to a
  scheme the client does not take, from https to http, or with an upload
  that cannot be sent again);
- "securityError": the TLS handshake or the secure channel failed;
- "serverCertificateHasBadDate": the server's certificate has expired or is
  not valid yet;
- "serverCertificateHasUnknownRoot": the server's certificate is not signed
  by a known authority;
- "authenticationError": credentials were refused by the platform's own
  check (a server's 401 and a proxy's 407 come back as responses with
  their status and headers, for https through a proxy too);
- "badServerResponse": the answer is not HTTP, or nothing came;
- "resourceUnavailable": the resource could not be had;
- "unknown": any other failure.

A request header list is a list of `{field = ..., value = ...}` entries
(a number value is turned into text), which the client changes in place:
it adds `Content-Type: text/plain` when there is none (a Content-Type of
"skip" sends none) and, for uploads, the Content-Length. Flags in its hash
part: `disable_automatic_redirection = true` returns a redirect as it is;
`disable_automatic_cookies = true` (only together with it) neither sends
the stored cookies nor stores new ones;
`ignore_certificate_revocation_for_proxy = true` skips the revocation check
of the certificate. The system's proxy settings (`http_proxy`,
`https_proxy`, `no_proxy`) apply; `setProxyCredentials` gives the proxy's
user.

The time-out, in whole seconds (default 1800; 0 keeps the library's own),
bounds each wait: for the connection, and for the next bytes in either
direction; a slow transfer that keeps moving goes on. Connections and TLS
sessions are kept and reused by later requests.

Redirects are followed (at most 20). After 303, and after 301 or 302 of a
POST, the request becomes a GET without the body and the headers that
describe it (Content-*); after 307 and 308 it goes again as it was. A
multipart body of strings and files is sent again; an upload from a data
getter cannot be, and gives the "redirectError" record with the status and
`redirect_url` instead, for the caller to decide.

A data getter is called once before the request starts and once after each
piece has gone out, and returns the next piece, or nil at the end. The
parts of `postMultipart` (strings and files) are read by the worker itself;
its progress function runs on the main thread as the bytes go out.
@module ZoHttpClient
@usage
local ZoHttpClient = import "ZoHttpClient"
local body, headers = ZoHttpClient.get("https://example.org/", nil, 30)
if body then
  print(headers.status, #body)
else
  print("failed: " .. headers.error.errorCode)
end
]]

-- Each request is checked and completed here on the main thread, then
-- handed to a worker thread, where private_ZoHttpClient.post performs the
-- whole exchange. An upload from a data getter is sent piece by piece: the
-- getter is called once before the request starts and once after each piece
-- has gone out.

local ZoAlternateUniverseSupport = import "ZoAlternateUniverseSupport"
local ZoDate = import "ZoDate"
local ZoFileUtils = import "ZoFileUtils"
local ZoTableUtils = import "ZoTableUtils"
local ZoURI = import "ZoURI"
local ZoWorkerThreads = import "ZoWorkerThreads"
local XeLogger = import "XeLogger"

local ZoHttpClient = {}

local log = XeLogger("HttpClient")

local NATIVE_NAMESPACE = "private_ZoHttpClient"
local CANCELLED_CODE = 12017
local OTHER_PLATFORM_TIMEOUT = 60

local WINDOWS_ERRORS = {
  [12002] = "timedOut",
  [12005] = "badURL", [12006] = "badURL", [12008] = "badURL",
  [12007] = "cannotFindHost",
  [12012] = "networkConnectionLost", [12031] = "networkConnectionLost",
  [12017] = "cancelled",
  [12028] = "resourceUnavailable",
  [12029] = "cannotConnectToHost",
  [12037] = "serverCertificateHasBadDate",
  [12038] = "serverCertificateHasUnknownRoot",
  [12039] = "redirectError", [12040] = "redirectError", [12048] = "redirectError",
  [12052] = "redirectError", [12156] = "redirectError", [12160] = "redirectError",
  [12168] = "redirectError",
  [12041] = "securityError", [12042] = "securityError", [12043] = "securityError",
  [12045] = "securityError", [12055] = "securityError", [12056] = "securityError",
  [12057] = "securityError",
  [12044] = "authenticationError", [12046] = "authenticationError",
  [12150] = "badServerResponse", [12152] = "badServerResponse", [12153] = "badServerResponse",
  [12154] = "badServerResponse", [12155] = "badServerResponse",
}

local OTHER_PLATFORM_ERRORS = {
  [-999] = "cancelled",
  [-1000] = "badURL", [-1002] = "badURL",
  [-1001] = "timedOut",
  [-1003] = "cannotFindHost", [-1006] = "cannotFindHost",
  [-1004] = "cannotConnectToHost",
  [-1005] = "networkConnectionLost", [-1009] = "networkConnectionLost",
  [-1008] = "resourceUnavailable",
  [-1010] = "redirectError", [12052] = "redirectError",
  [-1011] = "badServerResponse",
  [-1012] = "authenticationError", [-1013] = "authenticationError",
  [-1200] = "securityError", [-1202] = "securityError", [-1205] = "securityError",
  [-1201] = "serverCertificateHasBadDate", [-1204] = "serverCertificateHasBadDate",
  [-1203] = "serverCertificateHasUnknownRoot",
}

-- This platform's native client reports the Windows internet error numbers.
local ERRORS
if WIN_ENV or LINUX_ENV then
  ERRORS = WINDOWS_ERRORS
elseif MAC_ENV then
  ERRORS = OTHER_PLATFORM_ERRORS
else
  ERRORS = {}
end

local MONTHS = {
  jan = 1, feb = 2, mar = 3, apr = 4, may = 5, jun = 6,
  jul = 7, aug = 8, sep = 9, oct = 10, nov = 11, dec = 12,
}

local HTTP_DATE_PATTERNS = {
  "(%d+) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) GMT",
  "(%d+) (%a%a%a) (%d%d%d%d) (%d%d):(%d%d):(%d%d) %+(%d%d)(%d%d)",
}

local MAX_SET_COOKIE_SPLITS = 200

-- multipart bodies
local BOUNDARY = "_846843213219879654635132_"
local BOUNDARY_DASHES = "--"
local CRLF = "\r\n"
local MULTIPART_CONTENT_TYPE = string.format("multipart/form-data; boundary=%s", BOUNDARY)
local FILE_READ_SIZE = 4096
local PROGRESS_STEP = 0.05

-- ==== results ===========================================================

local function errorRecord(nativeCode, message)
  return { errorCode = ERRORS[nativeCode] or "unknown", nativeCode = nativeCode, name = message }
end

-- The header text comes from the server: it is read in linear time, since
-- unanchored patterns over a long line cost the square of its length on
-- the main thread. A line is what follows the last CR or LF before a CR LF.
local function lastLine(segment)
  if not string.find(segment, "[\r\n]") then
    return segment
  end
  local cut = string.find(string.reverse(segment), "[\r\n]")
  return string.sub(segment, #segment - cut + 2)
end

local BLANK, TAB = 32, 9

-- The text of line from `from` on, without the blanks around it.
local function trimmed(line, from)
  local first = string.find(line, "[^ \t]", from)
  if not first then
    return ""
  end
  local last = #line
  local byte = string.byte(line, last)
  while byte == BLANK or byte == TAB do
    last = last - 1
    byte = string.byte(line, last)
  end
  return string.sub(line, first, last)
end

-- The field and value of a header line: the name before the first colon
-- (no blanks in it), and the value after it without the blanks around it
-- (RFC 9110 5.5 allows none after the colon). Nil for any other line. One
-- anchored match finds the name and the value's start, in linear time.
local function splitHeaderLine(line)
  local field, from = string.match(line, "^([^ \t:]+):[ \t]*()")
  if not field then
    return nil
  end
  return field, trimmed(line, from)
end

--- Parses a raw response head into a headers table. The blank after a
-- colon may be missing; a folded line (one that begins with a blank)
-- continues the value before it, joined with one blank. The status line and
-- headers with an empty value are left out.
-- @tparam string rawHeaders the head, lines ended by CR LF
-- @param status the status to store in the result
-- @treturn table the entries `{field = ..., value = ...}`, with `status`
-- @usage local headers = ZoHttpClient.parseRawHeaders("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", 200)
-- -- headers[1].field == "A", headers.status == 200
function ZoHttpClient.parseRawHeaders(rawHeaders, status)
  local result, count = {}, 0
  -- The current header: its field and value, and the pieces of the value
  -- once a fold extends it (joined once at its end, so that many folds cost
  -- no more than their length).
  local field, value, pieces
  local function flush()
    if pieces then
      value = table.concat(pieces, " ")
    end
    if field and value ~= "" then
      count = count + 1
      result[count] = { field = field, value = value }
    end
    field, value, pieces = nil, nil, nil
  end
  local pos = 1
  while true do
    local stop = string.find(rawHeaders, "\r\n", pos, true)
    if not stop then
      break
    end
    local line = lastLine(string.sub(rawHeaders, pos, stop - 1))
    pos = stop + 2
    local first = string.byte(line, 1)
    if (first == BLANK or first == TAB) and field then
      -- A folded line continues the value; the fold becomes one blank.
      local fold = trimmed(line, 1)
      if fold ~= "" then
        pieces = pieces or { value ~= "" and value or nil }
        table.insert(pieces, fold)
      end
    else
      flush()
      field, value = splitHeaderLine(line)
    end
  end
  flush()
  result.status = status
  return result
end

--- Splits the Set-Cookie entries that hold several cookies separated by
-- commas into one entry per cookie, moved to the end of the list. A comma
-- less than 13 characters after "expires=" is part of the date.
-- @tparam table headers a headers table; changed in place
-- @treturn table the same table
function ZoHttpClient.splitSetCookieHeaders(headers)
  local cookies = {}
  local kept = {}
  for _, entry in ipairs(headers) do
    if entry.field == "Set-Cookie" then
      local value = entry.value
      local expires = {}
      local from = 1
      while #expires < MAX_SET_COOKIE_SPLITS do
        local at = string.find(value, "expires=", from, true)
        if not at then break end
        table.insert(expires, at)
        from = at + 1
      end
      local start, searchFrom = 1, 1
      for _ = 1, MAX_SET_COOKIE_SPLITS do
        local commaStart, commaEnd = string.find(value, ",[ \t]*", searchFrom)
        if not commaStart then
          table.insert(cookies, string.sub(value, start))
          break
        end
        local inDate = false
        for _, e in ipairs(expires) do
          if commaStart > e and commaStart - e < 13 then
            inDate = true
            break
          end
        end
        if not inDate then
          table.insert(cookies, string.sub(value, start, commaStart - 1))
          start = commaEnd + 1
        end
        searchFrom = commaEnd + 1
      end
    else
      table.insert(kept, entry)
    end
  end
  for i = #headers, 1, -1 do
    headers[i] = nil
  end
  for i, entry in ipairs(kept) do
    headers[i] = entry
  end
  for _, cookie in ipairs(cookies) do
    table.insert(headers, { field = "Set-Cookie", value = cookie })
  end
  return headers
end

-- ==== request headers ======================================================

--[[ Adds a Content-Type (and, when a length is given, a Content-Length)
unless the list has one; a Content-Type of "skip" means none is sent. ]]
local function prepareContentHeaders(headers, contentType, contentLength)
  local hasType, hasLength, skipIndex = false, false, nil
  for i, entry in ipairs(headers) do
    local field = string.upper(entry.field)
    if field == "CONTENT-TYPE" then
      hasType = true
      if entry.value == "skip" then
        skipIndex = i
      end
    elseif field == "CONTENT-LENGTH" then
      hasLength = true
    end
  end
  if not hasType then
    table.insert(headers, { field = "Content-Type", value = contentType })
  end
  if skipIndex then
    table.remove(headers, skipIndex)
  end
  if contentLength and not hasLength then
    table.insert(headers, { field = "Content-Length", value = contentLength })
    log:infof("Inserted Content-Length header (%d)", contentLength)
  end
end

local function validateHeaders(headers)
  for i, entry in ipairs(headers) do
    assert(type(entry) == "table", "Expected header entry to be a table with 'field' and 'value' sub-items")
    if type(entry.field) ~= "string" then
      assert(false, string.format("Expected header %d 'field' sub-item to be a string, not %s",
        i, tostring(entry.field)))
    end
    if type(entry.value) == "number" then
      entry.value = tostring(entry.value)
    end
    if type(entry.value) ~= "string" then
      assert(false, string.format("Expected header %d 'value' sub-item to be a string, not %s",
        i, tostring(entry.value)))
    end
  end
end

-- ==== URLs ==================================================================

--- Checks and splits an http or https URL.
-- @tparam string url the URL
-- @return false; or true, the scheme, the host (an IPv6 literal without its
--   brackets), the port (a number, or nil when the URL has none) and the
--   path with its query
-- @usage ZoHttpClient.isValidUrl("http://h:8080/a?b")   -- true, "http", "h", 8080, "/a?b"
function ZoHttpClient.isValidUrl(url)
  local parsed = ZoURI.parse(url)
  if type(parsed) ~= "table" then
    return false
  end
  local scheme = parsed.scheme
  if scheme ~= "http" and scheme ~= "https" then
    return false
  end
  local authority = parsed.authority
  if not authority then
    return false
  end
  local host, port = authority, nil
  local colon = string.find(authority, ":", 1, true)
  if string.sub(authority, 1, 1) == "[" then
    -- An IPv6 literal, whose colons are its own: the parser took it apart.
    host, port = parsed.host, parsed.port
  elseif colon then
    host = string.sub(authority, 1, colon - 1)
    port = tonumber(string.sub(authority, colon + 1))
    if not port then
      return false
    end
  end
  local path = parsed.rawPath
  if not path then
    return false
  end
  if parsed.query then
    path = string.format("%s?%s", path, parsed.query)
  end
  return true, scheme, host, port, path
end

-- ==== the request core =====================================================

--[[ The feeder of a streamed upload: enqueues the getter's next piece, ""
at the end. A getter that raises ends the body at once, short of its size,
so the native side stops the transfer; the error is kept for the result. ]]
local function makeFeeder(optDataGetter, queue, upload)
  return function()
    local ok, piece = pcall(optDataGetter)
    if not ok then
      upload.getterError = tostring(piece)
      log:warnf("Upload data getter failed: %s", upload.getterError)
      piece = nil
    end
    if piece == nil or piece == false then
      piece = ""
    else
      piece = tostring(piece)
    end
    queue:enqueue(piece)
  end
end

local function failureHeaders(result, upload)
  local headersTable
  if not result[1] then
    -- The native function raised: its message is all there is.
    headersTable = { error = { errorCode = "unknown", name = tostring(result[2]) } }
  elseif type(result[5]) == "string" then
    -- The body broke off after the head: the head's status is kept.
    headersTable = { status = result[6], error = errorRecord(result[3], result[4]) }
  else
    headersTable = { status = result[5], redirect_url = result[6], error = errorRecord(result[3], result[4]) }
  end
  if upload and upload.getterError then
    headersTable.error = { errorCode = "cancelled", nativeCode = CANCELLED_CODE, name = upload.getterError }
  end
  return headersTable
end

local function postNative(params, resume)
  ZoWorkerThreads.post({
    namespace = NATIVE_NAMESPACE,
    func = "post",
    params = params,
    completion = function(...)
      resume(ZoTableUtils.packSparseArray(...))
    end,
  })
end

--[[ The progress function of a multipart upload read on the worker: the
worker leaves the fraction on progressQueue, triggers the action and waits
for the verdict on the data queue, "" to stop. A progress function that
raises stops the upload; its error is kept for the result. ]]
local function makeProgressRelay(progress, progressQueue, queue, upload)
  return function()
    local fraction = progressQueue:dequeue()
    local ok, answer = pcall(progress, fraction)
    if not ok then
      upload.getterError = tostring(answer)
      log:warnf("Upload progress function failed: %s", upload.getterError)
    end
    queue:enqueue((ok and answer ~= false) and "go" or "")
  end
end

-- multipart: nil, or { parts = the native parts list, progress = function or nil }
local function performRequest(wait, resume, url, postBody, headers, verb, timeout, optDataGetter, totalSize,
                              multipart)
  assert(type(url) == "string", "url must be a string")
  local queue, action, upload, progressQueue
  if multipart then
    upload = {}
    if multipart.progress then
      queue = ZoAlternateUniverseSupport.makeTransitQueue()
      progressQueue = ZoAlternateUniverseSupport.makeTransitQueue()
      action = ZoWorkerThreads.makeMainThreadAction(makeProgressRelay(multipart.progress, progressQueue, queue,
        upload))
    end
  elseif optDataGetter ~= nil then
    assert(type(optDataGetter) == "function", "optDataGetter must be a function")
    assert(type(totalSize) == "number", "totalSize must be a number when a data getter is given")
    assert(postBody == nil, "Use either a fully formed post body or a data getter function, not both.")
    upload = {}
    queue = ZoAlternateUniverseSupport.makeTransitQueue()
    local feeder = makeFeeder(optDataGetter, queue, upload)
    action = ZoWorkerThreads.makeMainThreadAction(feeder)
    feeder()
  else
    assert(totalSize == nil, "The use of postBody and data getter function are mutually exclusive.")
  end
  headers = headers or {}
  if headers.disable_automatic_cookies then
    assert(headers.disable_automatic_redirection,
      "Disabling automatic cookies also requires disabling automatic redirection")
  end
  prepareContentHeaders(headers, "text/plain")
  validateHeaders(headers)

  if MAC_ENV then
    if not ZoHttpClient.isValidUrl(url) then
      return nil, { error = { errorCode = "badURL" } }
    end
    postNative({ url, postBody, headers, verb, queue, action, totalSize, timeout or OTHER_PLATFORM_TIMEOUT }, resume)
    local result = wait()
    local body, headersTable
    if result[1] and result[2] and result[3] then
      body, headersTable = result[2], result[3]
    else
      headersTable = { error = errorRecord(result[3], result[4]), redirect_url = result[5] }
    end
    ZoHttpClient.splitSetCookieHeaders(headersTable)
    return body, headersTable
  elseif WIN_ENV or LINUX_ENV then
    local valid, scheme, host, port, path = ZoHttpClient.isValidUrl(url)
    if not valid then
      return nil, { error = { errorCode = "badURL" } }
    end
    postNative({ {
      protocol = scheme,
      server = host,
      port = port,
      objectName = path,
      formdata = (optDataGetter or multipart) and "" or postBody,
      headers = headers,
      verb = verb,
      timeout = timeout,
      dataQueue = queue,
      dataAction = action,
      totalSize = totalSize,
      parts = multipart and multipart.parts,
      progressQueue = progressQueue,
    } }, resume)
    local result = wait()
    if result[1] and result[2] and result[3] and not (upload and upload.getterError) then
      return result[4], ZoHttpClient.parseRawHeaders(result[2], result[3])
    end
    return nil, failureHeaders(result, upload)
  end
  error("Unknown platform in ZoHttpClient.post")
end

-- ==== requests ================================================================

--[[ Must run in a task that the event loop can suspend: the task waits for
the worker's completion. ]]
local function postAndWait(url, postBody, headers, verb, timeout, optDataGetter, totalSize, multipart)
  local ZoEventLoop = import "ZoEventLoop"
  local condition = {}
  local result
  local function wait()
    if result == nil then
      ZoEventLoop.wait(condition)
    end
    return result
  end
  local function resume(packed)
    result = packed
    ZoEventLoop.signalOne(condition)
  end
  return performRequest(wait, resume, url, postBody, headers, verb, timeout, optDataGetter, totalSize, multipart)
end

--- Sends a request with a body and waits for the answer. Must run in a task
-- that the event loop can suspend.
-- @tparam string url an http or https URL
-- @tparam ?string postBody the body; nil when a data getter gives it
-- @tparam[opt] table headers the request header list (changed in place)
-- @tparam[opt="POST"] string verb the method
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @tparam[opt] function optDataGetter streams the body: called for each
--   piece, it returns the next one, or nil at the end
-- @tparam[opt] number totalSize the streamed body's size in bytes, required
--   with a data getter
-- @return the body, or nil on failure
-- @treturn table the headers table (with `error` on failure)
-- @raise "url must be a string", "optDataGetter must be a function",
--   "totalSize must be a number when a data getter is given", "Use either a
--   fully formed post body or a data getter function, not both.", and the
--   header list's checks ("Expected header 1 'field' sub-item to be a
--   string, ...")
-- @usage local body, headers = ZoHttpClient.post("http://127.0.0.1:8080/echo",
--   "a=1", { { field = "Content-Type", value = "application/x-www-form-urlencoded" } })
function ZoHttpClient.post(url, postBody, headers, verb, timeout, optDataGetter, totalSize)
  return postAndWait(url, postBody, headers, verb, timeout, optDataGetter, totalSize)
end

--- Sends a GET request and waits for the answer; `post` with an empty body.
-- @tparam string url an http or https URL
-- @tparam[opt] table headers the request header list
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @return the body, or nil on failure
-- @treturn table the headers table
-- @raise "url must be a string"
function ZoHttpClient.get(url, headers, timeout)
  assert(type(url) == "string", "url must be a string")
  return ZoHttpClient.post(url, "", headers, "GET", timeout)
end

--- Sends a HEAD request and waits for the answer.
-- @tparam string url an http or https URL
-- @tparam[opt] table headers the request header list
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @return the (empty) body, or nil on failure
-- @treturn table the headers table
-- @raise "url must be a string"
function ZoHttpClient.head(url, headers, timeout)
  assert(type(url) == "string", "url must be a string")
  return ZoHttpClient.post(url, "", headers, "HEAD", timeout)
end

--- Starts a request and returns at once; the callback gets the results. It
-- may be called from any code on the main thread, a task or not.
-- @tparam table args the request:
-- @tparam string args.url an http or https URL
-- @tparam[opt] string args.body the body
-- @tparam[opt] table args.headers the request header list
-- @tparam[opt="POST"] string args.verb the method
-- @tparam[opt=1800] number args.timeout the time-out in seconds
-- @tparam[opt] function args.dataGetter streams the body, as for `post`
-- @tparam[opt] number args.size the streamed body's size
-- @tparam function args.callback `callback(body, headersTable)`, on the main
--   thread when the request is done
-- @usage ZoHttpClient.asyncConnect {
--   url = "http://127.0.0.1:8080/status", verb = "GET", body = "",
--   callback = function(body, headers) print(headers.status) end,
-- }
function ZoHttpClient.asyncConnect(args)
  local co
  co = coroutine.create(function()
    local body, headersTable = performRequest(coroutine.yield, function(packed)
      local ok, message = coroutine.resume(co, packed)
      if not ok then
        log:warnf("asyncConnect request for %s failed: %s", tostring(args.url), tostring(message))
      end
    end, args.url, args.body, args.headers, args.verb, args.timeout, args.dataGetter, args.size)
    args.callback(body, headersTable)
  end)
  local ok, message = coroutine.resume(co)
  if not ok then
    log:warnf("asyncConnect request for %s failed: %s", tostring(args.url), tostring(message))
  end
end

-- ==== multipart bodies ======================================================

-- Lua's %q, with a line feed written as "\n" so that no name breaks the
-- part's header line.
local function quote(text)
  return (string.gsub(string.format("%q", text), "\\\n", "\\n"))
end

local function makePieceList(content, omitDisposition)
  local pieces, total = {}, 0
  local function raw(text)
    table.insert(pieces, { dataType = "raw", value = text })
    total = total + #text
  end
  for _, part in ipairs(content) do
    local value = part.value
    if type(value) == "function" then
      assert(part.totalSize, "totalSize must be provided when value is provided as function")
      assert(#content == 1, "Only one entry allowed in content when providing data with function")
    end
    local kind
    if part.filePath then
      kind, value = "file", ""
    elseif type(value) == "function" then
      kind = "function"
    else
      kind = "literal"
    end
    assert(value ~= nil, "postMultipart: chunk must contain either value or filePath")
    raw(BOUNDARY_DASHES)
    raw(BOUNDARY)
    raw(CRLF)
    if omitDisposition ~= true then
      local items = { "form-data" }
      if part.name then
        table.insert(items, "name=" .. quote(part.name))
      end
      if part.fileName then
        table.insert(items, "filename=" .. quote(part.fileName))
      end
      raw("Content-Disposition: ")
      raw(table.concat(items, "; "))
      raw(CRLF)
    end
    if part.contentType then
      assert(not string.find(part.contentType, "[\r\n]"), "postMultipart: contentType must be one line")
      raw("Content-Type: ")
      raw(part.contentType)
      raw(CRLF)
    end
    raw(CRLF)
    if kind == "file" then
      local size = ZoFileUtils.fileAttributesAtPath(part.filePath).fileSize
      total = total + size
      table.insert(pieces, { dataType = "ref", value = part.filePath, fileSize = size })
    elseif kind == "function" then
      total = total + part.totalSize
      table.insert(pieces, { dataType = "func", value = value })
    else
      local text = tostring(value)
      if text ~= "" then
        raw(text)
      end
    end
    raw(CRLF)
  end
  raw(BOUNDARY_DASHES)
  raw(BOUNDARY)
  raw(BOUNDARY_DASHES)
  raw(CRLF)
  return pieces, total
end

--[[ The getter that walks the piece list on the main thread, for a body
with a function part and for the other platform's client: raw pieces as
they are, files in 4096-byte reads, the function part until it returns nil.
Only file data and the function's data after its first piece count as
sent. ]]
local function makeMultipartGetter(pieces, totalSize, progress)
  local sent, lastFraction = 0, 0
  local file, source, index = nil, nil, 0
  return function()
    if progress then
      local fraction = sent / totalSize
      if fraction - lastFraction > PROGRESS_STEP then
        if progress(fraction) == false then
          -- A stopped upload gives its file back now, not at collection.
          if file then
            file:close()
            file = nil
          end
          return nil
        end
        lastFraction = fraction
      end
    end
    while true do
      if file then
        local data = file:read(FILE_READ_SIZE)
        if data == nil then
          file:close()
          file = nil
        else
          sent = sent + #data
          return data
        end
      end
      if source then
        local data = source()
        if data == nil then
          source = nil
        else
          sent = sent + #data
          return data
        end
      end
      index = index + 1
      local piece = pieces[index]
      if piece == nil then
        return nil
      elseif piece.dataType == "raw" then
        return piece.value
      elseif piece.dataType == "func" then
        source = piece.value
        return source()
      else
        file = io.open(piece.value, "rb")
        if not file then
          error("Could not open " .. piece.value)
        end
      end
    end
  end
end

--[[ The piece list as the native side reads it on the worker: each run of
raw pieces joined into one string, and { path, size } for a file; nil when
the body has a function part, whose data only the main thread can make. ]]
local function nativeParts(pieces)
  local parts, run = {}, {}
  local function endRun()
    if #run > 0 then
      table.insert(parts, table.concat(run))
      run = {}
    end
  end
  for _, piece in ipairs(pieces) do
    if piece.dataType == "raw" then
      table.insert(run, piece.value)
    elseif piece.dataType == "ref" then
      endRun()
      table.insert(parts, { path = piece.value, size = piece.fileSize })
    else
      return nil
    end
  end
  endRun()
  return parts
end

--- Sends a multipart/form-data POST, streaming its parts, and waits for
-- the answer.
-- @tparam string url an http or https URL
-- @tparam table content the parts, a list of tables with `value` (a text,
--   or a function giving the pieces, then nil; such a part must be the only
--   one and give `totalSize`) or `filePath` (a file sent in pieces), and
--   optional `name`, `fileName` and `contentType`
-- @tparam[opt] table headers the request header list
-- @tparam[opt=1800] number timeout the time-out in seconds
-- @tparam[opt] function progress called with the fraction sent (0 to 1) as
--   the upload goes on; returning false stops it ("cancelled")
-- @tparam[opt=false] boolean omitDisposition true leaves out the parts'
--   Content-Disposition lines
-- @return the body, or nil on failure
-- @treturn table the headers table
-- @raise "postMultipart: content must be a table", "postMultipart: chunk
--   must contain either value or filePath", "totalSize must be provided when
--   value is provided as function", and the checks of `post`
-- @usage local body, headers = ZoHttpClient.postMultipart("http://127.0.0.1:8080/upload", {
--   { name = "title", value = "holiday" },
--   { name = "photo", fileName = "a.jpg", contentType = "image/jpeg", filePath = "/tmp/a.jpg" },
-- })
function ZoHttpClient.postMultipart(url, content, headers, timeout, progress, omitDisposition)
  assert(type(content) == "table", "postMultipart: content must be a table")
  assert(headers == nil or type(headers) == "table", "postMultipart: headers must be a table or nil")
  local pieces, total = makePieceList(content, omitDisposition)
  headers = headers or {}
  prepareContentHeaders(headers, MULTIPART_CONTENT_TYPE, total)
  local parts = not MAC_ENV and nativeParts(pieces)
  if parts then
    -- Strings and files: the worker reads them itself, in large reads, and
    -- can send them again for a 307 or 308.
    return postAndWait(url, nil, headers, nil, timeout, nil, total, { parts = parts, progress = progress })
  end
  return ZoHttpClient.post(url, nil, headers, nil, timeout, makeMultipartGetter(pieces, total, progress), total)
end

-- ==== utilities =================================================================

--- Stores the user name and password for the proxy, for the requests that
-- start after it. Returns at once; the store is made on a worker thread.
-- @tparam string user the proxy user
-- @tparam string password the password
function ZoHttpClient.setProxyCredentials(user, password)
  ZoWorkerThreads.post({
    namespace = NATIVE_NAMESPACE,
    func = "setProxyCredentials",
    params = { user, password },
  })
end

local function urlDecode(text)
  text = string.gsub(text, "+", " ")
  text = string.gsub(text, "%%(%x%x)", function(hex)
    return string.char(tonumber(hex, 16))
  end)
  return text
end

--- Parses a cookie text (a Cookie or Set-Cookie value).
-- @tparam string cookie items separated by ";"
-- @tparam[opt=true] boolean decode false keeps names and values URL-encoded
-- @treturn table `name = value` for every "name=value" item, and
--   `item = true` for items without a value
-- @usage ZoHttpClient.parseCookie("id=a%20b; Path=/; Secure")
-- -- { id = "a b", Path = "/", Secure = true }
function ZoHttpClient.parseCookie(cookie, decode)
  local result = {}
  for item in string.gfind(cookie, "([^;]+);?[ ]*") do
    -- "(.-)=(.+)" without its cost on long items: the first "=" with a value.
    local equals = string.find(item, "=", 1, true)
    local name, value
    if equals and equals < #item then
      name, value = string.sub(item, 1, equals - 1), string.sub(item, equals + 1)
    end
    if name then
      if decode ~= false then
        name, value = urlDecode(name), urlDecode(value)
      end
      result[name] = value
    else
      result[item] = true
    end
  end
  return result
end

-- The first match of pattern (which begins with the day's digits) in text.
-- It can only begin where a run of digits begins, so only those places are
-- tried, anchored: an unanchored search costs the square of a long run.
local function matchDate(text, pattern)
  local from = 1
  while true do
    local run, runEnd = string.find(text, "%d+", from)
    if not run then
      return nil
    end
    local found = { string.match(text, "^" .. pattern, run) }
    if found[1] then
      return unpack(found)
    end
    from = runEnd + 1
  end
end

local function dateFromPattern(text, pattern)
  local day, month, year, hours, minutes, seconds, offsetHours, offsetMinutes = matchDate(text, pattern)
  if not day then
    return nil
  end
  month = MONTHS[string.lower(month)]
  if not month then
    return nil
  end
  local offset = 0
  offsetHours, offsetMinutes = tonumber(offsetHours) or 0, tonumber(offsetMinutes) or 0
  if offsetHours > 0 or offsetMinutes > 0 then
    offset = (offsetHours * 60 + offsetMinutes) * 60
  end
  return ZoDate.timeFromComponents(tonumber(year), month, tonumber(day), tonumber(hours), tonumber(minutes),
    tonumber(seconds), offset, true)
end

--- Reads an HTTP date.
-- @tparam string text a date as "Sun, 06 Nov 1994 08:49:37 GMT", or with a
--   "+hhmm" offset in place of GMT
-- @treturn ?number seconds in ZoDate's time base, or nil when the text holds
--   no such date
function ZoHttpClient.httpDateToSeconds(text)
  local ok, seconds = pcall(function()
    for _, pattern in ipairs(HTTP_DATE_PATTERNS) do
      local value = dateFromPattern(text, pattern)
      if value then
        return value
      end
    end
    return nil
  end)
  if ok then
    return seconds
  end
  return nil
end

export("ZoHttpClient", ZoHttpClient)
