#!/usr/bin/python3
"""Measures the show's pictures and its song the way a viewer and a listener meet them.

Pictures: on real frames of a capture (scripts/capture.sh), one a second, as the
program draws them:
  - the contrast of the scroller's red (180,0,0) against what lies behind the text
    band (the rows from 40 to 290 design pixels above the bottom, where the
    240-pixel glyphs stand on their baseline at 100); the glyphs themselves and
    their edges are left out;
  - the warm band: for each column the golden pixels between row 360 and the text
    band;
  - the top edge above the sun: near-black pixels in the top 40 rows right of
    column 1300, where the sun's black silhouette would show.
Song: loudness, loudness range and true peak from ffmpeg's ebur128 filter, the
level of each octave band and of a few others (1-2.5 kHz, the air above 10 kHz)
against the whole, the level of each bar of the score, the level just before 76 s
(only the sea is left) and at 80 s, and the moments where the ship meets the picture,
computed from the boat's motion and its picture (and, with a capture, where the text
has scrolled out).

With --frames DIR it also saves stills every 5 seconds and 1:1 crops of the sun, the
top edge, the ship, the water's edge and the text, as PNG pictures, and song.png: the
song's waveform and spectrogram over the show's timeline, its moments marked.

  measure-assets.py ASSET_DIR [--capture FILE [--frames DIR]]
"""
import json
import re
import struct
import subprocess
import sys

import numpy as np

RED = (180, 0, 0)
TEXT_BAND = (1080 - 290, 1080 - 40)  # rows from the top
WARM_TOP = 360
# Crops of every still: name, left, top, width, height.
CROPS = (("sun", 1440, 0, 480, 400), ("top-edge", 1300, 0, 620, 80), ("ship", 0, 120, 1920, 560),
         ("water-edge", 960, 420, 960, 240), ("text", 0, 760, 1920, 320))


def capture_frames(video, every=1.0):
    """The capture's frames, one each `every` seconds, as (time, float RGB rows from
    the top, values 0..1)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "json", video], capture_output=True, text=True, check=True)
    stream = json.loads(probe.stdout)["streams"][0]
    width, height = stream["width"], stream["height"]
    decode = subprocess.Popen(["ffmpeg", "-v", "error", "-i", video, "-vf", f"fps=1/{every}:start_time=0",
                               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], stdout=subprocess.PIPE)
    size = width * height * 3
    index = 0
    while True:
        data = decode.stdout.read(size)
        if len(data) < size:
            break
        yield index * every, np.frombuffer(data, np.uint8).reshape(height, width, 3).astype(np.float64) / 255.0
        index += 1
    decode.wait()


def luminance(rgb):
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    return linear @ np.array([0.2126, 0.7152, 0.0722])


def text_mask(band):
    """The glyphs' pixels and the three pixels around them: red that stands out from
    the blue and purple of the sea, and darker in green and blue than any warm pale
    ground would be."""
    r, g, b = band[..., 0], band[..., 1], band[..., 2]
    glyph = ((r - np.maximum(g, b)) > 0.08) & (np.maximum(g, b) < 0.5)
    grown = glyph.copy()
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            grown |= np.roll(np.roll(glyph, dy, axis=0), dx, axis=1)
    return grown


def contrast_figures(frame):
    band = frame[TEXT_BAND[0]:TEXT_BAND[1]]
    behind = ~text_mask(band)
    red = luminance(np.array(RED) / 255.0)
    ground = luminance(band[behind])
    ratio = (np.maximum(red, ground) + 0.05) / (np.minimum(red, ground) + 0.05)
    return np.median(ratio), np.percentile(ratio, 5), np.mean(ratio >= 2.5) * 100


def warm_figures(frame):
    rgb = frame[WARM_TOP:TEXT_BAND[0]] * 255
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    counts = ((r >= 200) & (g >= 130) & (g - b >= 25)).sum(axis=0)
    return np.mean(counts >= 6) * 100, np.median(counts)


def top_edge_dark(frame):
    return int((frame[:40, 1300:].max(axis=2) < 0.08).sum())


def measure_pictures(video, folder=None):
    rows = []
    for time, frame in capture_frames(video):
        rows.append((time,) + contrast_figures(frame) + warm_figures(frame) + (top_edge_dark(frame),))
        if folder is not None and time % 5 == 0:
            save_stills(folder, time, frame)
    if not rows:
        raise SystemExit(f"{video}: no frames")
    table = np.array(rows)
    print(f"pictures, on {len(rows)} frames of {video} (one a second, rows from the top):")
    print(f"  text band contrast: median {np.median(table[:, 1]):4.2f}:1 (frames from {table[:, 1].min():4.2f} "
          f"to {table[:, 1].max():4.2f}), 5th percentile {np.median(table[:, 2]):4.2f}:1, "
          f"{np.median(table[:, 3]):5.1f}% of pixels >= 2.5:1")
    print(f"  warm band (rows {WARM_TOP}-{TEXT_BAND[0]}) in {np.median(table[:, 4]):5.1f}% of columns, "
          f"median {np.median(table[:, 5]):3.0f} rows")
    dark = table[:, 6]
    print(f"  top edge above the sun: near-black pixels in {np.count_nonzero(dark)} of {len(rows)} frames "
          f"(most {dark.max():.0f})")


def save_png(path, pixels):
    pixels = np.clip(np.round(pixels * 255), 0, 255).astype(np.uint8)
    subprocess.run(["convert", "-size", f"{pixels.shape[1]}x{pixels.shape[0]}", "-depth", "8", "rgb:-",
                    "-define", "png:exclude-chunks=gAMA,cHRM", path], input=pixels.tobytes(), check=True)


def save_stills(folder, time, frame):
    name = f"{folder}/still-{time:04.0f}s"
    save_png(f"{name}.png", frame)
    for crop, left, top, width, height in CROPS:
        save_png(f"{name}-{crop}.png", frame[top:top + height, left:left + width])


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


# The boat's motion (src/scene/uBoat.cpp, src/scene/uPlacement.hpp): it starts with
# its picture's left edge at -2500 design units and moves one unit right each drawn
# frame, drawn at half its picture's size; the sun's middle, at rest, stands at
# SunShownX(0.5).
BOAT_START, BOAT_SHRINK = -2500.0, 2.0
SUN_X = 1420 + 500 * (0.25 + (1920 / 1420) * 0.25)
# The score's bar: one swing of the sun (2 pi times 0.4 s).
BAR = 2 * np.pi * 0.4


def ship_columns(assets):
    """The ship's extent in its picture (texels from the left): the largest opaque
    shape (hull, rigging, sails, wake) and the hull's own row of most opaque texels."""
    with open(f"{assets}/TEX_BOAT", "rb") as f:
        data = f.read()
    offset, width, height = struct.unpack_from("<I", data, 10)[0], *struct.unpack_from("<ii", data, 18)
    alpha = np.frombuffer(data, np.uint8, width * height * 4, offset).reshape(height, width, 4)[::-1, :, 3]
    from scipy import ndimage
    shapes, count = ndimage.label(alpha > 100)
    ship = 1 + np.argmax(ndimage.sum(np.ones_like(alpha), shapes, range(1, count + 1)))  # not a gull
    columns = np.nonzero((shapes == ship).any(axis=0))[0]
    widest = np.argmax((alpha > 200).sum(axis=1))
    hull = np.nonzero(alpha[widest] > 200)[0]
    return width, columns.min(), columns.max(), hull.min(), hull.max()


def show_moments(assets, fps=62.5, text_end=None):
    """When the ship meets the picture, in seconds from the first frame, at `fps`."""
    width, left, right, stern, stem = ship_columns(assets)
    at = lambda texel, x: (x - BOAT_START - texel / BOAT_SHRINK) / fps  # frame where texel reaches design x
    moments = [("the bowsprit comes in", at(right, 0)), ("the hull's stem comes in", at(stem, 0)),
               ("the whole ship is in the picture", at(left, 0)), ("the stem passes the sun", at(stem, SUN_X)),
               ("the bowsprit reaches the right edge", at(right, 1920)),
               ("the ship's middle passes the sun", at((stern + stem) / 2, SUN_X)),
               ("the stern passes the sun", at(stern, SUN_X)), ("the hull has left", at(stern, 1920)),
               ("the ship and its wake have left", at(left, 1920)), ("its picture has left", at(0, 1920))]
    if text_end is not None:
        moments.append(("the text has scrolled out", text_end))
    return sorted(moments, key=lambda m: m[1])


def text_end_time(video):
    """The first second at which no red of the scroller is left in the text band."""
    last = None
    for time, frame in capture_frames(video):
        band = frame[TEXT_BAND[0]:TEXT_BAND[1]]
        red = (band[:, :, 0] > 0.5) & (band[:, :, 1] < 0.15) & (band[:, :, 2] < 0.15)
        if red.sum() > 50:
            last = time
    return None if last is None else last + 1


def save_song_picture(path, samples, rate, moments):
    """The waveform and the spectrogram over the show's timeline, its moments and the
    score's bars marked."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = np.arange(len(samples)) / rate
    figure, (wave, spectrum) = plt.subplots(2, 1, figsize=(16, 9), sharex=True,
                                            gridspec_kw={"height_ratios": [1, 2]})
    wave.plot(t[::20], samples[::20] / 32768, lw=0.3, color="#284b8c")
    wave.set_ylim(-1, 1)
    wave.set_ylabel("level")
    spectrum.specgram(samples / 32768, NFFT=4096, Fs=rate, noverlap=3072, cmap="magma", vmin=-130)
    spectrum.set_yscale("symlog", linthresh=200)
    spectrum.set_ylim(30, 20000)
    spectrum.set_ylabel("Hz")
    spectrum.set_xlabel("seconds from the first frame (the show ends at about 77 s)")
    for bar in range(int(t[-1] / BAR) + 1):
        spectrum.axvline(bar * BAR, color="white", lw=0.3, alpha=0.5)
    for i, (name, time) in enumerate(moments):
        for axis in (wave, spectrum):
            axis.axvline(time, color="#2ec27e", lw=1)
        wave.text(time, 0.95 - 0.17 * (i % 6), " " + name, fontsize=8, va="top")
    wave.axvline(77, color="red", lw=1)
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def measure_song(assets, folder=None, text_end=None):
    path = f"{assets}/SONG"
    rate, channels, bits, samples = read_wav(path)
    loudness, spread, peak = ebur128(path)
    print(f"song: {channels} channel(s), {bits} bits, {rate} Hz, {len(samples)} frames ({len(samples) / rate:.1f} s)")
    print(f"  loudness {loudness:.1f} LUFS (mono file; {loudness + 3:.1f} through a two-channel sink), "
          f"range {spread:.1f} LU, true peak {peak:.1f} dBTP")
    cells, edges = band_levels(samples, rate)
    print("  octave bands, dB under the whole: " + "  ".join(cells))
    print("  " + "; ".join(f"{name} {value:.1f} dB" for name, value in edges.items()))
    bar = BAR * rate
    levels = [10 * np.log10(np.mean(samples[int(i * bar):int((i + 1) * bar)] ** 2) / 32768 ** 2 + 1e-20)
              for i in range(int(len(samples) / bar) + 1)]
    print("  level of each bar of the score, dBFS RMS: " + " ".join(f"{b:.0f}" for b in levels))
    half = rate // 2
    halves = [10 * np.log10(np.mean(samples[i:i + half] ** 2) / 32768 ** 2 + 1e-20) for i in range(0, len(samples) - half, half)]
    print(f"  level at 75.5-76 s {halves[151]:.1f} dBFS, at 80-80.5 s {halves[160]:.1f} dBFS; "
          f"first and last sample {samples[0]:.0f}, {samples[-1]:.0f}")
    moments = show_moments(assets, text_end=text_end)
    print("  the picture's moments at 62.5 frames a second (60: 4 % later): " +
          "; ".join(f"{name} {time:.1f} s" for name, time in moments))
    if folder is not None:
        save_song_picture(f"{folder}/song.png", samples, rate, moments)


def main():
    args = sys.argv[1:]
    usage = "usage: measure-assets.py ASSET_DIR [--capture FILE [--frames DIR]]"
    if len(args) not in (1, 3, 5) or args[1::2] not in ([], ["--capture"], ["--capture", "--frames"]):
        raise SystemExit(usage)
    folder = args[4] if len(args) == 5 else None
    text_end = None
    if len(args) >= 3:
        measure_pictures(args[2], folder)
        text_end = text_end_time(args[2])
    measure_song(args[0], folder, text_end)


if __name__ == "__main__":
    main()
