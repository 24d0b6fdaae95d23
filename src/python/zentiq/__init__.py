"""Look-ahead brick-wall peak limiting of numpy arrays and sound files.

Limiter(channels, sample_rate, ...)
    One instance of the mono, stereo or 5.1 plug-in, fed block by block:
    the LADSPA plug-in's output, bit for bit, delay included.

Arrays are float32, shaped (frames, channels) ("interleaved", the default)
or (channels, frames) ("planar"); see help(zentiq.Limiter).
"""

from ._zentiq import Limiter

Limiter.__module__ = __name__

__all__ = ["Limiter"]
