"""lua_text.py: Lua literals of the Python clients' outcomes, which print a
Lua chunk for the suites to load."""


def lua_string(data):
    """A Lua string literal of the bytes, every byte outside printable ASCII,
    a quote or a backslash written as a decimal escape."""
    out = ['"']
    for b in data:
        if 32 <= b < 127 and b not in (34, 92):
            out.append(chr(b))
        else:
            out.append("\\%03d" % b)
    out.append('"')
    return "".join(out)
