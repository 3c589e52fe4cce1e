--[[ ZoWorkspace: the desktop around the application.

openUrlInBrowser(url) opens an http or https URL in the user's browser by
starting "xdg-open" with the URL as its one argument, without a shell
between (nothing in the URL is interpreted), and returns at once; xdg-open
reports its own failures on standard error. Anything but a well-formed
http or https URL with a host raises an error naming the URL, and so does a
failure to start xdg-open at all.
]]

local ZoURI = import "ZoURI"

local ZoWorkspace = {}

local BROWSER_OPENER = "xdg-open"

function ZoWorkspace.openUrlInBrowser(url)
  if type(url) ~= "string" then
    error("openUrlInBrowser: expected a URL string, got " .. type(url), 2)
  end
  local parsed, problem = ZoURI.parse(url)
  if not parsed then
    error(string.format("openUrlInBrowser: not a valid URL (%s): %q", problem, url), 2)
  end
  if parsed.scheme ~= "http" and parsed.scheme ~= "https" then
    error(string.format("openUrlInBrowser: only http and https URLs can be opened, not %q", url), 2)
  end
  if string.find(url, "%s") then
    error(string.format("openUrlInBrowser: URL contains blanks: %q", url), 2)
  end
  local pid, message = _ZoSys.spawn({ BROWSER_OPENER, url })
  if not pid then
    error("openUrlInBrowser: " .. message, 2)
  end
end

return ZoWorkspace
