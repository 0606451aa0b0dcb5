#!/usr/bin/python3
"""Measures the built pictures and song the way a viewer and a listener meet them.

Pictures: the background, sun and water are put together as the program draws
them (nearest-neighbour sampling, the water's top edge at its lowest, resting and
highest place for a run at 62.5 frames a second), and two figures are taken:
  - the contrast of the scroller's red (180,0,0) against the water behind the
    text band (the rows from 40 to 290 design pixels above the bottom, where the
    240-pixel glyphs stand on their baseline at 100);
  - the warm band seen above the water: for each column the golden pixels
    between row 360 (below the sun's disc) and the water's edge.
Song: loudness, loudness range and true peak from ffmpeg's ebur128 filter, the
level of each octave band and of a few others (1-2.5 kHz, the air above 10 kHz)
against the whole, the level of each of its 15 bars, the loudness of the loop's
first two seconds against its last two (heard one after the other at the seam,
and the show ends on the first two), and the step at the loop's seam against the
99th percentile of all steps.

With --frames DIR it also saves, as PPM pictures, the whole scene with the
boat where it is seen whole at 62.5 frames a second: the water at rest with the
boat rocked 1 degree, at its highest with the boat upright, and at its lowest
with the boat rocked the full 2 degrees, which lifts the bow the most.

  measure-assets.py ASSET_DIR [--frames DIR]
"""
import re
import struct
import subprocess
import sys

import numpy as np

WIDTH, HEIGHT = 1920, 1080
RED = (180, 0, 0)
# The water quad's top edge in normalized device units: 1.5 at rest, and about
# 0.1875 of sway either way about a middle that the clock's phase sets, again up
# to 0.1875 off, at 62.5 drawn frames a second.
WATER_TOPS = {"lowest": 1.125, "rest": 1.5, "highest": 1.875}
TEXT_BAND = (HEIGHT - 290, HEIGHT - 40)  # rows from the top
WARM_TOP = 360


def read_bmp(path):
    """A 32-bit BMP as float RGBA rows from the top, values 0..1."""
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    pixels = np.frombuffer(data, np.uint8, width * height * 4, offset).reshape(height, width, 4)
    rgba = pixels[::-1, :, [2, 1, 0, 3]].astype(np.float64) / 255.0
    return rgba


def over(dest, src):
    """Blends src over dest with the source's alpha, as the program's blending does."""
    a = src[..., 3:4]
    dest[..., :3] = src[..., :3] * a + dest[..., :3] * (1 - a)


def sample_rect(texture, left, top, width, height, tint=None):
    """The texture drawn over the rectangle (design pixels, y from the top) by
    nearest-neighbour sampling; a layer of the frame's size, transparent outside."""
    layer = np.zeros((HEIGHT, WIDTH, 4))
    th, tw = texture.shape[:2]
    xs = np.arange(WIDTH) + 0.5
    ys = np.arange(HEIGHT) + 0.5
    u = np.floor((xs - left) / width * tw).astype(int)
    v = np.floor((ys - top) / height * th).astype(int)
    cols = (u >= 0) & (u < tw)
    rows = (v >= 0) & (v < th)
    patch = texture[np.ix_(v[rows], u[cols])]
    if tint is not None:
        patch = patch.copy()
        patch[..., :3] = tint
    layer[np.ix_(rows, cols)] = patch
    return layer


def water_layer(water, top):
    """The water quad from the window's bottom up to the top edge (NDC)."""
    layer = np.zeros((HEIGHT, WIDTH, 4))
    ndc = 1 - 2 * (np.arange(HEIGHT) + 0.5) / HEIGHT
    v = (ndc + 1) / (top + 1)
    rows = (v >= 0) & (v < 1)
    texel_rows = water.shape[0] - 1 - np.floor(v[rows] * water.shape[0]).astype(int)
    u = np.floor((np.arange(WIDTH) + 0.5) / WIDTH * water.shape[1]).astype(int)
    layer[rows] = water[np.ix_(texel_rows, u)]
    return layer, rows


def scene(background, sun, water, top, boat=None):
    """Background, sun at rest (no swing, bob -300), the boat layer if given, and
    water, as design pixels."""
    frame = background[..., :3].copy()
    left, width = 1420 - 500 * (1920 / 1420 - 1) / 4, 500 * 1920 / 1420
    over(frame, sample_rect(sun, left, HEIGHT - 1560, width, 540, tint=(0, 0, 0)))
    over(frame, sample_rect(sun, left, HEIGHT - 1110, width, 540))
    if boat is not None:
        over(frame, boat)
    layer, _ = water_layer(water, top)
    over(frame, layer)
    return frame, layer[..., 3]


BOAT_WIDTH, BOAT_HEIGHT = 2927.5, 555.5  # drawn at half the picture's size


def boat_layer(boat, x0, rock):
    """The boat quad of the drawn frame whose left edge is x0, turned by rock
    degrees about its pivot above the quad, as the boat layer places it."""
    bottom = 1480 + 3 * np.sin(x0 / 5) - boat.shape[0]
    qx, qy = x0 + BOAT_WIDTH / 2, bottom + BOAT_HEIGHT * 1.5
    a = np.radians(rock)
    px = np.arange(WIDTH)[None, :] + 0.5 - qx
    py = (HEIGHT - np.arange(HEIGHT)[:, None] - 0.5) - qy
    ux = qx + np.cos(a) * px + np.sin(a) * py  # turned back by -rock
    uy = qy - np.sin(a) * px + np.cos(a) * py
    col = np.floor((ux - x0) / BOAT_WIDTH * boat.shape[1]).astype(int)
    row = np.floor((uy - bottom) / BOAT_HEIGHT * boat.shape[0]).astype(int)
    inside = (col >= 0) & (col < boat.shape[1]) & (row >= 0) & (row < boat.shape[0])
    layer = np.zeros((HEIGHT, WIDTH, 4))
    layer[inside] = boat[boat.shape[0] - 1 - row[inside], col[inside]]
    return layer


def whole_boat_frames(boat):
    """The painted ship's first and last column, in design pixels from the quad's
    left edge."""
    columns = np.nonzero(boat[..., 3].max(axis=0) > 0.1)[0]
    return columns[0] / 2, (columns[-1] + 1) / 2


def save_ppm(path, frame):
    pixels = np.clip(np.round(frame * 255), 0, 255).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (pixels.shape[1], pixels.shape[0]))
        f.write(pixels.tobytes())


def save_frames(assets, folder):
    background = read_bmp(f"{assets}/TEX_BACKGROUND")
    sun = read_bmp(f"{assets}/TEX_SUN")
    water = read_bmp(f"{assets}/TEX_WATER")
    boat = read_bmp(f"{assets}/TEX_BOAT")
    # In drawn frame n the quad's left edge is at n - 2500.
    stern, bow = whole_boat_frames(boat)
    first, last = int(np.ceil(2500 - stern)), int(np.floor(2500 + WIDTH - bow))
    x0 = np.floor(WIDTH / 2 - (stern + bow) / 2)
    print(f"frames: the ship is {bow - stern:.0f} design pixels long and centred in drawn frame {x0 + 2500:.0f} "
          f"({(x0 + 2500) / 62.5:.1f} s at 62.5 frames a second);")
    if first <= last:
        print(f"  it is seen whole from frame {first} to {last} ({first / 62.5:.1f} s to {last / 62.5:.1f} s)")
    else:
        print("  it is never seen whole")
    for name, rock in (("rest", 1), ("highest", 0), ("lowest", 2)):
        frame, _ = scene(background, sun, water, WATER_TOPS[name], boat_layer(boat, x0, rock))
        save_ppm(f"{folder}/scene-{name}.ppm", frame)


def luminance(rgb):
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    return linear @ np.array([0.2126, 0.7152, 0.0722])


def contrast_figures(frame):
    red = luminance(np.array(RED) / 255.0)
    band = luminance(frame[TEXT_BAND[0]:TEXT_BAND[1]])
    ratio = (red + 0.05) / (band + 0.05)
    return np.median(ratio), np.percentile(ratio, 5), np.mean(ratio >= 2.5) * 100


def warm_figures(frame, water_alpha):
    rgb = frame * 255
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    warm = (r >= 200) & (g >= 130) & (g - b >= 25)
    opaque = water_alpha > 0.5
    edge = np.where(opaque.any(axis=0), opaque.argmax(axis=0), HEIGHT)
    counts = np.array([warm[WARM_TOP:max(WARM_TOP, e), x].sum() for x, e in enumerate(edge)])
    return np.median(edge), np.mean(counts >= 6) * 100, np.median(counts)


def measure_pictures(assets):
    background = read_bmp(f"{assets}/TEX_BACKGROUND")
    sun = read_bmp(f"{assets}/TEX_SUN")
    water = read_bmp(f"{assets}/TEX_WATER")
    print("pictures (design pixels, rows from the top; water at its lowest, resting and highest place):")
    for name, top in WATER_TOPS.items():
        frame, alpha = scene(background, sun, water, top)
        median, worst, share = contrast_figures(frame)
        edge, columns, rows = warm_figures(frame, alpha)
        print(f"  water {name:8} top {top:5.3f}: text band contrast median {median:4.2f}:1, "
              f"5th percentile {worst:4.2f}:1, {share:5.1f}% of pixels >= 2.5:1")
        print(f"  {'':29}water edge at row {edge:5.0f}; warm band (rows {WARM_TOP}-edge) in {columns:5.1f}% of columns, "
              f"median {rows:3.0f} rows")


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    position = 12
    rate = channels = bits = None
    while position + 8 <= len(data):
        tag, size = data[position:position + 4], struct.unpack_from("<I", data, position + 4)[0]
        body = position + 8
        if tag == b"fmt ":
            _, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, body)
        elif tag == b"data":
            samples = np.frombuffer(data, "<i2", size // 2, body).astype(np.float64)
            return rate, channels, bits, samples
        position = body + size + (size & 1)
    raise SystemExit(f"{path}: no data chunk")


def ebur128(path):
    run = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", path, "-filter_complex",
                          "ebur128=peak=true", "-f", "null", "-"], capture_output=True, text=True, check=True)
    summary = run.stderr[run.stderr.rfind("Summary:"):]
    value = lambda key: float(re.search(key + r":\s+(-?[\d.]+|-inf)", summary).group(1))
    return value("I"), value("LRA"), value("Peak")


def band_levels(samples, rate):
    """Welch power spectrum; octave bands and a few edges, in dB under the whole."""
    size = 8192
    window = np.hanning(size)
    frames = len(samples) // size
    power = np.zeros(size // 2 + 1)
    for i in range(frames * 2 - 1):
        chunk = samples[i * size // 2:i * size // 2 + size]
        power += np.abs(np.fft.rfft(chunk * window)) ** 2
    freqs = np.fft.rfftfreq(size, 1 / rate)
    total = power[freqs > 20].sum()
    level = lambda lo, hi: 10 * np.log10(max(power[(freqs >= lo) & (freqs < hi)].sum(), 1e-30) / total)
    octaves = [63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000]
    cells = [f"{c if c < 1000 else str(c // 1000) + 'k'}:{level(c / 2 ** 0.5, c * 2 ** 0.5):6.1f}" for c in octaves]
    edges = {"1-2.5 kHz": level(1000, 2500), "above 8 kHz": level(8000, rate / 2), "above 10 kHz": level(10000, rate / 2),
             "16-18.5 kHz": level(16000, 18500), "above 20 kHz": level(20000, rate / 2)}
    return cells, edges


def k_weighted_loop(samples, rate):
    """The looped signal through the loudness meter's two filters (BS.1770), applied
    around the ring in the frequency domain, as the song sounds when it repeats."""
    def response(b, a, z):
        return (b[0] + b[1] / z + b[2] / z ** 2) / (a[0] + a[1] / z + a[2] / z ** 2)
    z = np.exp(2j * np.pi * np.fft.rfftfreq(len(samples), 1 / rate) / rate)
    k = np.tan(np.pi * 1681.974450955533 / rate)
    vh, q = 10 ** (3.999843853973347 / 20), 0.7071752369554196
    vb, a0 = vh ** 0.4996667741545416, 1 + k / q + k * k
    shelf = response([(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0],
                     [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0], z)
    k, q = np.tan(np.pi * 38.13547087602444 / rate), 0.5003270373238773
    a0 = 1 + k / q + k * k
    high = response([1, -2, 1], [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0], z)
    return np.fft.irfft(np.fft.rfft(samples) * shelf * high, len(samples))


def measure_song(assets):
    path = f"{assets}/SONG"
    rate, channels, bits, samples = read_wav(path)
    loudness, spread, peak = ebur128(path)
    print(f"song: {channels} channel(s), {bits} bits, {rate} Hz, {len(samples)} frames")
    print(f"  loudness {loudness:.1f} LUFS (mono file; {loudness + 3:.1f} through a two-channel sink), "
          f"range {spread:.1f} LU, true peak {peak:.1f} dBTP")
    cells, edges = band_levels(samples, rate)
    print("  octave bands, dB under the whole: " + "  ".join(cells))
    print("  " + "; ".join(f"{name} {value:.1f} dB" for name, value in edges.items()))
    # 15 bars, each as long as one swing of the sun (2 pi times 0.4 s); the last
    # one holds its breath for the rest of the loop.
    bars = 15
    bar = 2 * np.pi * 0.4 * rate
    levels = [10 * np.log10(np.mean(samples[int(i * bar):int((i + 1) * bar) if i < bars - 1 else len(samples)] ** 2) / 32768 ** 2) for i in range(bars)]
    print("  level of each bar, dBFS RMS: " + " ".join(f"{b:.0f}" for b in levels))
    # The show ends about two seconds into its third pass, so the loop's first two
    # seconds are also the last heard; across the seam they should match the two before.
    weighted = k_weighted_loop(samples, rate) / 32768
    two = 2 * rate
    ends = [-0.691 + 10 * np.log10(np.mean(part ** 2)) for part in (weighted[:two], weighted[-two:])]
    print(f"  first two seconds {ends[0]:.1f} LUFS, last two {ends[1]:.1f} LUFS: {ends[0] - ends[1]:+.1f} LU")
    steps = np.abs(np.diff(samples))
    seam = abs(samples[0] - samples[-1])
    print(f"  seam step {seam:.0f}; 99th percentile of all steps {np.percentile(steps, 99):.0f}; "
          f"largest step {steps.max():.0f}")


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] != "--frames"):
        raise SystemExit("usage: measure-assets.py ASSET_DIR [--frames DIR]")
    measure_pictures(sys.argv[1])
    measure_song(sys.argv[1])
    if len(sys.argv) == 4:
        save_frames(sys.argv[1], sys.argv[3])


if __name__ == "__main__":
    main()
