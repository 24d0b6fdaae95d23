"""zentiq.Limiter against the LADSPA plug-in run by a host (ladspa_host)."""

import threading

import numpy as np
import pytest
import zentiq
from conftest import programme
from ladspa_host import Plugin

RATE = 44100
FRAMES = RATE  # a second: every adaptation period and hold runs

SETTINGS = [  # channels, isp, threshold, ceiling, link
    (1, False, -9.0, -0.3, "quad-center"),
    (1, True, -14.5, -1.0, "quad-center"),
    (2, False, -12.0, 0.0, "quad-center"),
    (2, True, -6.3, -2.0, "quad-center"),
    (6, False, -10.0, -0.5, "all"),
    (6, True, -8.0, -1.0, "center-to-quad"),
]

# How the module is fed: block sizes (a list repeats), array layout, in place.
FEEDS = [
    ([1], "interleaved", False),
    ([7], "planar", True),
    ([4096], "interleaved", True),
    ([1, 300, 4097, 13, 64, 9000, 2], "planar", False),
    ([1000, 1, 4096, 7, 12345], "interleaved", True),
    ([FRAMES], "interleaved", False),
]


def blocks(sizes, frames):
    start, i = 0, 0
    while start < frames:
        n = min(sizes[i % len(sizes)], frames - start)
        yield start, n
        start, i = start + n, i + 1


def feed(lim, x, sizes, layout, in_place):
    """Runs x (frames, channels) through lim in blocks; returns the output."""
    out = np.empty_like(x)
    for start, n in blocks(sizes, len(x)):
        part = (x[start : start + n] if layout == "interleaved" else x[start : start + n].T).copy()
        y = lim.process(part, layout=layout, in_place=in_place)
        if in_place:
            assert y is part
        out[start : start + n] = y if layout == "interleaved" else y.T
    return out


def reference(plugin_path, x, channels, isp, threshold, ceiling, link):
    ref = Plugin(plugin_path, channels, RATE)
    ref.set(threshold_db=threshold, ceiling_db=ceiling, isp=isp, link=link)
    return ref.run(x.T).T


@pytest.mark.parametrize("channels,isp,threshold,ceiling,link", SETTINGS)
def test_bit_identical_to_the_plugin_for_any_blocks(plugin_path, channels, isp, threshold, ceiling, link):
    x = programme(channels, FRAMES, RATE, seed=channels * 10 + isp)
    want = reference(plugin_path, x, channels, isp, threshold, ceiling, link)
    # The limiter acts on this signal: the output is not the delayed input.
    assert np.abs(want).max() <= 10 ** (ceiling / 20) * 1.0001
    assert np.abs(x).max() > 10 ** (threshold / 20) * 2
    for sizes, layout, in_place in FEEDS:
        lim = zentiq.Limiter(channels, RATE, threshold, ceiling, isp, link)
        got = feed(lim, x, sizes, layout, in_place)
        assert got.tobytes() == want.tobytes(), (sizes, layout, in_place)


def test_mono_takes_one_dimensional_arrays(plugin_path):
    x = programme(1, FRAMES, RATE, seed=3)
    want = reference(plugin_path, x, 1, True, -12.0, -1.0, "quad-center")[:, 0]
    lim = zentiq.Limiter(1, RATE, threshold_db=-12.0, ceiling_db=-1.0, isp=True)
    flat = x[:, 0].copy()
    assert lim.process(flat[:5000]).tobytes() == want[:5000].tobytes()
    assert lim.process(flat[5000:], in_place=True) is not None
    assert flat[5000:].tobytes() == want[5000:].tobytes()


# Control changes between calls, as (frame, control, value): the plug-in
# takes them at the start of the next block, the module at the next call.
CHANGES = {
    2: [(0, "isp", True), (9000, "threshold_db", -18.0), (20000, "isp", False), (20001, "ceiling_db", -3.0),
        (30000, "threshold_db", 0.0), (35000, "isp", True)],
    6: [(0, "link", "none"), (8000, "threshold_db", -15.0), (16000, "link", "all"), (24000, "isp", True),
        (32000, "link", "center-to-quad"), (40000, "ceiling_db", -6.0)],
}


@pytest.mark.parametrize("channels", [2, 6])
def test_controls_changed_between_calls(plugin_path, channels):
    x = programme(channels, FRAMES, RATE, seed=7)
    lim = zentiq.Limiter(channels, RATE, threshold_db=-9.0)
    ref = Plugin(plugin_path, channels, RATE)
    ref.set(threshold_db=-9.0, ceiling_db=0.0, isp=False, link="quad-center")
    bounds = [f for f, _, _ in CHANGES[channels]] + [FRAMES]
    for (start, name, value), end in zip(CHANGES[channels], bounds[1:]):
        setattr(lim, name, value)
        assert getattr(lim, name) == value
        ref.set(**{name: value})
        got = lim.process(x[start:end])
        want = ref.run(x[start:end].T).T
        assert got.tobytes() == want.tobytes(), (start, name, value)


def test_reset_starts_again_from_silence():
    x = programme(2, 20000, RATE, seed=11)
    lim = zentiq.Limiter(2, RATE, threshold_db=-10.0, isp=True)
    first = lim.process(x)
    lim.process(x[::-1].copy())
    lim.reset()
    assert lim.process(x).tobytes() == first.tobytes()


# 2000 Hz: 2.5 frames of look-ahead, a half rounded down.
@pytest.mark.parametrize("rate,isp,latency", [(44100, False, 55), (48000, False, 60), (48000, True, 66),
                                               (96000, True, 126), (2000, False, 2)])
def test_latency_is_the_delay_of_the_output(rate, isp, latency):
    lim = zentiq.Limiter(2, rate, isp=isp)
    assert lim.latency == latency
    x = np.zeros((400, 2), dtype=np.float32)
    x[10] = [0.25, -0.125]  # far below the threshold: only delayed
    y = lim.process(x)
    assert np.flatnonzero(y[:, 0]).tolist() == [10 + latency]
    assert y[10 + latency, 0] == pytest.approx(0.25, rel=1e-2)
    lim.isp = not isp
    assert lim.latency == latency + (6 if not isp else -6)


def test_instances_run_at_once_on_threads(plugin_path):
    signals = [programme(2, FRAMES, RATE, seed=100 + i) for i in range(4)]
    want = [reference(plugin_path, x, 2, True, -12.0, -1.0, "quad-center") for x in signals]
    got = [None] * len(signals)
    start = threading.Barrier(len(signals))

    def work(i):
        lim = zentiq.Limiter(2, RATE, threshold_db=-12.0, ceiling_db=-1.0, isp=True)
        start.wait(timeout=60)
        got[i] = feed(lim, signals[i], [512], "interleaved", False)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert all(g is not None and g.tobytes() == w.tobytes() for g, w in zip(got, want))


def test_one_instance_shared_by_threads_takes_turns():
    # Calls from two threads on one instance run one after the other: the
    # output of every call is that of some order of the calls.
    x = programme(2, 4096, RATE, seed=5)
    lim = zentiq.Limiter(2, RATE, threshold_db=-12.0)
    outs = []

    def work():
        for _ in range(20):
            outs.append(lim.process(x))

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    serial = zentiq.Limiter(2, RATE, threshold_db=-12.0)
    expected = {serial.process(x).tobytes() for _ in range(40)}
    assert len(outs) == 40 and {o.tobytes() for o in outs} <= expected


def _limiter():
    return zentiq.Limiter(2, RATE)


STEREO = np.zeros((64, 2), dtype=np.float32)
BAD_ARRAYS = [  # what, array, layout, in_place, exception, words of the message
    ("float64", STEREO.astype(np.float64), "interleaved", False, TypeError, "float32"),
    ("int16", STEREO.astype(np.int16), "interleaved", False, TypeError, "float32"),
    ("three channels", np.zeros((64, 3), np.float32), "interleaved", False, ValueError, "(frames, 2)"),
    ("planar as interleaved", np.zeros((2, 64), np.float32), "interleaved", False, ValueError, "shape"),
    ("interleaved as planar", STEREO, "planar", False, ValueError, "(2, frames)"),
    ("one dimension", np.zeros(64, np.float32), "interleaved", False, ValueError, "shape"),
    ("three dimensions", np.zeros((4, 64, 2), np.float32), "interleaved", False, ValueError, "shape"),
    ("strided", np.zeros((128, 2), np.float32)[::2], "interleaved", False, ValueError, "contiguous"),
    ("Fortran order", np.asfortranarray(STEREO), "interleaved", False, ValueError, "contiguous"),
    ("layout name", STEREO, "rows", False, ValueError, "layout"),
    ("read-only in place", np.frombuffer(bytes(512), np.float32).reshape(64, 2), "interleaved", True, ValueError,
     "read-only"),
]


@pytest.mark.parametrize("what,x,layout,in_place,error,words", BAD_ARRAYS, ids=[b[0] for b in BAD_ARRAYS])
def test_bad_arrays_raise(what, x, layout, in_place, error, words):
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        _limiter().process(x, layout=layout, in_place=in_place)


@pytest.mark.parametrize("value,frame,channel", [(np.nan, 17, 1), (np.inf, 0, 0), (-np.inf, 63, 1)])
def test_non_finite_samples_raise_and_leave_the_instance_untouched(value, frame, channel):
    x = programme(2, 64, RATE, seed=2)
    lim, fresh = _limiter(), _limiter()
    bad = x.copy()
    bad[frame, channel] = value
    with pytest.raises(ValueError, match=f"frame {frame}, channel {channel}"):
        lim.process(bad, in_place=True)
    assert bad[frame, channel] != bad[frame, channel] or np.isinf(bad[frame, channel])
    assert np.array_equal(bad[np.arange(64) != frame], x[np.arange(64) != frame])
    with pytest.raises(ValueError, match=f"frame {frame}, channel {channel}"):
        lim.process(np.ascontiguousarray(bad.T), layout="planar")
    assert lim.process(x).tobytes() == fresh.process(x).tobytes()


BAD_SETTINGS = [  # constructor arguments, exception, words of the message
    ((3, RATE), ValueError, "1, 2 or 6"),
    ((0, RATE), ValueError, "1, 2 or 6"),
    ((2, 1999), ValueError, "2000 and 384000"),
    ((2, 384001), ValueError, "2000 and 384000"),
    ((2, 0), ValueError, "2000 and 384000"),
    ((2, -44100), ValueError, "2000 and 384000"),
    ((2, RATE, -30.5), ValueError, "threshold_db"),
    ((2, RATE, 0.0, 0.1), ValueError, "ceiling_db"),
    ((2, RATE, float("nan")), ValueError, "threshold_db"),
    ((6, RATE, 0.0, 0.0, False, "both"), ValueError, "link"),
    ((2, RATE, 0.0, 0.0, False, "all"), ValueError, "groups of 6 channels"),
    ((2, 44100.5), TypeError, ""),
]


@pytest.mark.parametrize("args,error,words", BAD_SETTINGS)
def test_bad_settings_raise(args, error, words):
    with pytest.raises(error, match=words):
        zentiq.Limiter(*args)


def test_bad_control_values_raise_and_keep_the_control():
    lim = zentiq.Limiter(6, RATE, threshold_db=-3.0, link="none")
    for name, value in [("threshold_db", 1.0), ("ceiling_db", -31.0), ("threshold_db", float("inf")),
                        ("link", "most")]:
        before = getattr(lim, name)
        with pytest.raises(ValueError, match=name.split("_")[0]):
            setattr(lim, name, value)
        assert getattr(lim, name) == before
    with pytest.raises(AttributeError):
        lim.latency = 3


def test_help_shows_the_interface():
    text = zentiq.Limiter.__doc__ + zentiq.Limiter.process.__doc__
    for words in ["sample_rate", "threshold_db", "ceiling_db", "isp", "link", "latency", "in_place", "planar"]:
        assert words in text
