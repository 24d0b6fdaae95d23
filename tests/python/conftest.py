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
