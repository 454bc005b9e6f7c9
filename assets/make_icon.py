# Draws the application icon: a teal rounded square with a white upward arrow
# over a bar (an upload), anti-aliased by supersampling; writes PNGs and a
# multi-size ICO whose images are PNG-compressed.
import struct, zlib, sys
def png(w, h, rgba):
    raw = b''.join(b'\x00' + bytes(rgba[y*w*4:(y+1)*w*4]) for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
def inside(x, y):
    # unit square coordinates 0..1; returns colour or None
    r = 0.2
    cx = min(max(x, r), 1 - r); cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r: return None
    white = (255, 255, 255)
    # arrow head: triangle apex (0.5,0.18), base y=0.5 from 0.24 to 0.76
    if 0.18 <= y <= 0.5:
        half = (y - 0.18) / 0.32 * 0.26
        if abs(x - 0.5) <= half: return white
    # shaft
    if 0.5 <= y <= 0.68 and abs(x - 0.5) <= 0.09: return white
    # base bar
    if 0.75 <= y <= 0.84 and 0.22 <= x <= 0.78: return white
    return (15, 118, 110)  # teal
def render(n, ss=4):
    out = []
    for py in range(n):
        for px in range(n):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = inside((px + (sx + .5) / ss) / n, (py + (sy + .5) / ss) / n)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            k = ss * ss
            a = acc[3] / k
            if a: out += [round(acc[0] / (acc[3] / 255)), round(acc[1] / (acc[3] / 255)), round(acc[2] / (acc[3] / 255)), round(a)]
            else: out += [0, 0, 0, 0]
    return png(n, n, out)
sizes = [16, 24, 32, 48, 64, 256]
imgs = [render(s) for s in sizes]
hdr = struct.pack('<HHH', 0, 1, len(sizes)); off = 6 + 16 * len(sizes); ents = b''
for s, d in zip(sizes, imgs):
    ents += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(d), off); off += len(d)
open('marlivo-uploader.ico', 'wb').write(hdr + ents + b''.join(imgs))
open('marlivo-uploader-256.png', 'wb').write(imgs[-1])
open('marlivo-uploader-48.png', 'wb').write(imgs[3])
