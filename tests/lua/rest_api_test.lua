-- The REST interface: arguments from body and query string, the result text,
-- the error pages, the result sender and long pull, over a service of its own.

local fx = dofile("http_fixture.lua")
local ZoEventLoop = import "ZoEventLoop"
local ZoHttpService = import "ZoHttpService"
local RestAPI = import "RestAPI"

-- A REST client on a service of its own; gives the port.
local function serve(functions, context)
  local service = ZoHttpService("127.0.0.1:0")
  fx.track(service.commander)
  local client = { async = true }
  function client:GET(message, response)
    RestAPI.asyncCall(context or self, functions, message, response)
  end
  client.POST = client.GET
  assert(service:spawn("api", client))
  return service.commander.dynamic_port
end

-- Runs a result text as Lua and gives what it leaves in s.
local function resultOf(text)
  local chunk = assert(loadstring(text))
  local env = {}
  setfenv(chunk, env)()
  return env.s
end

local function post(port, target, body)
  local file = os.tmpname()
  local f = assert(io.open(file, "wb"))
  f:write(body)
  f:close()
  local r = fx.get(port, target, "--data-binary @" .. file)
  os.remove(file)
  return r
end

local function capture()
  local calls = {}
  local functions = {
    args = function(_, sendResult, arguments)
      table.insert(calls, arguments)
      sendResult(true)
    end,
  }
  return calls, functions
end

fx.case("arguments: query pieces, decoding, skipped pieces, body and precedence", function()
  local calls, functions = capture()
  local port = serve(functions)
  local rows = {
    { query = "a=1&b=x%20y&c", expect = { a = "1", b = "x y" } },
    { query = "k=v=w", expect = { k = "v" } },
    { query = "p=a+b%21&=x&e=&%41=%42", expect = { p = "a b!", A = "B" } },
    { body = "return { a = 2, n = 5 }", query = "a=3", expect = { a = "3", n = 5 } },
    { body = "return { list = { 1, 2, 'three', { deep = true } }, ['key x'] = -1.5e2, z = nil }",
      expect = { list = { 1, 2, "three", { deep = true } }, ["key x"] = -150 } },
    { body = "-- arguments\nreturn { s = \"tab\\tnul\\0end\\65\\\nnext\", l = [[\nlong]] };",
      expect = { s = "tab\tnul\0endA\nnext", l = "long" } },
    { body = "return 42", query = "q=1", expect = { q = "1" } },
    -- A key given twice keeps the value Lua keeps: list items are stored
    -- after the keyed fields of their batch of 50.
    { body = "return { 'x', [1] = true, [2] = 'y', 'z', [3] = 3, nil }",
      expect = { "x", "z" } },
    { body = "return -- a comment ends at a carriage return too\r{ a = 1 }", expect = { a = 1 } },
    { body = "return { [[\r\n1\r\r\n2\n\r\n3]] }", expect = { "1\n\n2\n\n3" } },
    -- Read in linear time (these took seconds to minutes of the main thread):
    -- a long query piece, and a chain of exponents in the body.
    { query = string.rep("q", 12000) .. "=1", expect = { [string.rep("q", 12000)] = "1" } },
    { body = "return { x = " .. string.rep("1e+", 100000) .. "1 }", expect = {} },
  }
  for i, row in ipairs(rows) do
    local target = "/api/args" .. (row.query and "?" .. row.query or "")
    local r = row.body and post(port, target, row.body) or fx.get(port, target)
    checkeq(r.status, 200, "row " .. i)
    check(deepEqual(calls[i], row.expect), "row " .. i .. ": arguments as expected")
  end
end)

fx.case("a body that is not pure data is not run and leaves the arguments empty", function()
  local calls, functions = capture()
  local port = serve(functions)
  local marker = os.tmpname()
  os.remove(marker)
  local bodies = {
    string.format("return { a = os.execute('touch %s') }", marker),
    "return { a = b }",
    "return setmetatable({}, {})",
    "x = 1 return { a = 1 }",
    "return { f = function() end }",
    "return { a = 1 } .. {}",
    "return { a = 'unfinished }",
    "return " .. string.rep("{", 150) .. string.rep("}", 150),
  }
  local log = fx.captureLog(function()
    for i, body in ipairs(bodies) do
      checkeq(post(port, "/api/args?q=" .. i, body).status, 200, body)
    end
  end)
  for i, body in ipairs(bodies) do
    check(deepEqual(calls[i], { q = tostring(i) }), body)
  end
  checkeq(io.open(marker), nil, "nothing in a body runs")
  check(string.find(log, "DEBUG RestAPI", 1, true), "a debug line for each refused body")
  check(string.find(log, "Loading request content: return { a = b }", 1, true), log)
end)

fx.case("the result text runs back as Lua and leaves the result in s", function()
  local results = {
    { 1, "two", { three = 3, [4] = false }, "bin\0\r\n\"" },
    "plain string",
    12.5,
  }
  local functions = {
    result = function(_, sendResult, arguments)
      sendResult(results[tonumber(arguments.i)])
    end,
    typed = function(_, sendResult)
      sendResult("{\"json\": true}", "application/json")
    end,
  }
  local port = serve(functions)
  for i, result in ipairs(results) do
    local r = fx.get(port, "/api/result?i=" .. i)
    checkeq(r.header["content-type"], "text/plain")
    checkeq(r.header["content-length"], tostring(#r.body))
    check(string.find(r.body, "\ns = s[ 1 ]", 1, true), r.body)
    check(deepEqual(resultOf(r.body), result), "result " .. i .. " reads back")
  end
  local typed = fx.get(port, "/api/typed")
  checkeq(typed.body, "{\"json\": true}")
  checkeq(typed.header["content-type"], "application/json")
  -- The default headers stand in front of the sender's two.
  checkeq(typed.lines[2], "Connection: keep-alive")
  checkeq(typed.lines[5], "Content-Type: application/json")
  checkeq(typed.lines[6], "Content-Length: 14")
end)

fx.case("error pages: unknown function, failing function, HTML escaped", function()
  local functions = {
    fails = function()
      error("broken <b>&</b>", 0)
    end,
    unserializable = function(_, sendResult)
      sendResult({ f = print })
    end,
  }
  local port = serve(functions)
  local r
  local log = fx.captureLog(function()
    r = fx.get(port, "/api/nope")
  end)
  checkeq(r.status, 404)
  checkeq(r.reason, "Not Found")
  checkeq(r.body, "<H1>404</H1>Unknown function: nope")
  checkeq(r.header["content-type"], "text/html")
  checkeq(r.header["content-length"], tostring(#r.body))
  check(string.find(log, "WARN  RestAPI: Access to unsupported function: nope", 1, true), log)

  local evil = fx.get(port, "/api/%3Cscript%3Ealert(1)%3C%2Fscript%3E")
  checkeq(evil.status, 404)
  checkeq(evil.body, "<H1>404</H1>Unknown function: &lt;script&gt;alert(1)&lt;/script&gt;")

  local failed = fx.get(port, "/api/fails")
  checkeq(failed.status, 503)
  checkeq(failed.reason, "Service Unavailable")
  checkeq(failed.body, "<H1>503</H1>Service Unavailable: broken &lt;b&gt;&amp;&lt;/b&gt;")

  local unserializable = fx.get(port, "/api/unserializable")
  checkeq(unserializable.status, 503)
end)

fx.case("the sender counts once; a kept sender answers after asyncCall returned", function()
  local kept
  local functions = {
    twice = function(_, sendResult)
      sendResult("first")
      sendResult("second")
    end,
    later = function(context, sendResult, _, message)
      check(context.marker, "the context of asyncCall")
      checkeq(message.uri, "later")
      kept = sendResult
    end,
  }
  local port = serve(functions, { marker = true })
  checkeq(resultOf(fx.get(port, "/api/twice").body), "first")
  local job = fx.curlJob(port, "/api/later")
  fx.waitFor(function() return kept ~= nil end, "the function to keep its sender")
  ZoEventLoop.sleep(0.05)
  kept("late")
  checkeq(resultOf(fx.curlResult(job).body), "late")
end)

fx.case("long pull: 40 parked calls leave the two workers free", function()
  local parked = {}
  local functions = {
    park = function(_, sendResult)
      table.insert(parked, sendResult)
      return "long_pull"
    end,
    wait = function(_, sendResult, arguments)
      ZoEventLoop.postASAP(function()
        ZoEventLoop.sleep(0.1)
        sendResult({ waited = arguments.tag })
      end)
      return "long_pull"
    end,
  }
  local port = serve(functions)
  local pulled = fx.get(port, "/api/wait?tag=one")
  checkeq(resultOf(pulled.body).waited, "one")

  local jobs = {}
  for i = 1, 40 do
    jobs[i] = fx.curlJob(port, "/api/park")
  end
  fx.waitFor(function() return #parked == 40 end, "40 parked calls")
  -- Past the first 24 slots a long pull still gets one of its own.
  local later
  local log = fx.captureLog(function()
    later = fx.get(port, "/api/wait?tag=two")
  end)
  checkeq(resultOf(later.body).waited, "two")
  check(string.find(log, "Long-pull async request initiated for async_number 40", 1, true), log)
  for i, send in ipairs(parked) do
    send(i)
  end
  local seen = {}
  for _, job in ipairs(jobs) do
    local n = resultOf(fx.curlResult(job).body)
    check(type(n) == "number" and not seen[n], "each parked call gets its own answer")
    seen[n] = true
  end
end)

local ECHO = {
  echo = function(_, sendResult, arguments)
    sendResult(arguments)
  end,
}

fx.case("1000 idle connections leave the two workers free for echo", function()
  local port = serve(ECHO)
  local base = os.tmpname()
  -- 1000 connections that send nothing, held until the release file is there.
  local job = fx.spawn(string.format("%s ../support/held_clients.py %d 1000 %s --until %s", fx.PYTHON, port,
                                     fx.quote(base .. ".ready"), fx.quote(base .. ".release")))
  fx.waitFor(function() return fx.readFile(base .. ".ready") ~= nil or fx.done(job) end,
             "1000 connections to open")
  for i = 1, 3 do
    checkeq(resultOf(fx.get(port, "/api/echo?text=hi" .. i).body).text, "hi" .. i)
  end
  fx.writeFile(base .. ".release", "")
  local out, rc = fx.finish(job)
  os.remove(base)
  os.remove(base .. ".ready")
  os.remove(base .. ".release")
  checkeq(rc, 0)
  checkeq(out, "0\n0\n") -- nothing asked, and none closed: no deadline came
end)

fx.case("100 echo calls on one kept connection, GET and POST by turns", function()
  local port = serve(ECHO)
  local steps = {}
  for i = 1, 100 do
    local text
    if i % 2 == 0 then
      local body = "return { text = 'post" .. i .. "' }"
      text = string.format("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s", #body, body)
    else
      text = string.format("GET /api/echo?text=get%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", i)
    end
    table.insert(steps, { "send", text })
    table.insert(steps, { "reply" })
  end
  table.insert(steps, { "closed" })
  local outcomes, rc = fx.kept(port, steps)
  checkeq(rc, 0)
  for i = 1, 100 do
    checkeq(outcomes[i].status, 200, "call " .. i)
    checkeq(outcomes[i].connection, "keep-alive", "call " .. i)
    checkeq(resultOf(outcomes[i].body).text, (i % 2 == 0 and "post" or "get") .. i, "call " .. i)
  end
  checkeq(outcomes[101], false, "the connection stays")
end)
