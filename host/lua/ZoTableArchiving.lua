--[[ ZoTableArchiving: tables written as Lua source.

archiveNameAndTableToString(name, t) returns Lua source that assigns a copy
of t to the global `name` when it is run:

  s = {
  	"first",
  	2,
  	flag = true,
  	nested = {
  		x = 1.5,
  	},
  	["two words"] = "a\000b",
  }

The text is the same for equal tables: the array part 1..n comes first in
order, then the other keys sorted: numbers ascending, then strings in byte
order, then false before true. Strings are quoted binary-safe: backslash,
double quote, CR, LF and tab by their escapes, other control bytes and DEL
as three-digit decimal escapes; bytes of 128 and above stay as they are, so
UTF-8 text stays readable. Numbers are written exactly, in the shortest of
15 to 17 significant digits that reads back as the same number; infinities
and NaN as 1/0, -1/0, 0/0.
Metatables are not archived, and a table met twice (not in a cycle) is
written twice, so the copy does not share it.

Errors, each naming the place of the value (s.nested[3]): a value or key
that is a function, userdata or thread; a table key; a table that contains
itself (a cycle); nesting deeper than 100 tables (which the Lua parser could
not read back); a name that is not a Lua identifier.
]]

-- Native (host/table_archive.cpp): the REST service archives every result
-- it sends.
local native = require "C:ZoTableArchiving_openNative"

return {
  archiveNameAndTableToString = native.archiveNameAndTableToString,
}
