#!/usr/bin/env python3
"""Runs every limiter on the corpus at the same true peak and reports what it costs.

    scripts/quality.py --tool build/quality/zentiq-quality --zentiq-so ... --zentiq-cli ...
                       --corpus DIR --out DIR [--jobs N] [--drives 3,6,12,18] [--quick]

Called by scripts/quality.sh, which builds the tools and renders the corpus.
How each figure is measured: docs/quality.md.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import shutil
import subprocess
import sys

TARGET_DBTP = -1.0
TOLERANCE_DB = 0.005
PROGRAMMES = ["pop", "electronic", "acoustic", "podcast", "film51", "noise"]
MUSIC = ["pop", "electronic", "acoustic", "podcast"]  # the stereo programmes the summary averages
STEADY = ["twotone", "sine50", "basspad"]
TRACE = {"programme": "pop", "from_s": 8.0, "to_s": 12.0, "step_s": 0.005, "drive": 6}


def lin(db):
    return 10 ** (db / 20)


class Limiter:
    """One limiter and how its controls give a ceiling `c` (dB) and a drive `g`
    (dB of gain for signal below the limiting, so peaks at -1 dBTP get g dB
    of reduction at c = -1).

    kind "ladspa": controls(c, g) -> [(port, value)]; "command": argv(inp, out, c, g).
    step: the control's resolution in dB (0 for continuous)."""

    def __init__(self, name, kind, channels, step=0.0, **kw):
        self.name, self.kind, self.channels, self.step = name, kind, channels, step
        self.__dict__.update(kw)


def limiters(args):
    lsp = (sorted(glob.glob("/usr/lib/ladspa/lsp-plugins-ladspa*.so")) or [None])[0]
    lsp_label = "http://lsp-plug.in/plugins/ladspa/limiter_"

    def zentiq(isp):
        def controls(c, g, channels):
            if channels == 6:
                out = []
                for group in ("Quad", "Center", "LFE"):
                    out += [("Threshold %s (dB)" % group, c - g), ("Output %s (dB)" % group, c)]
                return out + [("Inter-Sample Peaks", isp)]
            return [("Threshold (dB)", c - g), ("Output (dB)", c), ("Inter-Sample Peaks", isp)]
        return controls

    def lsp_controls(oversampling):
        return lambda c, g, channels: [("Input gain (G)", lin(g)), ("Threshold (G)", lin(c)),
                                       ("Automatic level regulation", 0), ("Gain boost", 0),
                                       ("Oversampling", oversampling)]

    def lv2(uri, params):
        return lambda inp, out, c, g: ["lv2file", "-i", inp, "-o", out] + \
            sum((["-p", "%s:%.6f" % kv] for kv in params(c, g)), []) + [uri]

    zso = args.zentiq_so
    out = [
        Limiter("zentiq, detection off", "ladspa", (2, 6), 0.1, library=zso,
                label={2: "zntq_stereo", 6: "zntq_5dot1"}, controls=zentiq(0)),
        Limiter("zentiq, detection on", "ladspa", (2, 6), 0.1, library=zso,
                label={2: "zntq_stereo", 6: "zntq_5dot1"}, controls=zentiq(1)),
    ] + [
        Limiter("zentiq maximizer, %d stages" % n, "command", (2, 6), 0.1,
                argv=lambda inp, o, c, g, n=n: [args.tool, "staged", "--drive", "%.3f" % g, "--ceiling", "%.3f" % c,
                                                "--stages", str(n), "--isp", "1", inp, o])
        for n in (2, 3, 4)
    ] + [
        Limiter("zentiq tool, true-peak guard", "command", (2, 6),
                argv=lambda inp, o, c, g: [args.zentiq_cli, "process", inp, "-o", o, "--force", "--quiet",
                                           "--plugin", zso, "--bits", "float", "--ceiling", "%.3f" % c,
                                           "--threshold", "%.3f" % max(-30.0, c - g)]),
        Limiter("swh fast look-ahead", "ladspa", (2,), library="fast_lookahead_limiter_1913.so",
                label={2: "fastLookaheadLimiter"},
                controls=lambda c, g, ch: [("Input gain (dB)", g), ("Limit (dB)", c)]),
        Limiter("TAP (per channel)", "ladspa", (2, 6), library="tap_limiter.so", label={2: "tap_limiter", 6: "tap_limiter"},
                controls=lambda c, g, ch: [("Limit Level [dB]", c - g), ("Output Volume [dB]", g)]),
        Limiter("LSP, no oversampling", "ladspa", (2,), library=lsp, label={2: lsp_label + "stereo"},
                controls=lsp_controls(0)),
        Limiter("LSP, oversampling 5", "ladspa", (2,), library=lsp, label={2: lsp_label + "stereo"},
                controls=lsp_controls(5)),
        Limiter("LSP, oversampling 20", "ladspa", (2,), library=lsp, label={2: lsp_label + "stereo"},
                controls=lsp_controls(20)),
        Limiter("ZaMaximX2", "ladspa", (2,), library="ZaMaximX2-ladspa.so", label={2: "ZaMaximX2"},
                controls=lambda c, g, ch: [("Output Ceiling", c), ("Threshold", c - g)]),
        Limiter("ffmpeg alimiter", "command", (2, 6),
                argv=lambda inp, o, c, g: ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", inp, "-af",
                                           "alimiter=level_in=%.6f:limit=%.6f:level=0" % (lin(g), lin(c)),
                                           "-c:a", "pcm_f32le", o]),
        Limiter("x42-dpl", "command", (2,),
                argv=lv2("http://gareus.org/oss/lv2/dpl#stereo", lambda c, g: [("gain", g), ("threshold", c)])),
        Limiter("x42-dpl, true peak", "command", (2,),
                argv=lv2("http://gareus.org/oss/lv2/dpl#stereo",
                         lambda c, g: [("gain", g), ("threshold", c), ("truepeak", 1)])),
        Limiter("Calf", "command", (2,),
                argv=lv2("http://calf.sourceforge.net/plugins/Limiter",
                         lambda c, g: [("level_in", lin(g)), ("limit", lin(c)), ("auto_level", 0)])),
    ]
    have = []
    for lim in out:
        missing = None
        if lim.kind == "ladspa" and lim.library is None:
            missing = "lsp-plugins-ladspa"
        elif lim.kind == "ladspa" and "/" not in lim.library and not os.path.exists("/usr/lib/ladspa/" + lim.library):
            missing = lim.library
        elif lim.kind == "command":
            exe = lim.argv("i", "o", -1, 0)[0]
            if shutil.which(exe) is None:
                missing = exe
            elif exe == "lv2file":
                uri = lim.argv("i", "o", -1, 0)[-1]
                if subprocess.run(["lv2info", uri], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
                    missing = uri
        if missing:
            print("quality: leaving out %s (%s not found)" % (lim.name, missing), file=sys.stderr)
        else:
            have.append(lim)
    return have


class Runner:
    def __init__(self, args):
        self.args = args
        self.tool = args.tool

    def call(self, argv):
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if r.returncode:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stderr.strip()[-2000:]))
        return r.stdout

    def values(self, argv):
        out = {}
        for item in self.call(argv).split():
            k, v = item.split("=", 1)
            out[k] = float(v)
        return out

    def render(self, lim, channels, inp, out, c, g):
        if lim.step:
            c = round(c / lim.step) * lim.step
        if lim.kind == "ladspa":
            argv = [self.tool, "ladspa", "--plugin", lim.library, "--label", lim.label[channels]]
            for port, value in lim.controls(c, g, channels):
                argv += ["--control", "%s=%.7g" % (port, value)]
            self.call(argv + [inp, out])
        else:
            self.call(lim.argv(inp, out, c, g))
        return c

    def truepeak(self, path):
        return self.values([self.tool, "truepeak", path])["tp16"]

    def search(self, lim, channels, inp, work, g):
        """The highest ceiling setting whose output's reference true peak is at
        most TARGET_DBTP (within TOLERANCE_DB). Returns (setting, true peak, the
        true peak at setting -1, evaluations)."""
        tried = {}

        def at(c):
            c = max(-24.0, min(0.0, c))
            if lim.step:
                c = round(c / lim.step) * lim.step
            key = round(c, 6)
            if key not in tried:
                self.render(lim, channels, inp, work, c, g)
                tried[key] = self.truepeak(work)
            return key, tried[key]

        nominal = at(-1.0)[1]
        c, tp = -1.0, nominal
        for _ in range(10):
            if abs(tp - TARGET_DBTP) <= TOLERANCE_DB:
                break
            c2, tp2 = at(c + (TARGET_DBTP - tp))
            if c2 == c:
                break
            c, tp = c2, tp2
        # Quantised controls, or a search that stopped above the target: the
        # highest setting tried that holds it, else step down until one does.
        ok = [(k, v) for k, v in tried.items() if v <= TARGET_DBTP + TOLERANCE_DB]
        step = lim.step or 0.05
        while not ok and c > -24:
            c, tp = at(c - step)
            if tp <= TARGET_DBTP + TOLERANCE_DB:
                ok = [(c, tp)]
        c, tp = max(ok) if ok else (c, tp)
        self.render(lim, channels, inp, work, c, g)
        return c, tp, nominal, len(tried)


def run_programme(runner, lim, prog, inp, g, outdir, keep):
    channels = 6 if prog == "film51" else 2
    tag = "%s-%s-%g" % (prog, slug(lim.name), g)
    work = os.path.join(outdir, "work", tag + ".wav")
    c, tp, nominal, evals = runner.search(lim, channels, inp, work, g)
    trimmed = os.path.join(outdir, "work", tag + "-trim.wav")
    trim = TARGET_DBTP - runner.truepeak(work)
    runner.call([runner.tool, "gain", "%.6f" % trim, work, trimmed])
    m = runner.values([runner.tool, "measure", trimmed])
    os.remove(work)
    if not keep:
        os.remove(trimmed)
    return {"limiter": lim.name, "programme": prog, "drive": g, "setting": c, "tp_at_setting": tp,
            "tp_at_minus1": nominal, "evaluations": evals, "trim": trim, **m, "file": trimmed if keep else None}


def run_signals(runner, lim, corpus, meta, g, outdir):
    """The test signals at the nominal ceiling of -1 dB and drive g."""
    res = {"limiter": lim.name, "drive": g}
    tag = "%s-%g" % (slug(lim.name), g)
    for name in STEADY + ["pump", "hits"]:
        inp = os.path.join(corpus, name + ".wav")
        out = os.path.join(outdir, "work", "%s-%s.wav" % (name, tag))
        runner.render(lim, 2, inp, out, -1.0, g)
        info = meta[name]
        if name in STEADY:
            v = runner.values([runner.tool, "steady", out, "--tones", ",".join(str(t) for t in info["tones_hz"]),
                               "--settle", str(info["settle_s"]), "--window", str(info["window_s"])])
            res[name] = v["distortion_db"]
        elif name == "pump":
            v = runner.values([runner.tool, "pump", out, "--tone", str(info["tone_hz"]), "--reference",
                               "%g,%g" % tuple(info["reference_s"]), "--from", str(info["from_s"])])
            res.update(v)
        else:
            v = runner.values([runner.tool, "hits", inp, out, "--onsets", ",".join(str(t) for t in info["onsets_s"])])
            res["transient_drop_db"] = v["transient_drop_db"]
            res["delay"] = v["delay"]
        os.remove(out)
    return res


def quiet_gain(runner, lim, corpus, g, outdir):
    """Gain on a signal that no limiter touches (RMS out over RMS in): shows
    that each limiter's drive mapping gives g."""
    inp = os.path.join(outdir, "work", "quiet.wav")
    out = os.path.join(outdir, "work", "quiet-%s-%g.wav" % (slug(lim.name), g))
    runner.render(lim, 2, inp, out, -1.0, g)
    a = runner.values([runner.tool, "measure", inp])["rms"]
    b = runner.values([runner.tool, "measure", out])["rms"]
    os.remove(out)
    return b - a


def slug(s):
    return "".join(ch if ch.isalnum() else "_" for ch in s).strip("_")


def fmt(v, d=2):
    return "n/a" if v is None else ("%.*f" % (d, v))


def fmt_distortion(v):
    """Below -120 dB the figure is the analysis's own floor."""
    return "< -120" if v is not None and v < -120 else fmt(v, 1)


def mean(xs):
    xs = [x for x in xs if x is not None]
    return sum(xs) / len(xs) if xs else None


def report(results, signals, inputs, quiet, drives, lims, header):
    lines = [header, ""]
    by = {(r["limiter"], r["programme"], r["drive"]): r for r in results}
    sig = {(s["limiter"], s["drive"]): s for s in signals}
    stereo = MUSIC

    lines += ["### Summary: four stereo programmes (mean), test signals", "",
              "| limiter | drive (dB) | loudness gain (LU) | LRA change (LU) | ceiling setting (dB) | "
              "true peak at setting -1 (dBTP, worst) | tool's true peak (dBTP, worst) | crest (dB) | "
              "two-tone (dB) | 50 Hz sine (dB) | bass under pad (dB) | pumping, mean loss (dB) | "
              "transient drop (dB) |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for lim in lims:
        for g in drives:
            rs = [by.get((lim.name, p, g)) for p in stereo]
            rs = [r for r in rs if r]
            if not rs:
                continue
            s = sig.get((lim.name, g), {})
            lines.append("| %s | %g | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                lim.name, g,
                fmt(mean(r["lufs"] - inputs[r["programme"]]["lufs"] for r in rs)),
                fmt(mean(r["lra"] - inputs[r["programme"]]["lra"] for r in rs)),
                fmt(mean(r["setting"] for r in rs)),
                fmt(max(r["tp_at_minus1"] for r in rs)),
                fmt(max(r["tp_tool"] for r in rs)),
                fmt(mean(r["crest"] for r in rs)),
                fmt_distortion(s.get("twotone")), fmt_distortion(s.get("sine50")), fmt_distortion(s.get("basspad")),
                fmt(s.get("pump_mean_db")), fmt(s.get("transient_drop_db"))))
    lines += ["", "### True peak at the ceiling setting -1 dB (before the search), dBTP", "",
              "| limiter | drive (dB) | " + " | ".join(PROGRAMMES) + " |",
              "|---|---:|" + "---:|" * len(PROGRAMMES)]
    for lim in lims:
        for g in drives:
            cells = [by.get((lim.name, p, g)) for p in PROGRAMMES]
            lines.append("| %s | %g | %s |" % (lim.name, g, " | ".join(fmt(r["tp_at_minus1"]) if r else "" for r in cells)))
    lines += ["", "### Per programme", "",
              "| programme | limiter | drive (dB) | ceiling setting (dB) | true peak at setting -1 (dBTP) | "
              "trim (dB) | loudness gain (LU) | LRA (LU) | true peak (dBTP) | tool's true peak (dBTP) | "
              "crest (dB) |", "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for p in PROGRAMMES:
        i = inputs[p]
        lines.append("| %s | input | | | | | 0.00 | %s | %s | %s | %s |" % (
            p, fmt(i["lra"]), fmt(i["tp16"]), fmt(i["tp_tool"]), fmt(i["crest"])))
        for lim in lims:
            for g in drives:
                r = by.get((lim.name, p, g))
                if r:
                    lines.append("| %s | %s | %g | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                        p, lim.name, g, fmt(r["setting"]), fmt(r["tp_at_minus1"]), fmt(r["trim"], 3),
                        fmt(r["lufs"] - i["lufs"]), fmt(r["lra"]), fmt(r["tp16"]), fmt(r["tp_tool"]),
                        fmt(r["crest"])))
    lines += ["", "### Pumping and gain on quiet signal", "",
              "| limiter | drive (dB) | gain on quiet signal (dB) | pumping depth (dB) | delay (samples) |",
              "|---|---:|---:|---:|---:|"]
    for lim in lims:
        for g in drives:
            s = sig.get((lim.name, g), {})
            lines.append("| %s | %g | %s | %s | %s |" % (lim.name, g, fmt(quiet.get((lim.name, g))),
                                                         fmt(s.get("pump_depth_db")), fmt(s.get("delay"), 0)))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--zentiq-so", required=True)
    ap.add_argument("--zentiq-cli", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--drives", default="3,6,12,18")
    ap.add_argument("--only", default="", help="comma-separated substrings of limiter names")
    ap.add_argument("--header", default="")
    args = ap.parse_args()
    drives = [float(d) for d in args.drives.split(",")]
    drives = [int(d) if d == int(d) else d for d in drives]
    lims = limiters(args)
    if args.only:
        lims = [l for l in lims if any(k.strip() in l.name for k in args.only.split(","))]
    runner = Runner(args)
    os.makedirs(os.path.join(args.out, "work"), exist_ok=True)
    with open(os.path.join(args.corpus, "signals.json")) as f:
        meta = json.load(f)

    # Every programme at exactly -1.0 dBTP by the reference meter: the
    # unlimited input against which loudness is gained.
    inputs = {}
    for p in PROGRAMMES:
        src = os.path.join(args.corpus, p + ".wav")
        dst = os.path.join(args.out, "work", p + "-input.wav")
        runner.call([args.tool, "gain", "%.6f" % (TARGET_DBTP - runner.truepeak(src)), src, dst])
        inputs[p] = dict(runner.values([args.tool, "measure", dst]), file=dst)
    quiet_in = os.path.join(args.out, "work", "quiet.wav")
    # The pump signal 19 dB down: the tone at about -40 dBFS, the kicks' peaks
    # at -20 dBFS, under every limiter's threshold at every drive.
    runner.call([args.tool, "gain", "-19", os.path.join(args.corpus, "pump.wav"), quiet_in])

    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for lim in lims:
            for g in drives:
                for p in PROGRAMMES:
                    if (6 if p == "film51" else 2) in lim.channels:
                        keep = p == TRACE["programme"] and g == TRACE["drive"]
                        jobs.append(("prog", pool.submit(run_programme, runner, lim, p, inputs[p]["file"], g,
                                                         args.out, keep)))
                jobs.append(("sig", pool.submit(run_signals, runner, lim, args.corpus, meta, g, args.out)))
                jobs.append(("quiet", (lim.name, g), pool.submit(quiet_gain, runner, lim, args.corpus, g, args.out)))
        results, signals, quiet, failed = [], [], {}, 0
        for job in jobs:
            try:
                if job[0] == "prog":
                    r = job[1].result()
                    results.append(r)
                    print("quality: %-10s %-30s drive %-4g setting %6.2f  tp %6.3f  (%d runs)" % (
                        r["programme"], r["limiter"], r["drive"], r["setting"], r["tp_at_setting"],
                        r["evaluations"]), flush=True)
                elif job[0] == "sig":
                    signals.append(job[1].result())
                else:
                    quiet[job[1]] = job[2].result()
            except Exception as e:  # one limiter failing must not hide the others
                failed += 1
                print("quality: FAILED: %s" % e, file=sys.stderr, flush=True)

    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"inputs": inputs, "programmes": results, "signals": signals,
                   "quiet_gain": {"%s|%g" % k: v for k, v in quiet.items()}}, f, indent=1)
    table = report(results, signals, inputs, quiet, drives, lims, args.header)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(table)
    print(table)

    # Plots: loudness gain against distortion (bass under pad) per limiter over
    # the drives; gain traces of one passage side by side.
    scatter = os.path.join(args.out, "gain-vs-distortion.tsv")
    with open(scatter, "w") as f:
        for lim in lims:
            for g in drives:
                s = next((s for s in signals if s["limiter"] == lim.name and s["drive"] == g), None)
                rs = [r for r in results if r["limiter"] == lim.name and r["drive"] == g and r["programme"] in MUSIC]
                if s and rs:
                    f.write("%s\t%.3f\t%.3f\n" % (lim.name, s["basspad"],
                                                  mean(r["lufs"] - inputs[r["programme"]]["lufs"] for r in rs)))
    runner.call([args.tool, "scatter-plot", scatter, os.path.join(args.out, "gain-vs-distortion.png"),
                 "--title", "Loudness gain at -1 dBTP against distortion (drives %s dB)" % args.drives,
                 "--x-label", "bass under pad: energy outside the input's lines (dB; left is cleaner)",
                 "--y-label", "loudness gain, mean of four programmes (LU); dots grow with the drive"])
    traces = os.path.join(args.out, "gain-traces.tsv")
    with open(traces, "w") as f:
        for r in results:
            if r.get("file"):
                f.write(runner.call([args.tool, "trace", inputs[r["programme"]]["file"], r["file"], "--from",
                                     str(TRACE["from_s"]), "--to", str(TRACE["to_s"]), "--step",
                                     str(TRACE["step_s"]), "--name", r["limiter"]]))
    runner.call([args.tool, "trace-plot", traces, os.path.join(args.out, "gain-traces.png"), "--title",
                 "Gain applied to the pop master, %g-%g s, drive %g dB, output at -1 dBTP" % (
                     TRACE["from_s"], TRACE["to_s"], TRACE["drive"])])
    print("quality: results in %s (results.md, results.json, gain-vs-distortion.png, gain-traces.png)" % args.out)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
