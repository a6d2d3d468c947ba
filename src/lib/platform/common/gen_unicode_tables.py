#!/usr/bin/env python3
# Writes unicode_tables.cpp beside it: lower-case mappings and the two
# properties the final-sigma rule needs, taken from this Python's own Unicode
# database so both platforms lower-case text the same way.
#   python3 src/lib/platform/common/gen_unicode_tables.py [--check] [--unicode-version VERSION]
import pathlib
import sys

# A generator leaves nothing beside the sources, not even its module's bytecode.
sys.dont_write_bytecode = True
import unicode_gen  # noqa: E402

SIGMA = "\u03a3"
FINAL = "\u03c2"


def chars():
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        yield cp, chr(cp)


single = []   # (code point, lower-case code point)
multi = []    # (code point, lower-case text)
ignorable = []
cased = []
for cp, c in chars():
    low = c.lower()
    if cp != 0x03A3 and low != c:
        if len(low) == 1:
            single.append((cp, ord(low)))
        else:
            multi.append((cp, low))
    # Derived from how this Python applies the final-sigma rule.
    t1 = ("A" + c + SIGMA).lower().endswith(FINAL)
    t2 = (c + SIGMA).lower().endswith(FINAL)
    if t1 and not t2:
        ignorable.append(cp)
    elif t2:
        cased.append(cp)


def ranges(cps):
    out = []
    for cp in cps:
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def emit_ranges(name, cps, f):
    rs = ranges(cps)
    f.write(f"extern const CodeRange {name}[] = {{\n")
    for a, b in rs:
        f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
    f.write("};\n")
    f.write(f"extern const std::size_t {name}_count = {len(rs)};\n\n")


def write_tables(f):
    f.write('#include "unicode_tables.hpp"\n\nnamespace vvt::platform::detail {\n\n')
    f.write("extern const LowerPair kLowerSingle[] = {\n")
    for a, b in single:
        f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
    f.write("};\n")
    f.write(f"extern const std::size_t kLowerSingle_count = {len(single)};\n\n")
    f.write("extern const LowerText kLowerMulti[] = {\n")
    for a, s in multi:
        enc = "".join("\\x%02X" % b for b in s.encode("utf-8"))
        f.write(f'    {{0x{a:X}, "{enc}"}},\n')
    f.write("};\n")
    f.write(f"extern const std::size_t kLowerMulti_count = {len(multi)};\n\n")
    emit_ranges("kCaseIgnorable", ignorable, f)
    emit_ranges("kCased", cased, f)
    f.write("}  // namespace vvt::platform::detail\n")


unicode_gen.run(__file__, pathlib.Path(__file__).with_name("unicode_tables.cpp"), write_tables)
