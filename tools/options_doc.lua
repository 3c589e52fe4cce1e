-- options_doc.lua: fills the options table into a page template.
--
--   lua5.1 options_doc.lua md|man ZOSERVE DESCRIPTIONS TEMPLATE OUT VERSION
--
-- The rows come from `ZOSERVE -h`, which prints the engine's own option
-- table, so the page lists exactly the options the engine takes; the text
-- of each comes from DESCRIPTIONS (doc/engine_options.txt). The template's
-- line "@OPTIONS@" becomes the table, and "@VERSION@" the project's version.

local format, zoserve, descriptionsPath, templatePath, outPath, version = ...
if not version or (format ~= "md" and format ~= "man") then
  io.stderr:write("usage: lua5.1 options_doc.lua md|man ZOSERVE DESCRIPTIONS TEMPLATE OUT VERSION\n")
  os.exit(2)
end

local function fail(message)
  io.stderr:write("options_doc: ", message, "\n")
  os.exit(1)
end

local function readFile(path)
  local file = io.open(path, "rb") or fail("cannot read " .. path)
  local text = file:read("*a")
  file:close()
  return text
end

-- Rows of `zoserve -h`: "  -S, -NAME   DEFAULT", "(none)" for no default.
local function optionRows()
  local pipe = io.popen(string.format("'%s' -h", zoserve:gsub("'", "'\\''")))
  local rows = {}
  for line in pipe:lines() do
    local short, name, default = line:match("^  %-(%S+), %-(%S+)%s+(.-)%s*$")
    if short then
      rows[#rows + 1] = { short = short, name = name, default = default ~= "(none)" and default or nil }
    end
  end
  pipe:close()
  if #rows == 0 then fail(zoserve .. " -h listed no options") end
  return rows
end

-- Paragraphs: the option's name on its first line, its text after it.
local function descriptions(text)
  local byName = {}
  for block in (text:gsub("\r", "") .. "\n\n"):gmatch("(.-)\n\n+") do
    local name, body = block:match("^(%w[%w_]*)\n(.+)$")
    if name then byName[name] = body:gsub("\n", " ") end
  end
  return byName
end

local renderers = {}

function renderers.md(rows, texts)
  local function cell(text)
    return (text:gsub("|", "\\|"))
  end
  local lines = { "| option | short | default | what it does |", "|---|---|---|---|" }
  for _, row in ipairs(rows) do
    lines[#lines + 1] = string.format("| `%s` | `%s` | %s | %s |", row.name, row.short,
      row.default and "`" .. cell(row.default) .. "`" or "none", cell(texts[row.name] or ""))
  end
  return table.concat(lines, "\n")
end

function renderers.man(rows, texts)
  -- roff: a backslash escapes, a line may not start with "." or "'";
  -- `literal` becomes bold.
  local function roff(text)
    text = text:gsub("\\", "\\e"):gsub("%-", "\\-")
    text = text:gsub("`([^`]*)`", "\\fB%1\\fR")
    return (text:gsub("^([.'])", "\\&%1"))
  end
  local lines = {}
  for _, row in ipairs(rows) do
    lines[#lines + 1] = ".TP"
    lines[#lines + 1] = string.format("\\fB\\-%s\\fR, \\fB\\-%s\\fR \\fIVALUE\\fR", roff(row.short),
                                      roff(row.name))
    local text = texts[row.name] and roff(texts[row.name]) .. " " or ""
    lines[#lines + 1] = text .. (row.default and "Default: \\fB" .. roff(row.default) .. "\\fR."
                                 or "No default.")
  end
  return table.concat(lines, "\n")
end

local table_text = renderers[format](optionRows(), descriptions(readFile(descriptionsPath)))
local page = readFile(templatePath)
local filled, count = page:gsub("\n@OPTIONS@\n", function() return "\n" .. table_text .. "\n" end)
if count ~= 1 then fail(templatePath .. " needs one line @OPTIONS@") end
filled = filled:gsub("@VERSION@", function() return version end)
local out = io.open(outPath, "wb") or fail("cannot write " .. outPath)
out:write(filled)
out:close()
