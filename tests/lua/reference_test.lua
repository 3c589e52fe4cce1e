-- The reference pages against the modules: every function that a public
-- module exports, and every method of a class it exports, has an entry in
-- the module's LDoc comments. The modules are those of doc/config.ld; the
-- entries are what LDoc itself reads from them.

local support = dofile("test_support.lua")

local SOURCE = assert(os.getenv("NET_CLIENT_SOURCE_DIR"), "NET_CLIENT_SOURCE_DIR is not set")

-- doc/config.ld, with the paths of its file list made absolute.
local function referenceConfig()
  local chunk = assert(loadfile(SOURCE .. "/doc/config.ld"))
  local config = {}
  setfenv(chunk, config)()
  for i, path in ipairs(config.file) do
    config.file[i] = SOURCE .. "/doc/" .. path
  end
  return config
end

-- module name -> set of documented item names, as LDoc reads them with the
-- settings of doc/config.ld (the pages' folder and topics left out).
local function documentedItems(config)
  local dir = support.tempDir()
  local lines, quoted = {}, {}
  for i, path in ipairs(config.file) do
    quoted[i] = string.format("%q", path)
  end
  lines[1] = "file = { " .. table.concat(quoted, ", ") .. " }"
  for key, value in pairs(config) do
    if type(value) ~= "table" and key ~= "dir" then
      lines[#lines + 1] = string.format("%s = %s", key,
        type(value) == "string" and string.format("%q", value) or tostring(value))
    end
  end
  support.writeFile(dir .. "/config.ld", table.concat(lines, "\n") .. "\n")
  local out, rc, err = support.run(string.format("cd %s && LUA_PATH=%s ldoc --filter ldoc_entries.list -c config.ld .",
    support.quote(dir), support.quote(SOURCE .. "/tests/lua/fixtures/?.lua;;")))
  support.removeTree(dir)
  checkeq(rc, 0, "ldoc failed: " .. tostring(err))
  local items = {}
  for module, name in out:gmatch("(%S+) (%S+)\n") do
    items[module] = items[module] or {}
    items[module][name] = true
  end
  return items
end

local function isClass(value)
  return type(value) == "table" and rawget(value, "__name") ~= nil
end

-- The public functions of a class or a module table: names without a
-- leading underscore; a class's init is its call, described with the class.
local function addFunctions(names, owner, what)
  for key, value in pairs(owner) do
    if type(key) == "string" and not key:match("^_") and key ~= "init" then
      if type(value) == "function" then
        names[#names + 1] = what .. key
      end
    end
  end
end

-- "Module.name" and "Class:method" for everything a module exports.
local function exportedNames(moduleName)
  local module = import(moduleName)
  check(type(module) == "table", moduleName .. " exports no table")
  local names = {}
  addFunctions(names, module, moduleName .. (isClass(module) and ":" or "."))
  for key, value in pairs(module) do
    if isClass(value) and value ~= module then
      names[#names + 1] = moduleName .. "." .. key
      addFunctions(names, value, moduleName .. "." .. key .. ":")
    end
  end
  table.sort(names)
  return names
end

case("every export of the public modules has a reference entry", function()
  local config = referenceConfig()
  local documented = documentedItems(config)
  local missing = {}
  for _, path in ipairs(config.file) do
    local moduleName = path:match("([^/]+)%.lua$")
    local items = documented[moduleName] or {}
    for _, name in ipairs(exportedNames(moduleName)) do
      if not items[name:gsub("^.*[.:]", "")] then
        missing[#missing + 1] = name
      end
    end
  end
  checkeq(table.concat(missing, ", "), "", "exports without a reference entry")
end)
