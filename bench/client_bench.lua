-- The HTTP client's benchmark workloads, run by client_bench.sh:
--   zohost client_bench.lua download URL RUNS        seconds of each ZoHttpClient.get
--   zohost client_bench.lua upload URL FILE          seconds of one postMultipart, then peak RSS
--   zohost client_bench.lua sequential URL N         seconds for N gets, one after another
--   zohost client_bench.lua parallel URL N INFLIGHT  seconds for N gets, INFLIGHT at a time
-- Each prints "name value" lines.

local ZoHttpClient = import "ZoHttpClient"
local ZoEventLoop = import "ZoEventLoop"
local ZoDate = import "ZoDate"

local mode, url, extra, inflight = arg[1], arg[2], arg[3], tonumber(arg[4])

local function now()
  return ZoDate.timeIntervalSinceReferenceDate()
end

local function peakResidentKiB()
  local f = assert(io.open("/proc/self/status", "r"))
  local text = f:read("*a")
  f:close()
  return tonumber(string.match(text, "VmHWM:%s*(%d+)"))
end

if mode == "download" then
  for _ = 1, tonumber(extra) do
    local start = now()
    local body, headers = ZoHttpClient.get(url)
    assert(body, headers.error and headers.error.name)
    print(string.format("download_seconds %.4f %d", now() - start, #body))
    body = nil
    collectgarbage("collect")
  end
elseif mode == "upload" then
  local start = now()
  local body, headers = ZoHttpClient.postMultipart(url, { { name = "file", fileName = "big.bin", filePath = extra } })
  assert(body, headers.error and headers.error.name)
  print(string.format("upload_seconds %.4f %s", now() - start, body))
  print(string.format("peak_rss_kib %d", peakResidentKiB()))
elseif mode == "sequential" then
  local n = tonumber(extra)
  local start = now()
  for _ = 1, n do
    local body, headers = ZoHttpClient.get(url)
    assert(body and headers.status == 200, headers.error and headers.error.name)
  end
  print(string.format("sequential_seconds %.4f", now() - start))
elseif mode == "parallel" then
  local n = tonumber(extra)
  local done, started, finished = {}, 0, 0
  local start = now()
  local function launch()
    started = started + 1
    ZoHttpClient.asyncConnect({ url = url, verb = "GET", body = "", callback = function(body)
      assert(body, "a parallel get failed")
      finished = finished + 1
      if started < n then
        launch()
      elseif finished == n then
        ZoEventLoop.signalOne(done)
      end
    end })
  end
  for _ = 1, math.min(n, inflight or n) do
    launch()
  end
  if finished < n then
    ZoEventLoop.wait(done)
  end
  print(string.format("parallel_seconds %.4f", now() - start))
else
  error("usage: client_bench.lua download|upload|sequential|parallel URL ARG [INFLIGHT]")
end
