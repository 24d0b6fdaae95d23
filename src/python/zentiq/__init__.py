"""Look-ahead brick-wall peak limiting of numpy arrays and sound files.

Limiter(channels, sample_rate, ...)
    One instance of the mono, stereo or 5.1 plug-in, fed block by block:
    the LADSPA plug-in's output, bit for bit, delay included.
Maximizer(channels, sample_rate, drive_db=..., stages=...)
    The staged maximizer: up to four such instances in series.
limit(x, sample_rate, **options)
    A whole signal limited as `zentiq process` limits a file: the tool's
    pre-roll, its settings and true-peak guard, the delay removed.
process_file(input, output, **options), analyze_file(path)
    The tool's own job on sound files; the report as a dict with the fields
    of `zentiq process --json` (`zentiq analyze --json`).
zentiq.dask.process_files(paths, out_dir, client=None, **options)
    Many files over a Dask cluster, one task per file.

Arrays are float32, shaped (frames, channels) ("interleaved", the default)
or (channels, frames) ("planar"); see help(zentiq.Limiter).
"""

import json
import os
import tempfile

import numpy as np

from . import _wav
from ._zentiq import Limiter, Maximizer, _analyze_file, _plan_outputs, _process_file, presets

Limiter.__module__ = Maximizer.__module__ = __name__

__all__ = ["Error", "Limiter", "Maximizer", "analyze_file", "limit", "presets", "process_file"]


class Error(RuntimeError):
    """A file the tool's job could not process or analyse. str(error) is the
    tool's message; error.report is the file's report (ok False)."""

    def __init__(self, message, report):
        super().__init__(message)
        self.report = report


def _plugin(options):
    # In the build tree the plug-in library lies two folders up, beside the
    # tool; elsewhere the tool's own search finds the installed one.
    if options.get("plugin") is None:
        built = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "zentiq.so")
        if os.path.exists(built):
            options["plugin"] = os.path.normpath(built)
    return options


def _record(text):
    return json.loads(text)


def _checked(report):
    if not report["ok"]:
        raise Error(f"{report['input']}: {report['error']}", report)
    return report


def process_file(input, output, **options):
    """process_file(input, output, **options) -> dict

    Limits the sound file `input` into `output` with the tool's own job, as
    `zentiq process input -o output` does (the output written to a temporary
    name and renamed when complete; an existing output is kept unless
    force=True; the output may not be the input). Returns the file's record
    of `zentiq process --json` as a dict; raises zentiq.Error with the tool's
    message when the file fails, TypeError or ValueError for bad options.

    Options (None or left out: the tool's default):
      threshold_db, ceiling_db   -30 .. 0 (default 0 and -1)
      isp                        inter-sample peak detection (default True)
      link                       5.1 link: "all", "quad-center" (default),
                                 "center-to-quad", "none"
      target_lufs                loudness target, -70 .. 0 (chooses the threshold)
      preset                     a delivery preset (see zentiq.presets())
      true_peak_guard            hold the ceiling as a true-peak ceiling (default True)
      max_limiting_db, best_effort   bounds of the loudness search
      dual_mono                  mono measured as dual mono
      format, bits, dither, quality, bitrate   the output format, as the tool's options
      rate                       resample to this rate (Hz) before limiting
      dry_run                    measure and report, write nothing
      force                      replace an existing output
      plot                       also draw the waveforms and gain reduction (.png or .svg)
      plugin                     path of the zentiq.so to run
    """
    return _checked(_record(_process_file(os.fspath(input), os.fspath(output), **_plugin(options))))


def analyze_file(path, dual_mono=False):
    """analyze_file(path, dual_mono=False) -> dict

    Measures a sound file (loudness, loudness range, sample and true peak)
    with the tool's job; returns its record of `zentiq analyze --json`.
    Raises zentiq.Error with the tool's message when the file cannot be read.
    """
    return _checked(_record(_analyze_file(os.fspath(path), dual_mono)))


_LIMIT_REFUSED = {"format", "bits", "dither", "quality", "bitrate", "force", "dry_run", "rate"}


def limit(x, sample_rate, layout="interleaved", return_report=False, **options):
    """limit(x, sample_rate, layout="interleaved", return_report=False, **options)

    Limits the whole signal x (float32, 1, 2 or 6 channels, shaped as for
    Limiter.process) as `zentiq process` limits a 32-bit float file of the
    same samples with the same options: the tool's defaults (ceiling -1 dB,
    inter-sample detection and the true-peak guard on), its pre-roll of
    silence, and the plug-in's delay removed, so that the output has x's
    length and lines up with it. The samples go through the tool's job
    itself, by way of a private temporary folder. Returns the output array
    (and the report, with return_report=True). Options: those of
    process_file that concern the limiter (threshold_db, ceiling_db, isp,
    link, target_lufs, preset, true_peak_guard, max_limiting_db,
    best_effort, dual_mono, plugin).
    """
    refused = _LIMIT_REFUSED.intersection(options)
    if refused:
        raise TypeError(f"limit() takes no option {', '.join(sorted(refused))}: it returns float32 samples")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer)):
        raise TypeError(f"sample_rate must be a whole number of Hz, not {sample_rate!r}")
    frames_first = _wav.frames_first(x, layout)
    Limiter(frames_first.shape[1], int(sample_rate))  # the rate checked as Limiter checks it
    with tempfile.TemporaryDirectory(prefix="zentiq-limit-", dir=_wav.scratch_folder()) as folder:
        source = os.path.join(folder, "in.wav")
        target = os.path.join(folder, "out.wav")
        _wav.write_float(source, frames_first, int(sample_rate))
        report = process_file(source, target, **options)
        y = _wav.read_float(target)
    y = y if layout == "interleaved" or y.ndim == 1 else np.ascontiguousarray(y.T)
    y = y.reshape(np.shape(x))
    return (y, report) if return_report else y
