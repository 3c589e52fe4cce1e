--[[ ZoURI: URI parsing.

parse(text) splits an absolute URI ("https://user@example.com:8443/a%20b?x=1#top")
or a reference without scheme ("/remote/list?x=1", "//host/path",
"list/all") and returns a table, or nil and a message when the text is not
a URI:

  scheme     in lower case; nil for a reference without scheme
  authority  the text between "//" and the path as written (user
             information and port included); nil when there is no "//"
  userinfo   the part of the authority before "@", or nil
  host       the host of the authority, an IPv6 literal without its
             brackets; nil without authority
  port       the port as a number; nil when the authority has none
  rawPath    the path as written, percent escapes kept. A URI with an
             authority and an empty path has the path "/"
             ("http://example.com" has rawPath "/"). A non-hierarchical URI
             (a scheme followed by something that does not begin with "/",
             such as "mailto:joe@example.com") has no rawPath and no path.
  path       rawPath with its percent escapes decoded
  opaque     the part after the scheme of a non-hierarchical URI
  query      the text after "?" up to "#", as written; nil without "?"
  fragment   the text after "#", as written; nil without "#"

Rejected: control characters anywhere; a scheme not made of a letter
followed by letters, digits, "+", "-" and "."; blanks or other characters
outside RFC 3986 in the authority; a port that is not a decimal number up
to 65535; an http or https URI without host. Blanks are tolerated in the
path, query and fragment, as decoded request paths carry them.
]]

local ZoURI = {}

local find, match, sub, lower = string.find, string.match, string.sub, string.lower

local function decodePercent(s)
  return (string.gsub(s, "%%(%x%x)", function(hex)
    return string.char(tonumber(hex, 16))
  end))
end

-- Fills userinfo, host and port from the authority; returns an error text.
local function parseAuthority(result, authority)
  local userinfo, hostport = match(authority, "^([^@]*)@(.*)$")
  if userinfo then
    result.userinfo = userinfo
  else
    hostport = authority
  end
  local host, portPart = match(hostport, "^%[([^%]]*)%](.*)$")
  if host then
    if not find(host, "^[%x:.]+$") and not find(host, "^[vV]%x+%.[%w%-%._~!$&'()*+,;=:]+$") then
      return "invalid IPv6 literal in " .. authority
    end
  else
    host, portPart = match(hostport, "^([^:]*)(.*)$")
    if not find(host, "^[%w%-%._~%%!$&'()*+,;=]*$") then
      return "invalid host in " .. authority
    end
  end
  if portPart ~= "" then
    local digits = match(portPart, "^:(%d*)$")
    if not digits then
      return "invalid port in " .. authority
    end
    if digits ~= "" then
      local port = tonumber(digits)
      if port > 65535 then
        return "port out of range in " .. authority
      end
      result.port = port
    end
  end
  result.host = host
  if userinfo and not find(userinfo, "^[%w%-%._~%%!$&'()*+,;=:]*$") then
    return "invalid user information in " .. authority
  end
  return nil
end

function ZoURI.parse(text)
  if type(text) ~= "string" then
    return nil, "expected a URI string, got " .. type(text)
  end
  if find(text, "[%z\1-\31\127]") then
    return nil, "URI contains a control character"
  end
  local result = {}
  local rest = text

  local hash = find(rest, "#", 1, true)
  if hash then
    result.fragment = sub(rest, hash + 1)
    rest = sub(rest, 1, hash - 1)
  end
  local question = find(rest, "?", 1, true)
  if question then
    result.query = sub(rest, question + 1)
    rest = sub(rest, 1, question - 1)
  end

  local scheme, hier = match(rest, "^([^/:]*):(.*)$")
  if scheme then
    if not find(scheme, "^%a[%w+%-.]*$") then
      return nil, "invalid scheme in " .. text
    end
    result.scheme = lower(scheme)
  else
    hier = rest
  end

  local authority, pathPart = match(hier, "^//([^/]*)(.*)$")
  if authority then
    result.authority = authority
    local problem = parseAuthority(result, authority)
    if problem then
      return nil, problem
    end
    if pathPart == "" then
      pathPart = "/"
    end
  else
    pathPart = hier
  end

  if (result.scheme == "http" or result.scheme == "https") and (result.host or "") == "" then
    return nil, "URL without host: " .. text
  end

  if result.scheme and not authority and sub(pathPart, 1, 1) ~= "/" then
    result.opaque = pathPart
  else
    result.rawPath = pathPart
    result.path = decodePercent(pathPart)
  end
  return result
end

return ZoURI
