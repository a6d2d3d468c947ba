#!/usr/bin/env bash
# Draws the application's icons and the page's pictures with ImageMagick.
# Output: icons/*.png, icons/icon.ico, icons/icon.icns and ui/static/*.png.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The real ImageMagick, not a wrapper that may sit earlier on PATH.
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
icons="$root/icons"
static="$root/ui/static"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$icons" "$static"

# A rounded square in one colour with a white "V", drawn at 512 x 512.
# $1 colour, $2 output, $3 extra drawing (white strokes) for a product mark.
draw() {
	local colour="$1" out="$2" extra="${3:-}"
	"$convert" -size 512x512 xc:none \
		-fill "$colour" -draw "roundrectangle 16,16 495,495 96,96" \
		-fill none -stroke white -strokewidth 56 \
		-draw "stroke-linecap round stroke-linejoin round polyline 136,136 256,368 376,136 $extra" \
		-define png:color-type=6 "$out"
}

# The application: red with a plain "V".
draw '#D32328' "$work/app.png"
# The products, in the colours of their lists in the page.
draw '#007bff' "$work/lvx.png"
draw '#D32328' "$work/server.png" "line 176,440 336,440"
draw '#fd7e14' "$work/client.png" "circle 256,440 256,444"

"$convert" "$work/lvx.png" -resize 256x256 -strip -depth 8 "$static/LVX Icon.png"
"$convert" "$work/server.png" -resize 256x256 -strip -depth 8 "$static/Crewcast Server Icon.png"
"$convert" "$work/client.png" -resize 256x256 -strip -depth 8 "$static/Crewcast Client Icon.png"
# The page's icon is grey with alpha.
"$convert" "$work/app.png" -resize 128x128 -colorspace Gray -strip -depth 8 \
	-define png:color-type=4 "$static/favicon.png"

"$convert" "$work/app.png" -resize 32x32 -strip -depth 8 -define png:color-type=6 "$icons/32x32.png"
"$convert" "$work/app.png" -resize 128x128 -strip -depth 8 -define png:color-type=6 "$icons/128x128.png"
"$convert" "$work/app.png" -resize 256x256 -strip -depth 8 -define png:color-type=6 "$icons/128x128@2x.png"
"$convert" "$work/app.png" -resize 16x16 -strip -depth 8 -define png:color-type=6 "$work/16.png"
"$convert" "$work/app.png" -resize 48x48 -strip -depth 8 -define png:color-type=6 "$work/48.png"
"$convert" "$work/app.png" -resize 512x512 -strip -depth 8 -define png:color-type=6 "$work/512.png"

# ICO and ICNS are packed by hand: the window decodes the ICO's first image as a
# plain 32-bit DIB, and no ICNS writer is needed this way.
python3 - "$icons" "$work" <<'PY'
import struct, subprocess, sys, zlib
icons, work = sys.argv[1], sys.argv[2]

def rgba(path, size):
    px = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "RGBA:-"],
                        check=True, capture_output=True).stdout
    assert len(px) == size * size * 4, path
    return px

def dib(path, size):
    px = rgba(path, size)
    rows = [px[y * size * 4:(y + 1) * size * 4] for y in range(size)]
    xor = bytearray()
    for row in reversed(rows):  # bottom-up rows, BGRA
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    and_mask = bytes(mask_stride * size)  # alpha carries transparency
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + bytes(xor) + and_mask

entries = [(32, dib(f"{icons}/32x32.png", 32)),
           (16, dib(f"{work}/16.png", 16)),
           (48, dib(f"{work}/48.png", 48)),
           (256, open(f"{icons}/128x128@2x.png", "rb").read())]
out = struct.pack("<HHH", 0, 1, len(entries))
offset = 6 + 16 * len(entries)
for size, data in entries:
    dim = 0 if size >= 256 else size
    out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
for _, data in entries:
    out += data
open(f"{icons}/icon.ico", "wb").write(out)

chunks = [(b"ic07", f"{icons}/128x128.png"), (b"ic08", f"{icons}/128x128@2x.png"),
          (b"ic09", f"{work}/512.png")]
body = b"".join(kind + struct.pack(">I", 8 + len(d)) + d
                for kind, d in ((k, open(p, "rb").read()) for k, p in chunks))
open(f"{icons}/icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY

echo "icons drawn into $icons and $static"
