"""32-bit float WAV files of numpy arrays, for limit(): written here, read
back from what the tool's job wrote (plain or extensible format)."""

import os
import struct

import numpy as np

_FLOAT = 3
_EXTENSIBLE = 0xFFFE
# The KSDATAFORMAT_SUBTYPE_IEEE_FLOAT GUID after its first two bytes.
_FLOAT_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
# Front left, front right, centre, LFE, back left, back right.
_MASKS = {1: 0x4, 2: 0x3, 6: 0x3F}


def frames_first(x, layout):
    """x as a C-contiguous (frames, channels) float32 array; raises as
    Limiter.process does for a wrong type, dtype, shape or sample."""
    if not isinstance(x, np.ndarray):
        raise TypeError(f"x must be a numpy array of float32, not {type(x).__name__}")
    if x.dtype != np.float32:
        raise TypeError(f"x must be a numpy array of float32, not {x.dtype} (convert with x.astype(numpy.float32))")
    if layout not in ("interleaved", "planar"):
        raise ValueError(f"layout must be 'interleaved' (frames, channels) or 'planar' (channels, frames), not {layout!r}")
    if x.ndim == 1:
        y = x.reshape(-1, 1)
    elif x.ndim == 2:
        y = x if layout == "interleaved" else x.T
    else:
        raise ValueError(f"x must have the shape (frames, channels) or (channels, frames), not {x.shape}")
    if y.shape[1] not in _MASKS:
        raise ValueError(f"x must have 1, 2 or 6 channels, not {y.shape[1]} (shape {x.shape}, layout={layout!r})")
    bad = np.flatnonzero(~np.isfinite(y.ravel()))
    if bad.size:
        frame, channel = divmod(int(bad[0]), y.shape[1])
        raise ValueError(
            f"x holds a sample that is not a finite number (NaN or infinite) at frame {frame}, channel {channel}"
        )
    return np.ascontiguousarray(y)


def scratch_folder():
    """A folder in memory where there is one, else the system's default."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def write_float(path, x, rate):
    frames, channels = x.shape
    data = x.astype("<f4", copy=False).tobytes()
    fmt = struct.pack("<HHIIHH", _EXTENSIBLE, channels, rate, rate * 4 * channels, 4 * channels, 32)
    fmt += struct.pack("<HHI", 22, 32, _MASKS[channels]) + struct.pack("<H", _FLOAT) + _FLOAT_GUID_TAIL
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"fact" + struct.pack("<II", 4, frames) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body) + len(data)) + body)
        f.write(data)


def read_float(path):
    """The (frames, channels) float32 samples of a 32-bit float WAV file."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, channels, data = 12, None, None
    while pos + 8 <= len(raw):
        tag, size = raw[pos : pos + 4], struct.unpack("<I", raw[pos + 4 : pos + 8])[0]
        chunk = raw[pos + 8 : pos + 8 + size]
        if tag == b"fmt ":
            tag_format, channels = struct.unpack("<HH", chunk[:4])
            bits = struct.unpack("<H", chunk[14:16])[0]
            if tag_format == _EXTENSIBLE:
                tag_format = struct.unpack("<H", chunk[24:26])[0]
            if tag_format != _FLOAT or bits != 32:
                raise ValueError(f"{path}: not 32-bit float samples")
        elif tag == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    if channels is None or data is None:
        raise ValueError(f"{path}: no format or no samples")
    return np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(-1, channels)
