--[[ XeHttp: HTTP requests for SDK plug-ins.

A thin facade over ZoHttpClient: get, post, postMultipart and parseCookie
under their public names, and openUrlInBrowser, which the workspace
performs. post sends a string body as it is, or streams a function body
(called for each piece, ending with nil) of totalSize bytes; with any other
body it makes no request and returns nothing.
]]

local ZoWorkspace = import "ZoWorkspace"
local ZoHttpClient = import "ZoHttpClient"

local XeHttp = {}

function XeHttp.get(url, headers, timeout)
  return ZoHttpClient.get(url, headers, timeout)
end

function XeHttp.post(url, postBody, headers, method, timeout, totalSize)
  if type(postBody) == "string" then
    return ZoHttpClient.post(url, postBody, headers, method, timeout)
  elseif type(postBody) == "function" then
    return ZoHttpClient.post(url, nil, headers, method, timeout, postBody, totalSize)
  end
end

function XeHttp.postMultipart(url, content, headers, timeout, progress, omitDisposition)
  return ZoHttpClient.postMultipart(url, content, headers, timeout, progress, omitDisposition)
end

function XeHttp.openUrlInBrowser(url)
  ZoWorkspace.openUrlInBrowser(url)
end

function XeHttp.parseCookie(cookie, decode)
  return ZoHttpClient.parseCookie(cookie, decode)
end

export("XeHttp", XeHttp)
