import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def plugin_path():
    return os.environ["ZENTIQ_PLUGIN"]


def programme(channels, frames, rate, seed):
    """float32 (frames, channels): noise and tones whose level moves by tens
    of dB, with loud bursts and a stretch of silence, different per channel,
    so that the limiter attacks, holds, releases and adapts."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    x = np.empty((frames, channels), dtype=np.float64)
    for c in range(channels):
        level = 10 ** ((-24 + 24 * np.sin(2 * np.pi * (0.7 + 0.3 * c) * t + c)) / 20)
        tone = np.sin(2 * np.pi * (110 + 70 * c) * t)
        x[:, c] = level * (0.6 * rng.standard_normal(frames) + 0.8 * tone)
        for start in rng.integers(0, frames, 6):
            x[start : start + rate // 50, c] *= 4
    x[frames // 3 : frames // 3 + rate // 10] = 0
    return x.astype(np.float32)


def write_pcm16(path, x, rate):
    """x (frames, channels) as a 16-bit PCM WAV file (the stdlib's writer)."""
    import wave

    with wave.open(str(path), "wb") as w:
        w.setnchannels(x.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(x, -1, 32767 / 32768) * 32768).astype("<i2").tobytes())


@pytest.fixture(scope="session")
def tool():
    return os.environ["ZENTIQ_TOOL"]


def file_bytes(path):
    """The bytes of a file, with the time stamp of a WAV file's PEAK chunk
    (the second the encoder wrote it, which libsndfile adds to float WAV
    files) zeroed: two writes of the same samples agree on all the rest."""
    import struct

    with open(path, "rb") as f:
        raw = bytearray(f.read())
    if raw[:4] == b"RIFF" and raw[8:12] == b"WAVE":
        pos = 12
        while pos + 8 <= len(raw):
            size = struct.unpack("<I", raw[pos + 4 : pos + 8])[0]
            if raw[pos : pos + 4] == b"PEAK":
                raw[pos + 12 : pos + 16] = bytes(4)
            pos += 8 + size + (size & 1)
    return bytes(raw)
