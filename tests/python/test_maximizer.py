"""zentiq.Maximizer against the LADSPA plug-ins run in series by a host
(ladspa_host) at the stage controls the Maximizer reports."""

import numpy as np
import pytest
import zentiq
from conftest import programme
from ladspa_host import Plugin
from test_limiter import FEEDS, FRAMES, RATE, feed


class Series:
    """Four plug-in instances; the first n run one after another. A stage
    that joins when n grows starts activated, as a new chain's stages do."""

    def __init__(self, plugin_path, channels, rate):
        self.stages = [Plugin(plugin_path, channels, rate) for _ in range(4)]
        self.running = 4

    def run(self, x, controls, link):
        for k in range(self.running, len(controls)):
            self.stages[k].activate()
        self.running = len(controls)
        y = x.T
        for stage, (threshold, output, isp) in zip(self.stages, controls):
            stage.set(threshold_db=threshold, ceiling_db=output, isp=isp, link=link)
            y = stage.run(y)
        return y.T


SETTINGS = [  # channels, drive, ceiling, isp, stages, link
    (1, 12.0, -1.0, True, 3, "quad-center"),
    (2, 9.5, -0.5, False, 2, "quad-center"),
    (2, 18.0, -2.0, True, 4, "quad-center"),
    (6, 10.0, -1.0, True, 3, "none"),
    (2, 6.0, -1.0, True, 1, "quad-center"),
]


@pytest.mark.parametrize("channels,drive,ceiling,isp,stages,link", SETTINGS)
def test_bit_identical_to_the_plugins_in_series(plugin_path, channels, drive, ceiling, isp, stages, link):
    x = programme(channels, FRAMES, RATE, seed=20 + channels + stages)
    probe = zentiq.Maximizer(channels, RATE, drive, ceiling, isp, stages, link)
    controls = probe.stage_controls
    assert len(controls) == stages and controls[-1][1:] == (ceiling, isp)
    assert sum(o - t for t, o, _ in controls) == pytest.approx(drive)
    want = Series(plugin_path, channels, RATE).run(x, controls, link)
    assert np.abs(want).max() <= 10 ** (ceiling / 20) * 1.0001
    for sizes, layout, in_place in FEEDS:
        got = feed(zentiq.Maximizer(channels, RATE, drive, ceiling, isp, stages, link), x, sizes, layout, in_place)
        assert got.tobytes() == want.tobytes(), (sizes, layout, in_place)


def test_one_stage_is_the_single_limiter():
    x = programme(2, FRAMES, RATE, seed=4)
    one = zentiq.Maximizer(2, RATE, drive_db=8.0, ceiling_db=-1.5, isp=True, stages=1)
    lim = zentiq.Limiter(2, RATE, threshold_db=-9.5, ceiling_db=-1.5, isp=True)
    assert one.stage_controls == [(-9.5, -1.5, True)]
    assert one.process(x).tobytes() == lim.process(x).tobytes()


# Changes between calls, as (frame, control, value).
CHANGES = [(0, "drive_db", 12.0), (7000, "stages", 1), (14000, "stages", 4), (21000, "drive_db", 3.0),
           (28000, "isp", False), (35000, "ceiling_db", -3.0), (40000, "stages", 2)]


def test_controls_changed_between_calls(plugin_path):
    x = programme(2, FRAMES, RATE, seed=8)
    m = zentiq.Maximizer(2, RATE)
    ref = Series(plugin_path, 2, RATE)
    bounds = [f for f, _, _ in CHANGES[1:]] + [FRAMES]
    for (start, name, value), end in zip(CHANGES, bounds):
        setattr(m, name, value)
        assert getattr(m, name) == value
        want = ref.run(x[start:end], m.stage_controls, m.link)
        assert m.process(x[start:end]).tobytes() == want.tobytes(), (start, name, value)


# 60 frames of look-ahead per stage at 48 kHz, 6 more for each stage with
# inter-sample detection (the last one only, when asked for). A drive of
# 12 dB, since under 6 dB the rule uses one stage.
@pytest.mark.parametrize("stages,isp,latency", [(1, False, 60), (1, True, 66), (3, True, 186), (4, False, 240)])
def test_latency_is_the_delay_of_the_output(stages, isp, latency):
    m = zentiq.Maximizer(2, 48000, drive_db=12.0, isp=isp, stages=stages)
    assert m.latency == latency == sum(60 + 6 * on for _, _, on in m.stage_controls)
    x = np.zeros((600, 2), dtype=np.float32)
    x[10] = [0.125, 0.25]
    assert np.flatnonzero(m.process(x)[:, 1]).tolist() == [10 + latency]


@pytest.mark.parametrize("args,error,words", [
    ((2, RATE, -1.0), ValueError, "drive_db must be between 0 and 30"),
    ((2, RATE, 31.0), ValueError, "drive_db"),
    ((2, RATE, 6.0, 0.5), ValueError, "ceiling_db"),
    ((2, RATE, 6.0, 0.0, True, 0), ValueError, "stages must be 1 to 4"),
    ((2, RATE, 6.0, 0.0, True, 5), ValueError, "stages must be 1 to 4"),
    ((4, RATE), ValueError, "1, 2 or 6"),
    ((2, 500), ValueError, "2000 and 384000"),
])
def test_bad_settings_raise(args, error, words):
    with pytest.raises(error, match=words):
        zentiq.Maximizer(*args)


def test_bad_arrays_raise_as_for_the_limiter():
    m = zentiq.Maximizer(2, RATE, drive_db=6.0)
    with pytest.raises(TypeError, match="float32"):
        m.process(np.zeros((8, 2)))
    with pytest.raises(ValueError, match="frame 3, channel 1"):
        bad = np.zeros((8, 2), np.float32)
        bad[3, 1] = np.nan
        m.process(bad)
