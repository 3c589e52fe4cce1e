--[[ ZoFileUtils: file-system queries.

fileAttributesAtPath(path) returns a table about the file or directory at
path (symbolic links are followed):
  fileSize              size in bytes
  isDirectory           true for a directory
  fileModificationDate  time of the last change, in ZoDate's time base
                        (seconds since 2001-01-01 00:00 UTC, with fraction)
A path that cannot be examined (missing, no permission) raises an error
that names the path and the reason, e.g.
  "fileAttributesAtPath: /tmp/x: No such file or directory".
]]

local ZoDate = import "ZoDate"

local ZoFileUtils = {}

function ZoFileUtils.fileAttributesAtPath(path)
  if type(path) ~= "string" then
    error("fileAttributesAtPath: expected a path string, got " .. type(path), 2)
  end
  if string.find(path, "%z") then
    error("fileAttributesAtPath: path contains a zero byte: " .. string.format("%q", path), 2)
  end
  local st, message = _ZoSys.stat(path)
  if not st then
    error("fileAttributesAtPath: " .. message, 2)
  end
  return {
    fileSize = st.size,
    isDirectory = st.isDirectory,
    fileModificationDate = ZoDate.timeFromPosixTime(st.mtime),
  }
end

return ZoFileUtils
