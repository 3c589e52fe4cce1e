--[[ ZoSystemInfo: facts about the machine.

  getOSVersion()    the kernel version as a list of numbers, from uname's
                    release: "6.1.0-18-amd64" gives { 6, 1, 0 }, so that
                    table.concat(getOSVersion(), ".") is "6.1.0"
  architecture()    uname's machine name, e.g. "x86_64" or "aarch64"
  is64Bit()         true when the host runs as a 64-bit program
  getNetworkInfo()  { ip_addresses = list } with one entry per address of
                    each interface that is up, loopback interfaces left out,
                    in the system's order:
                      { type = "inet" or "inet6", address = "192.168.1.20",
                        interface = "eth0" }
                    IPv6 link-local addresses carry their zone ("fe80::1%eth0").
                    The list is read anew at each call.
]]

local ZoSystemInfo = {}

local unameInfo

local function uname()
  if not unameInfo then
    local info, message = _ZoSys.uname()
    if not info then
      error("ZoSystemInfo: " .. message, 3)
    end
    unameInfo = info
  end
  return unameInfo
end

function ZoSystemInfo.getOSVersion()
  local version = {}
  local numbers = string.match(uname().release, "^[%d.]+") or ""
  for n in string.gmatch(numbers, "%d+") do
    version[#version + 1] = tonumber(n)
  end
  if #version == 0 then
    version[1] = 0
  end
  return version
end

function ZoSystemInfo.architecture()
  return uname().machine
end

function ZoSystemInfo.is64Bit()
  return _ZoSys.pointerSize == 8
end

function ZoSystemInfo.getNetworkInfo()
  local entries, message = _ZoSys.getifaddrs()
  if not entries then
    error("getNetworkInfo: " .. message, 2)
  end
  local addresses = {}
  for _, e in ipairs(entries) do
    if e.up and not e.loopback then
      addresses[#addresses + 1] = { type = e.family, address = e.address, interface = e.name }
    end
  end
  return { ip_addresses = addresses }
end

return ZoSystemInfo
