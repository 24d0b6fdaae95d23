"""process_file, analyze_file and limit against the zentiq tool on the same
files and settings."""

import json
import os
import subprocess

import numpy as np
import pytest
import zentiq
from conftest import file_bytes, programme, write_pcm16
from zentiq import _wav


def run_tool(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout, done.stderr


def tool_record(tool, *args):
    code, out, err = run_tool(tool, *args, "--json", "-q")
    assert code == 0, err
    return json.loads(out)["files"][0]


def without_output(record):
    # The two runs write into different folders: everything else is the same.
    return {k: v for k, v in record.items() if k != "output"}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    files = {}
    for name, channels, rate, writer in [("mono.wav", 1, 22050, write_pcm16), ("stereo.wav", 2, 44100, write_pcm16),
                                         ("surround.wav", 6, 48000, write_pcm16),
                                         ("float.wav", 2, 48000, _wav.write_float)]:
        files[name] = str(d / name)
        writer(files[name], programme(channels, rate * 2, rate, seed=len(files)) * 2.0, rate)
    return files


# Python options and the tool's options that say the same.
PROCESS_CASES = [
    ("stereo.wav", {}, []),
    ("stereo.wav", {"threshold_db": -9.5, "isp": False, "ceiling_db": -0.3}, ["--threshold", "-9.5", "--no-isp",
                                                                          "--ceiling", "-0.3"]),
    ("float.wav", {"target_lufs": -16.0, "true_peak_guard": False}, ["--target-lufs", "-16", "--no-true-peak-guard"]),
    ("mono.wav", {"preset": "podcast", "dual_mono": True}, ["--preset", "podcast", "--dual-mono"]),
    ("surround.wav", {"link": "none", "threshold_db": -6.0, "bits": 24}, ["--link", "none", "--threshold", "-6",
                                                                         "--bits", "24"]),
    ("float.wav", {"format": "flac", "bits": 16, "dither": False}, ["--format", "flac", "--bits", "16",
                                                                    "--no-dither"]),
    ("stereo.wav", {"rate": 48000}, ["--rate", "48000"]),
]


@pytest.mark.parametrize("name,options,args", PROCESS_CASES)
def test_process_file_is_the_tool(tool, inputs, tmp_path, name, options, args):
    src = inputs[name]
    ext = options.get("format", "wav")
    ours, theirs = str(tmp_path / f"py.{ext}"), str(tmp_path / f"cli.{ext}")
    report = zentiq.process_file(src, ours, **options)
    expected = tool_record(tool, "process", src, "-o", theirs, *args)
    assert report["ok"] and report["output"] == ours
    assert without_output(report) == without_output(expected)
    assert file_bytes(ours) == file_bytes(theirs)


def test_dry_run_writes_nothing_and_reports_as_the_tool(tool, inputs, tmp_path):
    out = str(tmp_path / "never.wav")
    report = zentiq.process_file(inputs["stereo.wav"], out, dry_run=True, target_lufs=-12.0)
    assert not os.path.exists(out)
    expected = tool_record(tool, "process", inputs["stereo.wav"], "-o", out, "--dry-run", "--target-lufs", "-12")
    assert report == expected and report["dry_run"] is True


@pytest.mark.parametrize("name", ["mono.wav", "surround.wav", "float.wav"])
def test_analyze_file_is_the_tool(tool, inputs, name):
    assert zentiq.analyze_file(inputs[name]) == tool_record(tool, "analyze", inputs[name])
    assert zentiq.analyze_file(inputs[name], dual_mono=True) == tool_record(tool, "analyze", inputs[name],
                                                                          "--dual-mono")


def test_failures_raise_the_tools_messages(tool, inputs, tmp_path):
    existing = tmp_path / "existing.wav"
    existing.write_bytes(b"keep")
    text = tmp_path / "text.wav"
    text.write_text("not audio")
    cases = [  # input, output, force
        (inputs["stereo.wav"], str(existing), False),
        (inputs["stereo.wav"], inputs["stereo.wav"], True),
        (str(tmp_path / "missing.wav"), str(tmp_path / "o1.wav"), False),
        (str(text), str(tmp_path / "o2.wav"), False),
    ]
    for src, out, force in cases:
        with pytest.raises(zentiq.Error) as raised:
            zentiq.process_file(src, out, force=force)
        code, _, err = run_tool(tool, "process", src, "-o", out, "-q", *(["--force"] if force else []))
        assert code != 0 and err.strip() == f"zentiq: {raised.value}", (src, out)
        assert raised.value.report["ok"] is False and raised.value.report["input"] == src
    assert existing.read_bytes() == b"keep"
    with pytest.raises(zentiq.Error, match="missing.wav"):
        zentiq.analyze_file(str(tmp_path / "missing.wav"))


BAD_OPTIONS = [  # options, exception, words of the message
    ({"threshhold_db": -3}, TypeError, "unknown option 'threshhold_db'"),
    ({"threshold_db": "-3"}, TypeError, "threshold_db must be a number"),
    ({"isp": 1}, TypeError, "isp must be True or False"),
    ({"threshold_db": -31}, ValueError, "threshold_db must lie between -30 and 0 dB"),
    ({"ceiling_db": float("nan")}, ValueError, "ceiling_db must be a finite number"),
    ({"target_lufs": -80}, ValueError, "target_lufs must lie between -70 and 0 LUFS"),
    ({"rate": 44100.5}, ValueError, "rate takes whole Hz"),
    ({"link": "most"}, ValueError, "link must be one of"),
    ({"preset": "radio"}, ValueError, "unknown preset 'radio'"),
    ({"preset": "podcast", "ceiling_db": -2}, ValueError, "sets the target and the ceiling"),
    ({"target_lufs": -14, "threshold_db": -3}, ValueError, "the loudness target chooses the threshold"),
    ({"quality": 5, "bitrate": 128}, ValueError, "either quality or bitrate"),
    ({"format": "mp4"}, ValueError, "mp4"),
    ({"format": "flac"}, ValueError, "does not fit the name"),
]


@pytest.mark.parametrize("options,error,words", BAD_OPTIONS)
def test_bad_options_raise_before_any_work(inputs, tmp_path, options, error, words):
    out = tmp_path / "out.wav"
    with pytest.raises(error, match=words):
        zentiq.process_file(inputs["stereo.wav"], str(out), **options)
    assert not out.exists()


# limit() on arrays against the tool on a 32-bit float file of the samples.
LIMIT_CASES = [  # channels, rate, layout, Python options, the tool's options
    (2, 44100, "interleaved", {}, []),
    (1, 48000, "1-d", {"threshold_db": -12.0, "isp": False}, ["--threshold", "-12", "--no-isp"]),
    (6, 48000, "planar", {"link": "all", "target_lufs": -18.0}, ["--link", "all", "--target-lufs", "-18"]),
]


@pytest.mark.parametrize("channels,rate,layout,options,args", LIMIT_CASES)
def test_limit_is_the_tool_on_the_same_samples(tool, tmp_path, channels, rate, layout, options, args):
    x = programme(channels, rate, rate, seed=channels) * 3.0
    src, out = str(tmp_path / "x.wav"), str(tmp_path / "y.wav")
    _wav.write_float(src, x, rate)
    tool_record(tool, "process", src, "-o", out, *args)
    expected = _wav.read_float(out)
    shaped = {"interleaved": x, "planar": np.ascontiguousarray(x.T), "1-d": x[:, 0].copy()}[layout]
    y, report = zentiq.limit(shaped, rate, layout="planar" if layout == "planar" else "interleaved",
                             return_report=True, **options)
    assert y.shape == shaped.shape and y.dtype == np.float32
    back = {"interleaved": y, "planar": y.T, "1-d": y[:, None]}[layout]
    assert np.ascontiguousarray(back).tobytes() == expected.tobytes()
    assert report["frames"] == len(x) and report["ok"]


def test_limit_lines_the_output_up_with_the_input():
    # Far below the threshold the limiter only delays and scales by its
    # gain at rest; with the delay removed, output and input agree frame
    # for frame (a frame of shift would leave them apart).
    x = programme(2, 30000, 44100, seed=9) * 0.01
    y = zentiq.limit(x, 44100, ceiling_db=0.0, true_peak_guard=False)
    gain = float(np.sum(x * y) / np.sum(x * x))
    assert gain == pytest.approx(1.0, abs=0.01)
    assert np.allclose(y, gain * x, rtol=1e-4, atol=1e-7)


@pytest.mark.parametrize("args,options,error,words", [
    ((np.zeros((10, 2)), 44100), {}, TypeError, "float32"),
    ((np.zeros((10, 3), np.float32), 44100), {}, ValueError, "1, 2 or 6 channels"),
    ((np.zeros((10, 2), np.float32), 1000), {}, ValueError, "2000 and 384000"),
    ((np.zeros((10, 2), np.float32), 44100.0), {}, TypeError, "whole number"),
    ((np.full((10, 2), np.nan, np.float32), 44100), {}, ValueError, "frame 0, channel 0"),
    ((np.zeros((10, 2), np.float32), 44100), {"format": "flac"}, TypeError, "format"),
])
def test_limit_refuses_bad_input(args, options, error, words):
    with pytest.raises(error, match=words):
        zentiq.limit(*args, **options)


def test_plot_is_the_tools(tool, inputs, tmp_path):
    report = zentiq.process_file(inputs["stereo.wav"], str(tmp_path / "py.wav"), plot=str(tmp_path / "py.png"))
    tool_record(tool, "process", inputs["stereo.wav"], "-o", str(tmp_path / "cli.wav"), "--plot",
                str(tmp_path / "cli.png"))
    assert f"plot written to {tmp_path / 'py.png'}" in report["notes"]
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()


# Every option process_file documents, each alone with a value it takes,
# and what the report shows of it.
EVERY_OPTION = [  # option, value, output extension, field of the report, its value
    ("threshold_db", -3.0, "wav", "threshold_db", -3.0),
    ("ceiling_db", -2.0, "wav", "ceiling_db", -2.0),
    ("isp", False, "wav", "isp", False),
    ("link", "none", "wav", "plugin", None),
    ("target_lufs", -20.0, "wav", "target_lufs", -20.0),
    ("preset", "podcast", "wav", "preset", "podcast"),
    ("true_peak_guard", False, "wav", "true_peak_guard", False),
    ("max_limiting_db", 6.0, "wav", "ok", True),
    ("best_effort", True, "wav", "ok", True),
    ("dual_mono", True, "wav", "ok", True),
    ("format", "flac", "flac", "output_format", "FLAC, PCM 16-bit, TPDF dither"),
    ("bits", 24, "wav", "output_format", "WAV, PCM 24-bit, no dither"),
    ("dither", False, "wav", "output_format", "WAV, PCM 16-bit, no dither"),
    ("quality", 5, "ogg", "ok", True),
    ("bitrate", 128, "mp3", "ok", True),
    ("rate", 48000, "wav", "rate", 48000),
    ("dry_run", True, "wav", "dry_run", True),
    ("force", True, "wav", "ok", True),
]


@pytest.mark.parametrize("option,value,ext,field,shown", EVERY_OPTION, ids=[o[0] for o in EVERY_OPTION])
def test_every_option_is_taken(inputs, tmp_path, plugin_path, option, value, ext, field, shown):
    report = zentiq.process_file(inputs["stereo.wav"], str(tmp_path / f"out.{ext}"), plugin=plugin_path,
                                 **{option: value})
    assert report["ok"] and (shown is None or report[field] == shown), report
