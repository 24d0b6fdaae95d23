#!/usr/bin/env python3
"""Speed of the Python module against the C++ hosts, in one run.

1. zentiq.Limiter.process on the host benchmark's stereo programme
   material at 48 kHz (10 minutes by default, the very samples that
   zentiq-bench generates, written out by zentiq-material), threshold -6 dB
   into -1 dB as scripts/bench.sh drives the plug-ins, in blocks of 256 and
   4096 frames and as one whole array, both array layouts, against the C++
   benchmark host (zentiq-bench) at the same block sizes in the same run:
   nanoseconds per channel-sample, medians over the repetitions.
2. zentiq.dask.process_files on a LocalCluster of 2 and 4 worker processes
   (one thread each) against `zentiq process -j 2` and `-j 4` on the same
   files, wall seconds; the cluster is started before the clock runs.

Usage: bench/python_bench.py --build DIR [--seconds S] [--reps N] [--files N]
                             [--file-seconds S] [--no-dask]
DIR holds zentiq.so, zentiq-bench, zentiq-material, zentiq and python/zentiq
(scripts/bench.sh --python builds them in build/bench).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 48000


def host_material(build, seconds, folder):
    """The host benchmark's programme material, stereo, (frames, 2) float32."""
    path = os.path.join(folder, "material.f32")
    subprocess.run([os.path.join(build, "zentiq-material"), str(RATE), str(seconds), "2", path], check=True)
    return np.fromfile(path, dtype="<f4").astype(np.float32).reshape(-1, 2)


def programme(frames, channels, seed):
    """Noise and tones whose level moves by tens of dB, with bursts: the
    limiter attacks, holds and releases all the time."""
    rng = np.random.default_rng(seed)
    out = np.empty((frames, channels), dtype=np.float32)
    step = RATE * 10
    for start in range(0, frames, step):
        n = min(step, frames - start)
        t = (start + np.arange(n)) / RATE
        for c in range(channels):
            level = 10 ** ((-18 + 18 * np.sin(2 * np.pi * (0.3 + 0.1 * c) * t)) / 20)
            x = level * (0.5 * rng.standard_normal(n) + 0.7 * np.sin(2 * np.pi * (100 + 50 * c) * t))
            out[start : start + n, c] = np.clip(x * 2.0, -4, 4)
    return out


def median_time(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def python_case(zentiq, x, block, layout, reps):
    """Seconds to run x through a fresh Limiter in blocks (0: whole)."""
    src = x if layout == "interleaved" else np.ascontiguousarray(x.T)
    frames = len(x)
    if block:
        axis_blocks = [
            (src[s : s + block] if layout == "interleaved" else np.ascontiguousarray(src[:, s : s + block]))
            for s in range(0, frames, block)
        ]
    else:
        axis_blocks = [src]

    def run():
        # Each call returns a new array, as a caller gets it.
        lim = zentiq.Limiter(2, RATE, threshold_db=-6.0, ceiling_db=-1.0, isp=False)
        for b in axis_blocks:
            lim.process(b, layout=layout)

    run()  # warm-up
    return median_time(run, reps)


def host_case(build, block, seconds, reps):
    """ns per channel-sample of the C++ host at that block size."""
    cmd = [os.path.join(build, "zentiq-bench"), "--block", str(block), "--seconds", str(seconds), "--reps",
           str(reps), "--no-reference", "--case", "zentiq stereo", "--plugin", os.path.join(build, "zentiq.so"),
           "--label", "zntq_stereo", "--control", "Threshold (dB)=-6", "--control", "Output (dB)=-1",
           "--control", "Inter-Sample Peaks=0"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    header = next(line for line in out.splitlines() if line.startswith("| case |"))
    row = next(line for line in out.splitlines() if line.startswith("| zentiq stereo |"))
    names = [c.strip() for c in header.strip("|").split("|")]
    values = [c.strip() for c in row.strip("|").split("|")]
    return float(values[names.index("ns/channel-sample")])


def write_files(folder, count, seconds):
    paths = []
    for i in range(count):
        x = programme(RATE * seconds, 2, seed=100 + i)
        path = os.path.join(folder, f"take{i:02d}.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((np.clip(x / 4, -1, 32767 / 32768) * 32768).astype("<i2").tobytes())
        paths.append(path)
    return paths


def dask_cases(zentiq, build, folder, paths, workers_list):
    import zentiq.dask
    from dask.distributed import Client, LocalCluster

    tool = os.path.join(build, "zentiq")
    rows = []
    for workers in workers_list:
        out_tool, out_dask = os.path.join(folder, f"tool{workers}"), os.path.join(folder, f"dask{workers}")
        t0 = time.perf_counter()
        subprocess.run([tool, "process", *paths, "-d", out_tool, "-j", str(workers), "-q", "--json"],
                       check=True, capture_output=True)
        tool_s = time.perf_counter() - t0
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            client.wait_for_workers(workers, timeout=120)
            client.run(lambda: __import__("zentiq"))  # the module loaded on every worker first
            t0 = time.perf_counter()
            reports = zentiq.dask.process_files(paths, out_dask, client=client)
            dask_s = time.perf_counter() - t0
        assert all(r["ok"] for r in reports), [r for r in reports if not r["ok"]]
        rows.append((workers, tool_s, dask_s))
        shutil.rmtree(out_tool)
        shutil.rmtree(out_dask)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--file-seconds", type=int, default=60)
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import zentiq

    with tempfile.TemporaryDirectory(prefix="zentiq-bench-") as folder:
        x = host_material(build, args.seconds, folder)
    frames = len(x)
    samples = frames * 2
    print(f"Limiter.process, stereo, {RATE} Hz, {args.seconds:.0f} s of the host benchmark's programme, threshold "
          f"-6 dB, output -1 dB, detection off; medians of {args.reps} runs (ns per channel-sample)\n")
    print("| block (frames) | layout | Python (ns) | C++ host (ns) | Python / C++ |")
    print("|---:|---|---:|---:|---:|")
    for block in (256, 4096, 0):
        host = host_case(build, block or 4096, args.seconds, args.reps)
        for layout in ("interleaved", "planar"):
            ns = python_case(zentiq, x, block, layout, args.reps) / samples * 1e9
            name = str(block) if block else "whole array"
            print(f"| {name} | {layout} | {ns:.2f} | {host:.2f}{'' if block else ' (block 4096)'} | {ns / host:.2f} |")
    sys.stdout.flush()
    if args.no_dask:
        return
    with tempfile.TemporaryDirectory(prefix="zentiq-bench-") as folder:
        paths = write_files(folder, args.files, args.file_seconds)
        print(f"\nprocess_files over {args.files} stereo files of {args.file_seconds} s (16-bit WAV, {RATE} Hz, "
              "the tool's default settings); wall seconds, one run each\n")
        print("| workers | zentiq process -j N (s) | zentiq.dask.process_files (s) | Dask / tool |")
        print("|---:|---:|---:|---:|")
        for workers, tool_s, dask_s in dask_cases(zentiq, build, folder, paths, (2, 4)):
            print(f"| {workers} | {tool_s:.2f} | {dask_s:.2f} | {dask_s / tool_s:.2f} |")


if __name__ == "__main__":
    main()
