#!/usr/bin/env python3
"""Compares the loudness of two sounds: raw 16-bit little-endian mono files at one rate.

Cuts both into blocks, takes each block's RMS loudness, slides the shorter envelope
along the longer one and prints the best normalized correlation and its lag. The lag
is then refined below one block, since a recording rarely starts on a block boundary of
the song. Exits 0 when the correlation reaches the threshold, 1 when not, 2 on bad input.

    envelope-correlation.py RECORDED REFERENCE [--rate 44100] [--block-ms 10] [--threshold 0.9]
"""
import argparse
import array
import math
import operator
import sys


def read_samples(path):
    samples = array.array("h")
    with open(path, "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def envelope(samples, block, offset=0, count=None):
    available = (len(samples) - offset) // block
    count = available if count is None else min(count, available)
    result = []
    for i in range(count):
        chunk = samples[offset + i * block:offset + (i + 1) * block]
        result.append(math.sqrt(sum(map(operator.mul, chunk, chunk)) / block))
    return result


def best_correlation(long, short):
    """Best normalized correlation of SHORT with a window of LONG, and that window's start."""
    n = len(short)
    mean_s = sum(short) / n
    centred = [v - mean_s for v in short]
    norm_s = math.sqrt(sum(v * v for v in centred))
    # Running sums give each window's spread without summing it again.
    prefix, prefix_sq = [0.0], [0.0]
    for v in long:
        prefix.append(prefix[-1] + v)
        prefix_sq.append(prefix_sq[-1] + v * v)
    best, best_lag = -1.0, 0
    for lag in range(len(long) - n + 1):
        window_sum = prefix[lag + n] - prefix[lag]
        spread = (prefix_sq[lag + n] - prefix_sq[lag]) - window_sum * window_sum / n
        if spread <= 0 or norm_s == 0:
            continue
        # The centred short envelope sums to zero, so the window's mean drops out.
        dot = sum(map(operator.mul, centred, long[lag:lag + n]))
        r = dot / (norm_s * math.sqrt(spread))
        if r > best:
            best, best_lag = r, lag
    return best, best_lag


def refine(long_samples, short_env, lag, block):
    """Tries window starts within a block either side of LAG, a millisecond apart."""
    step = max(1, block // 10)
    best, best_start = -1.0, lag * block
    for start in range(max(0, (lag - 1) * block), (lag + 1) * block + 1, step):
        window = envelope(long_samples, block, start, len(short_env))
        if len(window) < len(short_env):
            break
        r, _ = best_correlation(window, short_env)
        if r > best:
            best, best_start = r, start
    return best, best_start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recorded")
    parser.add_argument("reference")
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--block-ms", type=int, default=10)
    parser.add_argument("--threshold", type=float, default=0.9)
    args = parser.parse_args()
    block = args.rate * args.block_ms // 1000
    recorded = read_samples(args.recorded)
    reference = read_samples(args.reference)
    if len(recorded) < 100 * block or len(reference) < 100 * block:
        print("too little sound to compare: %d and %d samples" % (len(recorded), len(reference)))
        return 2
    # The recording may hold the song more than once, or only part of it: the shorter
    # one slides along the longer one.
    if len(recorded) >= len(reference):
        long_samples, short_samples = recorded, reference
        where = "best where the song starts %.3f s into the recording"
    else:
        long_samples, short_samples = reference, recorded
        where = "best where the recording starts %.3f s into the song"
    short_env = envelope(short_samples, block)
    _, lag = best_correlation(envelope(long_samples, block), short_env)
    r, start = refine(long_samples, short_env, lag, block)
    verdict = "matches" if r >= args.threshold else "does NOT match"
    print("%s the song: loudness correlation %.3f (%d ms blocks; %s)"
          % (verdict, r, args.block_ms, where % (start / args.rate)))
    return 0 if r >= args.threshold else 1


if __name__ == "__main__":
    sys.exit(main())
