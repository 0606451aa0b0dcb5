#!/usr/bin/env python3
"""The page's icon: a square of the show's composed scene (a 32-bit BMP made by the
asset generator) around the sun and the ship's sails, scaled down by averaging, written
as an RGB PNG.

    make-icon.py SCENE.bmp ICON.png
"""
import struct
import sys
import zlib

SIZE = 64
# The square's left, top and side in the 1920 x 1080 scene.
LEFT, TOP, SIDE = 1200, 0, 720


def read_bmp(path):
    data = open(path, 'rb').read()
    if data[:2] != b'BM':
        sys.exit(f'{path}: not a BMP')
    offset = struct.unpack_from('<I', data, 10)[0]
    width, height = struct.unpack_from('<ii', data, 18)
    bits = struct.unpack_from('<H', data, 28)[0]
    if bits != 32:
        sys.exit(f'{path}: {bits} bits a pixel, not 32')
    return data, offset, width, height


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data, offset, width, height = read_bmp(sys.argv[1])
    if LEFT + SIDE > width or TOP + SIDE > abs(height):
        sys.exit(f'{sys.argv[1]}: {width} x {height} is too small for the icon')
    step = SIDE // SIZE
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # PNG filter: none
        for x in range(SIZE):
            total = [0, 0, 0]
            for dy in range(step):
                sy = TOP + y * step + dy
                # A positive height stores the rows bottom up.
                stored = abs(height) - 1 - sy if height > 0 else sy
                at = offset + (stored * width + LEFT + x * step) * 4
                for dx in range(step):
                    b, g, r = data[at + dx * 4:at + dx * 4 + 3]
                    total[0] += r
                    total[1] += g
                    total[2] += b
            row += bytes(v // (step * step) for v in total)
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))

    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 2, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))
    with open(sys.argv[2], 'wb') as out:
        out.write(png)


main()
