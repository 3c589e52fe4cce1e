--[[-- A table of named Lua functions offered over HTTP through a client of
the service dispatcher (`ZoHttpService`).

The rest of the request path names the function. Its arguments come from
the body, Lua source that returns a table ("return { a = 1 }"), read as data
only (nothing in it is looked up or called), and from the query string,
whose entries win. The function answers with `sendResult(result [,
contentType])`, at once or later; the first call counts. Returning
"long_pull" releases the engine's worker thread until the answer is sent.
The answer is Lua source that leaves the result in `s`
("s = { ... }\ns = s[ 1 ]"), or, with a content type, the result text as it
is.

Calls may come one after another on one kept connection, as browsers and
client libraries send them; the answers say `Connection: keep-alive`
unless the request asked to close. A body larger than the service's
`maxBodySize` (16 MiB by default) is refused with 413 before it is read,
and the function is not called.

A body that is not such a table is ignored. Errors are answered as small
HTML pages: 404 for an unknown function, 503 ("Service Unavailable: ...")
when the function raises or its result cannot be written as Lua source.

The functions run only for what the service's guard lets through (see
`ZoHttpServer`): a web page of another origin cannot call them, not even
with an `<img>` or a form, unless the application allows its origin
(`ZoHttpService.setDefaultServiceOptions{ allowedOrigins = { ... } }`);
then its `fetch` calls, preflighted ones included, read the answers.
@module RestAPI
@usage
local RestAPI = import "RestAPI"
local ZoHttpService = import "ZoHttpService"
local FUNCTIONS = {
  echo = function(context, sendResult, arguments) sendResult(arguments.text) end,
}
local client = { async = true }
function client:GET(message, response) RestAPI.asyncCall(self, FUNCTIONS, message, response) end
client.POST = client.GET
ZoHttpService.defaultService("app", client)
-- curl 'http://127.0.0.1:19570/app/echo?text=hi' answers Lua source that leaves "hi" in s
]]

local XeLogger = import "XeLogger"
local ZoTableArchiving = import "ZoTableArchiving"

local log = XeLogger("RestAPI")

local LONG_PULL = "long_pull"
-- Deeper tables are refused rather than risk the C stack.
local MAX_DEPTH = 100

--[==[ Literal reader. Grammar (Lua 5.1 lexical rules; comments are blanks):
  chunk  = "return" [value] [";"] <end>
  value  = "nil" | "true" | "false" | ["-"] number | string | table
  table  = "{" [field {sep field} [sep]] "}"     sep = "," | ";"
  field  = "[" value "]" "=" value | Name "=" value | value
Nothing is looked up or called: a name is accepted only as a field key.
Each reader function takes the text and a position and gives the value and
the next position, or raises a plain error string. ]==]

local ESCAPES = { a = "\a", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", v = "\v",
                  ["\\"] = "\\", ['"'] = '"', ["'"] = "'", ["\n"] = "\n", ["\r"] = "\n" }
local KEYWORDS = { ["and"] = true, ["break"] = true, ["do"] = true, ["else"] = true,
                   ["elseif"] = true, ["end"] = true, ["false"] = true, ["for"] = true,
                   ["function"] = true, ["if"] = true, ["in"] = true, ["local"] = true,
                   ["nil"] = true, ["not"] = true, ["or"] = true, ["repeat"] = true,
                   ["return"] = true, ["then"] = true, ["true"] = true, ["until"] = true,
                   ["while"] = true }

local readValue

local function fail(what, pos)
  error(string.format("%s at byte %d", what, pos), 0)
end

-- Gives the position after a long bracket "[==[" at pos, and its level, or nil.
local function longBracket(text, pos)
  local equals = string.match(text, "^%[(=*)%[", pos)
  if equals then
    return pos + #equals + 2, #equals
  end
end

-- A line break is LF, CR, CR LF or LF CR; inside a long string each one
-- reads as one LF. Breaks pair from left to right: CR CR LF is two.
local function newlinesToLF(text)
  local parts, pos = {}, 1
  while true do
    local at = string.find(text, "[\r\n]", pos)
    if not at then
      break
    end
    table.insert(parts, string.sub(text, pos, at - 1))
    table.insert(parts, "\n")
    local this, following = string.sub(text, at, at), string.sub(text, at + 1, at + 1)
    pos = (following == "\r" or following == "\n") and following ~= this and at + 2 or at + 1
  end
  table.insert(parts, string.sub(text, pos))
  return table.concat(parts)
end

local function readLongString(text, pos, level)
  local close = "]" .. string.rep("=", level) .. "]"
  local stop = string.find(text, close, pos, true)
  if not stop then
    fail("unfinished long string", pos)
  end
  local body = newlinesToLF(string.sub(text, pos, stop - 1))
  -- A line break right after the opening bracket is not part of the text.
  if string.sub(body, 1, 1) == "\n" then
    body = string.sub(body, 2)
  end
  return body, stop + #close
end

local function skipBlanks(text, pos)
  while true do
    pos = string.find(text, "[^ \t\r\n\f\v]", pos) or #text + 1
    if string.sub(text, pos, pos + 1) ~= "--" then
      return pos
    end
    local start, level = longBracket(text, pos + 2)
    if start then
      local _, after = readLongString(text, start, level)
      pos = after
    else
      -- A line comment ends at a line feed or a carriage return.
      pos = (string.find(text, "[\r\n]", pos) or #text) + 1
    end
  end
end

local function readQuoted(text, pos)
  local quote = string.sub(text, pos, pos)
  local parts = {}
  pos = pos + 1
  while true do
    local stop = string.find(text, "[\\\n\r" .. quote .. "]", pos)
    if not stop then
      fail("unfinished string", pos)
    end
    table.insert(parts, string.sub(text, pos, stop - 1))
    local c = string.sub(text, stop, stop)
    if c == quote then
      return table.concat(parts), stop + 1
    elseif c ~= "\\" then
      fail("unfinished string", stop)
    end
    local e = string.sub(text, stop + 1, stop + 1)
    local digits = string.match(text, "^%d%d?%d?", stop + 1)
    if digits then
      local byte = tonumber(digits)
      if byte > 255 then
        fail("escape sequence too large", stop)
      end
      table.insert(parts, string.char(byte))
      pos = stop + 1 + #digits
    elseif e == "" then
      fail("unfinished string", stop)
    else
      -- Any other escaped character stands for itself.
      table.insert(parts, ESCAPES[e] or e)
      pos = stop + 2
      -- "\" before CR LF or LF CR stands for one line break.
      local pair = string.sub(text, stop + 1, stop + 2)
      if pair == "\r\n" or pair == "\n\r" then
        pos = stop + 3
      end
    end
  end
end

local function readNumber(text, pos)
  local token = string.match(text, "^[%w%.]*", pos)
  -- An exponent may carry a sign; only one, as in Lua's lexer (a chain of
  -- them, read one by one, cost the square of the body's length).
  if string.match(token, "[eE]$") and not string.match(token, "^0[xX]") then
    local more = string.match(text, "^[%+%-][%w%.]*", pos + #token)
    if more then
      token = token .. more
    end
  end
  local value = tonumber(token)
  if not value then
    fail("malformed number", pos)
  end
  return value, pos + #token
end

-- Lua stores the list items of a constructor in batches of 50, each when
-- the field after its last item begins (the last batch at the end), and a
-- keyed field at once; so where a key is given twice, the later store wins.
local LIST_BATCH = 50

local function storeItems(result, items, from, to)
  for i = from, to do
    result[i] = items[i]
  end
end

local function readTable(text, pos, depth)
  if depth > MAX_DEPTH then
    fail("tables nested too deeply", pos)
  end
  local result, n, items, stored = {}, 0, {}, 0
  pos = skipBlanks(text, pos + 1)
  while string.sub(text, pos, pos) ~= "}" do
    if n - stored == LIST_BATCH then
      storeItems(result, items, stored + 1, n)
      stored = n
    end
    local key, value
    local name = string.match(text, "^[%a_][%w_]*", pos)
    if string.sub(text, pos, pos) == "[" and not longBracket(text, pos) then
      key, pos = readValue(text, skipBlanks(text, pos + 1), depth + 1)
      pos = skipBlanks(text, pos)
      if string.sub(text, pos, pos) ~= "]" then fail("']' expected", pos) end
      pos = skipBlanks(text, pos + 1)
      if string.sub(text, pos, pos) ~= "=" then fail("'=' expected", pos) end
      if key == nil or key ~= key then fail("table index is nil or NaN", pos) end
      value, pos = readValue(text, skipBlanks(text, pos + 1), depth + 1)
    elseif name and not KEYWORDS[name] then
      pos = skipBlanks(text, pos + #name)
      if string.sub(text, pos, pos) ~= "=" then fail("name outside a field key", pos) end
      key = name
      value, pos = readValue(text, skipBlanks(text, pos + 1), depth + 1)
    else
      n = n + 1
      items[n], pos = readValue(text, pos, depth + 1)
    end
    if key ~= nil then
      result[key] = value
    end
    pos = skipBlanks(text, pos)
    local sep = string.sub(text, pos, pos)
    if sep == "," or sep == ";" then
      pos = skipBlanks(text, pos + 1)
    elseif sep ~= "}" then
      fail("'}' expected", pos)
    end
  end
  storeItems(result, items, stored + 1, n)
  return result, pos + 1
end

function readValue(text, pos, depth)
  local c = string.sub(text, pos, pos)
  local word = string.match(text, "^[%a_][%w_]*", pos)
  if word == "nil" then
    return nil, pos + 3
  elseif word == "true" then
    return true, pos + 4
  elseif word == "false" then
    return false, pos + 5
  elseif c == '"' or c == "'" then
    return readQuoted(text, pos)
  elseif c == "[" then
    local start, level = longBracket(text, pos)
    if not start then fail("unexpected symbol", pos) end
    return readLongString(text, start, level)
  elseif c == "{" then
    return readTable(text, pos, depth)
  elseif c == "-" and string.sub(text, pos + 1, pos + 1) ~= "-" then
    local value, after = readValue(text, skipBlanks(text, pos + 1), depth)
    if type(value) ~= "number" then fail("'-' before a value that is not a number", pos) end
    return -value, after
  elseif string.match(c, "[%d%.]") then
    return readNumber(text, pos)
  end
  fail("unexpected symbol", pos)
end

-- The value that the chunk `text` returns, read as data; raises when the
-- text is anything but a return of one literal.
local function readLiteralChunk(text)
  local pos = skipBlanks(text, 1)
  if not string.match(text, "^return[^%w_]", pos) and string.sub(text, pos) ~= "return" then
    fail("'return' expected", pos)
  end
  pos = skipBlanks(text, pos + 6)
  local value
  if pos <= #text and string.sub(text, pos, pos) ~= ";" then
    value, pos = readValue(text, pos, 1)
    pos = skipBlanks(text, pos)
  end
  if string.sub(text, pos, pos) == ";" then
    pos = skipBlanks(text, pos + 1)
  end
  if pos <= #text then
    fail("'<eof>' expected", pos)
  end
  return value
end

local function urlDecode(text)
  if not string.find(text, "[%%+]") then
    return text
  end
  text = string.gsub(text, "%+", " ")
  return (string.gsub(text, "%%(%x%x)", function(hex)
    return string.char(tonumber(hex, 16))
  end))
end

-- The name and value that "([^=]+)=([^=]+)" finds in a piece of the query
-- string, without that pattern's cost (the square of a long piece's length,
-- seconds of the main thread): the first "=" between two runs of other
-- bytes, and those runs.
local function splitQueryPiece(piece)
  local from = 1
  while true do
    local equals = string.find(piece, "=", from, true)
    if not equals then
      return nil
    end
    local after = string.byte(piece, equals + 1)
    if equals > 1 and string.byte(piece, equals - 1) ~= 61 and after and after ~= 61 then
      local start = equals - 1
      while start > 1 and string.byte(piece, start - 1) ~= 61 do
        start = start - 1
      end
      local stop = string.find(piece, "=", equals + 1, true) or #piece + 1
      return string.sub(piece, start, equals - 1), string.sub(piece, equals + 1, stop - 1)
    end
    from = equals + 1
  end
end

local function buildArguments(message)
  local arguments = {}
  local content = message.content
  if content then
    log:tracef("Loading request content: %s", content)
    local ok, value = pcall(readLiteralChunk, content)
    if not ok then
      log:debugf("Request content is not a data chunk (%s); ignored", value)
    elseif type(value) == "table" then
      arguments = value
    end
  else
    log:trace("Request contains no content")
  end
  for piece in string.gmatch(message.query_string or "", "[^&]+") do
    local name, value = splitQueryPiece(piece)
    if name then
      arguments[urlDecode(name)] = urlDecode(value)
    end
  end
  return arguments
end

local HTML_ESCAPES = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&quot;",
                       ["'"] = "&#39;" }

local function sendErrorPage(response, status, format, ...)
  local args = pack(...)
  local ok, message = pcall(function()
    return string.format(format, unpack(args, 1, args.n))
  end)
  message = tostring(message or "")
  if message == "" then
    message = "Cryptic Error"
  end
  local body = string.format("<H1>%d</H1>%s", status, (string.gsub(message, "[&<>\"']", HTML_ESCAPES)))
  response.status = status
  response.headers = {
    { name = "Content-Type", value = "text/html" },
    { name = "Content-Length", value = tostring(#body) },
  }
  response.data = body
  response:transmit()
end

local function resultText(result)
  return ZoTableArchiving.archiveNameAndTableToString("s", { result }) .. "\ns = s[ 1 ]"
end

local function makeSender(response)
  local used = false
  return function(result, contentType)
    if used then
      return
    end
    used = true
    local body
    if type(result) == "string" and contentType then
      body = result
    else
      local ok, text = pcall(resultText, result)
      if not ok then
        sendErrorPage(response, 503, "Service Unavailable: %s", text)
        return
      end
      body = text
    end
    response.data = body
    response.headers = {
      { name = "Content-Type", value = contentType or "text/plain" },
      { name = "Content-Length", value = tostring(#body) },
    }
    response:transmit()
  end
end

--- Calls the function that a request names and sends its answer.
-- @param context passed to the function as its first argument (usually the
--   client)
-- @tparam table functions the functions by name, each called as
--   `fn(context, sendResult, arguments, message)`; a function returns
--   "long_pull" to answer later without holding an engine thread
-- @tparam table message the request, as the dispatcher gives it
--   (`message.uri` is the function's name)
-- @param response the response (`ZoHttpServer` HttpResponse)
-- @usage
-- FUNCTIONS.wait = function(context, sendResult, arguments)
--   ZoEventLoop.postASAP(function()
--     ZoEventLoop.sleep(tonumber(arguments.seconds) or 1)
--     sendResult("done")
--   end)
--   return "long_pull"
-- end
local function asyncCall(context, functions, message, response)
  local name = message.uri
  local fn = name and functions[name]
  if fn == nil then
    log:warnf("Access to unsupported function: %s", name)
    sendErrorPage(response, 404, "Unknown function: %s", name)
    return
  end
  local arguments = buildArguments(message)
  local sendResult = makeSender(response)
  local ok, result = pcall(fn, context, sendResult, arguments, message)
  if not ok then
    sendErrorPage(response, 503, "Service Unavailable: %s", result)
  elseif result == LONG_PULL then
    response:prepareForLongPull()
  end
end

export "RestAPI" {
  asyncCall = asyncCall,
}
