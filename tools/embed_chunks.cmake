# Writes a C++ file that holds compiled Lua chunks as byte arrays and one
# lookup function, FUNC(name, &len), that finds a chunk by its upper-case
# file name ("INFO.LUA"). Run at build time: cmake -DOUT=... -DFUNC=...
# -DCHUNKS="NAME1=path1|NAME2=path2" -P embed_chunks.cmake
string(REPLACE "|" ";" CHUNKS "${CHUNKS}")
set(body "")
set(table "")
set(i 0)
foreach(entry IN LISTS CHUNKS)
  string(REGEX REPLACE "=.*" "" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(APPEND body "static const unsigned char chunk_${i}[] = {${bytes}0};\n")
  string(APPEND table "  {\"${name}\", chunk_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the Lua sources by tools/embed_chunks.cmake; do not edit.
#include <stddef.h>
#include <string.h>
${body}
static const struct { const char *name; const unsigned char *data; size_t size; } chunks[] = {
${table}  {NULL, NULL, 0}
};
extern \"C\" __attribute__((visibility(\"default\")))
const unsigned char *${FUNC}(const char *name, size_t *len) {
  for (size_t i = 0; chunks[i].name != NULL; i++) {
    if (strcmp(chunks[i].name, name) == 0) {
      if (len != NULL) *len = chunks[i].size;
      return chunks[i].data;
    }
  }
  return NULL;
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
