#!/usr/bin/env python3
# Writes debug_escapes.cpp beside it: the code points that a record's debug
# text writes as \u{...}: controls, format characters, surrogates, private
# use, unassigned, separators other than the blank, and grapheme extenders
# (combining marks and the few others that attach to the character before).
#   python3 src/lib/records/gen_debug_escapes.py [--check] [--unicode-version VERSION]
import pathlib
import sys
import unicodedata

# A generator leaves nothing beside the sources, not even its module's bytecode.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "platform" / "common"))
import unicode_gen  # noqa: E402

ESCAPED_CATEGORIES = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}
# Grapheme extenders that are neither Mn nor Me (Python's database has no
# Other_Grapheme_Extend): look them over when moving to another version.
OTHER_GRAPHEME_EXTEND = [
    (0x09BE, 0x09BE), (0x09D7, 0x09D7), (0x0B3E, 0x0B3E), (0x0B57, 0x0B57),
    (0x0BBE, 0x0BBE), (0x0BD7, 0x0BD7), (0x0CC2, 0x0CC2), (0x0CD5, 0x0CD6),
    (0x0D3E, 0x0D3E), (0x0D57, 0x0D57), (0x0DCF, 0x0DCF), (0x0DDF, 0x0DDF),
    (0x1B35, 0x1B35), (0x200C, 0x200C), (0x302E, 0x302F), (0xFF9E, 0xFF9F),
    (0x1133E, 0x1133E), (0x11357, 0x11357), (0x114B0, 0x114B0), (0x114BD, 0x114BD),
    (0x115AF, 0x115AF), (0x11930, 0x11930), (0x1D165, 0x1D165), (0x1D16E, 0x1D172),
    (0xE0020, 0xE007F),
]
other = {cp for a, b in OTHER_GRAPHEME_EXTEND for cp in range(a, b + 1)}


def escaped(cp):
    if cp == 0x20:
        return False
    cat = unicodedata.category(chr(cp))
    return cat in ESCAPED_CATEGORIES or cat in ("Mn", "Me") or cp in other


ranges = []
for cp in range(0x110000):
    if not escaped(cp):
        continue
    if ranges and ranges[-1][1] + 1 == cp:
        ranges[-1][1] = cp
    else:
        ranges.append([cp, cp])


def write_tables(f):
    f.write('#include "records/debug_escapes.hpp"\n\nnamespace vvt::detail {\n\n')
    f.write("extern const CodeRange kDebugEscaped[] = {\n")
    for a, b in ranges:
        f.write(f"    {{0x{a:X}, 0x{b:X}}},\n")
    f.write("};\n")
    f.write(f"extern const std::size_t kDebugEscaped_count = {len(ranges)};\n\n")
    f.write("}  // namespace vvt::detail\n")


unicode_gen.run(__file__, pathlib.Path(__file__).with_name("debug_escapes.cpp"), write_tables)
