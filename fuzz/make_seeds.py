#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target: fuzz/corpus/<plug-in>/<name>.

Each seed is a short script in the target's input format (see zentiq_fuzz.cpp):
plug-in byte, sample-rate selector, activation byte, then operations. The
"lv2-" seeds drive the LV2 callbacks: plug-in byte + 3, an LV2 rate selector
(then the LADSPA one unless it picks an odd rate), a byte that leaves meters
unconnected, then as above.
"""
import os
import struct

PLUGINS = {"mono": (0, 1), "stereo": (1, 2), "5dot1": (2, 6)}  # index, channels
POOL = 12


def u8(v):
    return bytes([v & 0xFF])


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def f32(v):
    return struct.pack("<f", v)


def rate_list(i):  # index into the target's list of rates (selector % 4 != 0)
    return u8(i)


def rate_raw(v):
    return u8(0) + struct.pack("<Q", v)


def control(k, value):
    return u8(1) + u8(k) + u8(0) + f32(value)


def control_special(k, index):
    return u8(1) + u8(k) + u8(1) + u8(index)


def connect(ch, output, buffer):
    return u8(3) + u8(ch) + u8(1 if output else 0) + u8(buffer)


def stray_port():
    return u8(4) + struct.pack("<I", 7)


def run(frames, fill):
    return u8(5) + u8(1) + u16(frames) + fill * POOL


def run_short(frames, fill):
    return u8(5) + u8(0) + u8(frames) + fill * POOL


SQUARE = u8(7) + u16(50)
SPECIAL = u8(4) + u8(3) + u8(0)
ZERO = u8(0)
IMPULSES = u8(5) + u8(1) + u8(3) + u16(5) + u16(400) + u16(1000)
NOISE_HUGE = u8(6) + struct.pack("<I", 12345) + f32(1e30)
ALTERNATE = u8(3) + u8(1)
RAW = u8(2) + u8(3) + f32(0.9) + f32(float("inf")) + f32(-1e38) + f32(1e-42)


def seeds(index, channels):
    head = lambda rate: u8(index) + rate + u8(1)
    isp = 2 * (3 if channels == 6 else 1)  # the switch's place among the controls
    link = isp + 1
    yield "square", head(rate_list(9)) + run(2048, SQUARE) + run(1024, ALTERNATE)
    yield "isp-special", head(rate_list(10)) + control(isp, 1.0) + run(3000, SPECIAL) + \
        control(isp, 0.0) + run(500, SPECIAL)
    yield "in-place", head(rate_list(13)) + connect(0, True, 0) + \
        connect(channels - 1, True, 2 * (channels - 1)) + run(4096, NOISE_HUGE)
    yield "odd-controls", head(rate_list(9)) + control_special(0, 0) + control_special(1, 2) + \
        (control_special(link, 14) if channels == 6 else b"") + run(2000, IMPULSES) + \
        control(1, -30.0) + run(2000, RAW)
    yield "rates", head(rate_raw(0)) + run_short(0, ZERO) + u8(0) + run(700, SQUARE) + stray_port() + \
        run(700, RAW)
    yield "huge-rate", head(rate_raw(2**64 - 1)) + control(isp, 1.0) + run(1500, IMPULSES)
    yield "tiny-blocks", head(rate_list(5)) + b"".join(run_short(1, SPECIAL) for _ in range(40))
    yield "outputs-shared", head(rate_list(9)) + connect(0, True, 5) + \
        connect(channels - 1, True, 5) + control(1, -6.0) + run(3000, ALTERNATE)

    lv2 = lambda rate, meters: u8(index + 3) + rate + u8(meters) + u8(1)
    list_rate = lambda i: u8(1) + rate_list(i)  # LV2 selector 1: a rate of the LADSPA list
    odd_rate = lambda i: u8(3 * i)               # not a number, negative, infinite, ...
    yield "lv2-isp-switch", lv2(list_rate(10), 0) + control(0, -12.0) + control(isp, 1.0) + \
        run(700, SQUARE) + run_short(0, ZERO) + control(isp, 0.0) + run(1500, NOISE_HUGE) + \
        control(isp, 1.0) + b"".join(run_short(3, SPECIAL) for _ in range(20))
    yield "lv2-odd-rates", lv2(odd_rate(0), 0) + run(1000, IMPULSES) + u8(0) + run(500, RAW)
    yield "lv2-meters-unconnected", lv2(list_rate(13), 0xFF) + connect(0, True, 0) + \
        control(isp, 1.0) + run(4096, ALTERNATE) + stray_port() + run(300, SPECIAL)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, (index, channels) in PLUGINS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        for seed_name, data in seeds(index, channels):
            with open(os.path.join(folder, seed_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
