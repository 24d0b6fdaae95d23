#!/usr/bin/env python3
"""Renders the listening corpus of scripts/quality.sh from Debian packages alone.

    scripts/corpus.py OUTDIR

Programmes (48 kHz, 32-bit float WAV, 30 s each, sample peak -1 dBFS):
  pop.wav         pop/rock master: piano, bass, strings, lead, acoustic kit
  electronic.wav  dense electronic: pads, saw lead, synth bass, sine sub-bass,
                  electronic kit four to the floor
  acoustic.wav    nylon guitar, piano, cello; pianissimo to fortissimo and back
  podcast.wav     two synthetic voices with a music bed at the start and end
  film51.wav      six channels (FL FR C LFE BL BR): orchestra in front and back,
                  dialogue in the centre, booms in the LFE, ambience behind
  noise.wav       10 s of independent uniform random samples per channel
                  (not programme: the worst case for inter-sample peaks)
Test signals (stereo, described in signals.json):
  twotone.wav     40 Hz + 5 kHz at 4:1
  sine50.wav      50 Hz sine
  basspad.wav     41 Hz bass under a three-note pad
  pump.wav        sustained 1 kHz tone, alone for 2 s, then under a kick
                  every 0.5 s
  hits.wav        kit hits over a bass and pad bed (onsets in signals.json)
The steady signals and the hits peak at -1 dBFS.

Music comes from MIDI written here and rendered by fluidsynth with the
fluid-soundfont-gm bank, drums from hydrogen-drumkits samples, speech from
espeak-ng; sox decodes and resamples. Every random choice comes from a
generator with a fixed seed, so a second run writes the same files. Files
that exist are kept (delete OUTDIR to render again).
"""
import array
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

RATE = 48000
SECONDS = 30.0
FRAMES = int(RATE * SECONDS)
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
KITS = "/usr/share/hydrogen/data/drumkits"
PEAK_DB = -1.0


# ---- sound files --------------------------------------------------------

def write_wav(path, channels):
    """Writes channels (lists/arrays of equal length) as 32-bit float WAV."""
    n = len(channels[0])
    nch = len(channels)
    inter = array.array("f", bytes(4 * n * nch))
    for c, data in enumerate(channels):
        inter[c::nch] = array.array("f", data)
    if sys.byteorder != "little":
        inter.byteswap()
    payload = inter.tobytes()
    fmt = struct.pack("<HHIIHH", 3, nch, RATE, RATE * 4 * nch, 4 * nch, 32)
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + 4 + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"fact" + struct.pack("<II", 4, n))
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)
    os.replace(tmp, path)


def read_audio(path, channels):
    """Any file sox reads, as `channels` float arrays at RATE."""
    raw = subprocess.run(["sox", "-D", "-V1", path, "-t", "f32", "-c", str(channels), "-", "rate", "-v", str(RATE)],
                         check=True, stdout=subprocess.PIPE).stdout
    inter = array.array("f")
    inter.frombytes(raw)
    if sys.byteorder != "little":
        inter.byteswap()
    return [array.array("d", inter[c::channels]) for c in range(channels)]


def silence(nch, frames=FRAMES):
    return [array.array("d", bytes(8 * frames)) for _ in range(nch)]


def add(dst, src, at=0, gain=1.0):
    """Adds src (list of channel arrays) into dst from frame `at`, clipped to dst's length."""
    for d, s in zip(dst, src):
        end = min(len(d), at + len(s))
        for i in range(max(at, 0), end):
            d[i] += gain * s[i - at]


def peak_normalise(chs, db=PEAK_DB):
    peak = max(max(abs(v) for v in c) for c in chs)
    g = 10 ** (db / 20) / peak
    for c in chs:
        for i in range(len(c)):
            c[i] *= g
    return chs


def fade(chs, seconds_in, seconds_out):
    n = len(chs[0])
    a, b = int(seconds_in * RATE), int(seconds_out * RATE)
    for c in chs:
        for i in range(a):
            c[i] *= i / a
        for i in range(b):
            c[n - 1 - i] *= i / b


# ---- MIDI ---------------------------------------------------------------

TICKS = 480


class Song:
    """Notes and controller events of one MIDI file (format 0)."""

    def __init__(self, bpm):
        self.bpm = bpm
        self.events = []  # (tick, order, bytes)

    def beat(self, b):
        return int(round(b * TICKS))

    def program(self, ch, prog, volume=100, pan=64, reverb=40, chorus=0):
        for ctl, val in ((7, volume), (10, pan), (91, reverb), (93, chorus)):
            self.events.append((0, 0, bytes([0xB0 | ch, ctl, val])))
        self.events.append((0, 1, bytes([0xC0 | ch, prog])))

    def note(self, ch, start, length, key, vel):
        vel = max(1, min(127, int(vel)))
        self.events.append((self.beat(start), 3, bytes([0x90 | ch, key, vel])))
        self.events.append((self.beat(start + length), 2, bytes([0x80 | ch, key, 0])))

    def write(self, path):
        def vlq(v):
            out = [v & 0x7F]
            v >>= 7
            while v:
                out.insert(0, 0x80 | (v & 0x7F))
                v >>= 7
            return bytes(out)

        track = bytearray()
        tempo = int(60_000_000 / self.bpm)
        track += vlq(0) + b"\xff\x51\x03" + tempo.to_bytes(3, "big")
        now = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1], e[2])):
            track += vlq(tick - now) + data
            now = tick
        track += vlq(0) + b"\xff\x2f\x00"
        with open(path, "wb") as f:
            f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS))
            f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def render(song, tmp, name):
    mid = os.path.join(tmp, name + ".mid")
    wav = os.path.join(tmp, name + "-fs.wav")
    song.write(mid)
    subprocess.run(["fluidsynth", "-n", "-i", "-q", "-r", str(RATE), "-g", "0.5", "-O", "float", "-T", "wav",
                    "-F", wav, SOUNDFONT, mid], check=True, stdout=subprocess.DEVNULL)
    chs = read_audio(wav, 2)
    for c in chs:  # fluidsynth renders a little past the last note off
        del c[FRAMES:]
        c.extend([0.0] * (FRAMES - len(c)))
    return chs


# ---- drums --------------------------------------------------------------

class Kit:
    def __init__(self, kit, samples):
        self.samples = {k: read_audio(os.path.join(KITS, kit, f), 2) for k, f in samples.items()}

    def hit(self, dst, name, seconds, gain_db, rng, humanise=0.003):
        at = int((seconds + rng.uniform(-humanise, humanise)) * RATE)
        add(dst, self.samples[name], max(at, 0), 10 ** ((gain_db + rng.uniform(-1.5, 1.5)) / 20))


def drum_pattern(kit, bpm, bars, pattern, rng, humanise=0.003):
    """pattern: {name: [(step of 16, gain dB), ...]} repeated per bar."""
    dst = silence(2)
    sixteenth = 60.0 / bpm / 4
    for bar in range(bars):
        for name, steps in pattern.items():
            for step, gain in steps:
                kit.hit(dst, name, (bar * 16 + step) * sixteenth, gain, rng, humanise)
    return dst


# ---- synthesis ----------------------------------------------------------

def sine_notes(notes, amp, harmonics=1):
    """notes: [(start s, length s, Hz)] as a mono array; 5 ms attack, 30 ms release."""
    out = array.array("d", bytes(8 * FRAMES))
    for start, length, hz in notes:
        a = int(start * RATE)
        n = int(length * RATE)
        for i in range(n):
            if a + i >= FRAMES:
                break
            t = i / RATE
            env = min(1.0, t / 0.005, (length - t) / 0.03)
            v = sum(math.sin(2 * math.pi * hz * h * t) / h for h in range(1, harmonics + 1))
            out[a + i] += amp * env * v
    return out


def boom(at, amp, seconds=1.5):
    """A low sweep from 70 to 30 Hz with a slow decay (film effects)."""
    out = array.array("d", bytes(8 * FRAMES))
    phase = 0.0
    for i in range(int(seconds * RATE)):
        if at + i >= FRAMES:
            break
        t = i / RATE
        phase += 2 * math.pi * (30 + 40 * math.exp(-t / 0.3)) / RATE
        out[at + i] += amp * min(1.0, t / 0.01) * math.exp(-t / 0.5) * math.sin(phase)
    return out


def noise_bed(rng, amp, smooth=0.02):
    """Low-passed noise (one-pole), for ambience."""
    out = array.array("d", bytes(8 * FRAMES))
    y = 0.0
    for i in range(FRAMES):
        y += smooth * (rng.uniform(-1, 1) - y)
        out[i] = amp * y
    return out


def speech(tmp, name, text, voice, speed, pitch):
    wav = os.path.join(tmp, name + "-speech.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text], check=True)
    return read_audio(wav, 1)[0]


# ---- programmes ---------------------------------------------------------

C_MAJOR = [0, 2, 4, 5, 7, 9, 11]
POP_CHORDS = [(60, [0, 4, 7]), (67, [0, 4, 7]), (69, [0, 3, 7]), (65, [0, 4, 7])]  # I V vi IV


def pop(tmp):
    rng = random.Random(101)
    bpm, bars = 120, 15
    s = Song(bpm)
    s.program(0, 0, 100, 50, 30)    # piano
    s.program(1, 33, 110, 64, 10)   # finger bass
    s.program(2, 48, 80, 80, 60)    # strings
    s.program(3, 29, 85, 40, 40)    # overdriven guitar lead
    for bar in range(bars):
        root, shape = POP_CHORDS[bar % 4]
        b0 = bar * 4
        for beat in range(4):
            for iv in shape:
                s.note(0, b0 + beat, 0.9, root + iv, 70 + rng.randint(0, 25))
        for e in range(8):
            s.note(1, b0 + e / 2, 0.45, root - 24 + (7 if e % 4 == 3 else 0), 95 + rng.randint(0, 20))
        for iv in shape:
            s.note(2, b0, 4, root - 12 + iv, 70)
        if bar >= 4:
            t = 0.0
            while t < 4:
                length = rng.choice([0.5, 0.5, 1.0, 1.5])
                s.note(3, b0 + t, length * 0.95, 72 + C_MAJOR[rng.randrange(7)], 90 + rng.randint(0, 30))
                t += length
    music = render(s, tmp, "pop")
    kit = Kit("ColomboAcousticDrumkit", {
        "kick": "bassdrum-4mics-br-stereo-normal3.flac",
        "snare": "snare-opaque-normal-mic-normal_shot2.flac",
        "hat": "hihat-closed-4.flac",
        "crash": "crash20i__crash.flac"})
    drums = drum_pattern(kit, bpm, bars, {
        "kick": [(0, 0), (8, -1), (10, -4)],
        "snare": [(4, 0), (12, 0)],
        "hat": [(k, -10 if k % 4 else -7) for k in range(0, 16, 2)]}, rng)
    for bar in (0, 4, 8, 12):
        kit.hit(drums, "crash", bar * 2.0, -4, rng)
    mix = silence(2)
    add(mix, music, 0, 1.0)
    add(mix, drums, 0, 0.9)
    fade(mix, 0.01, 1.0)
    return mix


def electronic(tmp):
    rng = random.Random(202)
    bpm, bars = 128, 16
    beat_s = 60 / bpm
    s = Song(bpm)
    s.program(0, 89, 100, 40, 70, 60)   # warm pad
    s.program(1, 81, 90, 88, 40, 20)    # saw lead
    s.program(2, 38, 105, 64, 0)        # synth bass
    chords = [(57, [0, 3, 7, 10]), (53, [0, 4, 7, 11]), (60, [0, 4, 7, 9]), (55, [0, 4, 7, 10])]
    sub = []
    for bar in range(bars):
        root, shape = chords[bar % 4]
        b0 = bar * 4
        for iv in shape:
            s.note(0, b0, 4, root + iv, 90)
        for k in range(16):
            if k % 4 != 0:
                s.note(2, b0 + k / 4, 0.22, root - 24 + (12 if k % 8 == 6 else 0), 100 + rng.randint(0, 20))
        for k in range(8):
            s.note(1, b0 + k / 2, 0.4, root + 12 + shape[rng.randrange(4)], 80 + rng.randint(0, 40))
        hz = 440 * 2 ** ((root - 36 - 69) / 12)
        sub.append((bar * 4 * beat_s, 4 * beat_s, hz))
    music = render(s, tmp, "electronic")
    kit = Kit("HardElectro1", {"kick": "HardHse_K_02.flac", "clap": "Clap_1.flac",
                               "hat": "Hard_CHH_01.flac", "open": "Hard_Hse_OHH_1.flac"})
    drums = drum_pattern(kit, bpm, bars, {
        "kick": [(0, 0), (4, 0), (8, 0), (12, 0)],
        "clap": [(4, -3), (12, -3)],
        "hat": [(k, -9) for k in range(0, 16, 2)],
        "open": [(2, -12), (6, -12), (10, -12), (14, -12)]}, rng, humanise=0.0005)
    subbass = sine_notes(sub, 0.35)
    mix = silence(2)
    add(mix, music, 0, 1.2)
    add(mix, drums, 0, 1.0)
    add(mix, [subbass, subbass], 0, 1.0)
    fade(mix, 0.01, 0.5)
    return mix


def acoustic(tmp):
    rng = random.Random(303)
    bpm = 72
    beats = int(SECONDS * bpm / 60)
    s = Song(bpm)
    s.program(0, 24, 110, 50, 50)   # nylon guitar
    s.program(1, 0, 110, 75, 50)    # piano
    s.program(2, 42, 100, 40, 60)   # cello
    chords = [(57, [0, 3, 7]), (52, [0, 4, 7]), (53, [0, 4, 7]), (48, [0, 4, 7])]
    for b in range(beats - 2):
        x = b / (beats - 2)
        dyn = 12 + 110 * math.sin(math.pi * x) ** 2  # pianissimo, fortissimo, pianissimo
        root, shape = chords[(b // 4) % 4]
        for k in range(3):
            s.note(0, b + k / 3, 0.6, root - 12 + shape[k] + (12 if k == 2 else 0), dyn * rng.uniform(0.8, 1.0))
        if b % 2 == 0:
            s.note(1, b, 1.8, root + 12 + [0, 2, 4, 7][rng.randrange(4)], dyn * rng.uniform(0.85, 1.0))
        if b % 4 == 0:
            s.note(2, b, 3.8, root - 24, dyn * 0.9)
    return render(s, tmp, "acoustic")


TEXTS = [
    "Welcome back to the show. Today we talk about how loud music became, and why.",
    "It started with radio. Every station wanted to sound a little louder than the next one.",
    "So engineers reached for limiters, and pushed them harder every year.",
    "But louder is not always better. Drums lose their snap, and the bass starts to breathe.",
    "Streaming services now turn loud songs down, so the race has less to win.",
    "That is right. A quieter master with open dynamics often sounds better in the end.",
]


def podcast(tmp):
    rng = random.Random(404)
    voices = [("en-us+m3", 165, 45, 0.9, 0.45), ("en-gb+f2", 175, 60, 0.6, 0.58)]  # voice, speed, pitch, gain, pan
    mix = silence(2)
    at = int(4.0 * RATE)
    for k, text in enumerate(TEXTS):
        voice, speed, pitch, gain, pan = voices[k % 2]
        v = speech(tmp, "podcast%d" % k, text, voice, speed, pitch)
        for c, g in enumerate((1 - pan, pan)):
            add([mix[c]], [v], at, gain * g * 2)
        at += len(v) + int(rng.uniform(0.25, 0.6) * RATE)
        if at >= FRAMES - RATE:
            break
    s = Song(100)
    s.program(0, 4, 100, 64, 50, 40)  # electric piano jingle
    s.program(1, 32, 100, 64, 20)     # acoustic bass
    for b in range(8):
        s.note(0, b, 0.9, [64, 67, 71, 72][b % 4], 90)
        s.note(1, b, 0.9, [40, 43, 47, 48][b % 4], 100)
    bed = render(s, tmp, "podcast-bed")
    add(mix, bed, 0, 0.8)
    tail = [c[:int(5 * RATE)] for c in bed]
    add(mix, tail, FRAMES - int(5 * RATE), 0.5)
    fade(mix, 0.01, 0.5)
    return mix


def film51(tmp):
    rng = random.Random(505)
    s = Song(60)
    s.program(0, 48, 100, 40, 90)   # strings
    s.program(1, 61, 100, 88, 80)   # brass section
    s.program(2, 52, 80, 64, 100)   # choir
    s.program(3, 47, 127, 64, 70)   # timpani
    for b in range(28):
        dyn = 30 + 90 * (b / 27) ** 2 if b < 24 else 30
        root = [50, 46, 53, 48][(b // 4) % 4]
        for iv in (0, 7, 12, 16):
            s.note(0, b, 1.0, root + iv, dyn)
        if b >= 8:
            s.note(1, b, 0.9, root + 12 + (7 if b % 2 else 0), dyn)
            s.note(2, b, 1.0, root + 24, dyn * 0.8)
        if b >= 12 and b % 2 == 0:
            s.note(3, b, 0.5, root - 12, min(127, dyn + 20))
    music = render(s, tmp, "film")
    fl, fr = music
    lines = ["The door is open. Move, now.", "We have thirty seconds before the lights go out.",
             "Hold on. Something is coming."]
    centre = array.array("d", bytes(8 * FRAMES))
    for k, (text, t) in enumerate(zip(lines, (2.0, 9.0, 19.0))):
        v = speech(tmp, "film%d" % k, text, ["en-us+m2", "en-gb+f3", "en-us+m2"][k], 160, 40)
        add([centre], [v], int(t * RATE), 1.4)
    lfe = array.array("d", bytes(8 * FRAMES))
    front_fx = array.array("d", bytes(8 * FRAMES))
    for t, amp in ((6.0, 0.5), (14.0, 0.7), (23.8, 1.0)):
        b = boom(int(t * RATE), amp)
        add([lfe], [b], 0, 1.0)
        add([front_fx], [b], 0, 0.5)
    amb_l, amb_r = noise_bed(rng, 0.5), noise_bed(rng, 0.5)
    delay = int(0.017 * RATE)
    back_l = array.array("d", bytes(8 * FRAMES))
    back_r = array.array("d", bytes(8 * FRAMES))
    add([back_l], [fr], delay, 0.4)
    add([back_r], [fl], delay, 0.4)
    add([back_l], [amb_l], 0, 1.0)
    add([back_r], [amb_r], 0, 1.0)
    add([fl], [front_fx], 0, 1.0)
    add([fr], [front_fx], 0, 1.0)
    add([centre], [fl], 0, 0.15)
    add([centre], [fr], 0, 0.15)
    mix = [fl, fr, centre, lfe, back_l, back_r]
    fade(mix, 0.01, 1.0)
    return mix


def noise(tmp):
    rng = random.Random(707)
    n = int(10 * RATE)
    return [array.array("d", (rng.uniform(-1, 1) for _ in range(n))) for _ in range(2)]


# ---- test signals -------------------------------------------------------

def tones(seconds, parts):
    """parts: [(Hz, amplitude)] summed, peak-normalised to -1 dBFS, in both channels."""
    n = int(seconds * RATE)
    w = [2 * math.pi * hz / RATE for hz, _ in parts]
    x = array.array("d", (sum(a * math.sin(wk * i) for wk, (_, a) in zip(w, parts)) for i in range(n)))
    x = peak_normalise([x])[0]
    return [x, array.array("d", x)]


def signals(tmp, out):
    meta = {}
    steady = {"twotone": [(40, 0.8), (5000, 0.2)], "sine50": [(50, 1.0)],
              "basspad": [(41, 0.7), (311, 0.1), (392, 0.1), (466, 0.1)]}
    for name, parts in steady.items():
        write_wav(os.path.join(out, name + ".wav"), tones(8.0, parts))
        meta[name] = {"kind": "steady", "tones_hz": [hz for hz, _ in parts], "settle_s": 4.0, "window_s": 4.0}
    # Pumping: a 1 kHz tone 20 dB under the kicks' peak, alone for 2 s, then
    # a kick every 0.5 s.
    n = int(10 * RATE)
    tone = array.array("d", (0.1 * math.sin(2 * math.pi * 1000 * i / RATE) for i in range(n)))
    kick = array.array("d", bytes(8 * n))
    for k in range(4, 20):
        phase = 0.0
        a = int(k * 0.5 * RATE)
        for i in range(int(0.35 * RATE)):
            t = i / RATE
            phase += 2 * math.pi * (45 + 110 * math.exp(-t / 0.03)) / RATE
            kick[a + i] += min(1.0, t / 0.002) * math.exp(-t / 0.12) * math.sin(phase)
    x = array.array("d", (tone[i] + kick[i] for i in range(n)))
    g = 10 ** (PEAK_DB / 20) / max(abs(v) for v in x)
    write_wav(os.path.join(out, "pump.wav"), [[g * v for v in x]] * 2)
    meta["pump"] = {"kind": "pump", "tone_hz": 1000, "reference_s": [0.5, 1.9], "from_s": 4.0}
    # Transients: acoustic kit hits over a bass and pad bed, 16 hits in 12 s.
    rng = random.Random(606)
    kit = Kit("ColomboAcousticDrumkit", {"kick": "bassdrum-4mics-br-stereo-normal3.flac",
                                         "snare": "snare-opaque-normal-mic-normal_shot2.flac"})
    n = int(12 * RATE)
    bed = array.array("d", (0.12 * math.sin(2 * math.pi * 55 * i / RATE) + 0.04 * math.sin(2 * math.pi * 330 * i / RATE)
                            + 0.04 * math.sin(2 * math.pi * 440 * i / RATE) for i in range(n)))
    x = [bed, array.array("d", bed)]
    onsets = []
    for k in range(16):
        t = 1.0 + k * 0.65 + rng.uniform(0, 0.05)
        name = "kick" if k % 2 == 0 else "snare"
        add(x, kit.samples[name], int(t * RATE), 10 ** (rng.uniform(-3, 0) / 20))
        onsets.append(round(int(t * RATE) / RATE, 6))
    write_wav(os.path.join(out, "hits.wav"), peak_normalise(x))
    meta["hits"] = {"kind": "hits", "onsets_s": onsets}
    with open(os.path.join(out, "signals.json"), "w") as f:
        json.dump(meta, f, indent=1)


PROGRAMMES = {"pop": pop, "electronic": electronic, "acoustic": acoustic, "podcast": podcast, "film51": film51, "noise": noise}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: corpus.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in PROGRAMMES.items():
            path = os.path.join(out, name + ".wav")
            if not os.path.exists(path):
                print("corpus: rendering", name, flush=True)
                write_wav(path, peak_normalise(make(tmp)))
        if not os.path.exists(os.path.join(out, "signals.json")):
            print("corpus: test signals", flush=True)
            signals(tmp, out)


if __name__ == "__main__":
    main()
