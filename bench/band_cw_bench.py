#!/usr/bin/python3
"""Morse as the bands give it, through `morlith --mode receivers` with automatic analysis
channels: a slow station under fading, a weak station beside a stronger one, and heavy
static alone. The keying is bench/independent_signals.py's; the fading, the flutter, the
neighbour and the static crashes are made here, sharing nothing with the receiver.

  band_cw_bench.py --bin build/bin [--seeds N] [--jobs J] [--static-minutes M] [--only CASE,...] [--peer]
                   [--smoke] [--stations N --spacing HZ --spread DB] [--two-path MS,HZ]
CASE: fade (8 WPM, 12 dB fades at 0.2 Hz, +12 dB), pair (16 WPM 80 Hz below 24 WPM 10 dB
stronger, the weak one at +10 dB), three (three stations 120 Hz apart within 6 dB), carrier
(a station at +10 dB beside a steady carrier, the seed sweeping its offset over 20, 30, 40,
50, -30 and -50 Hz and its level over 0, -6 and -13 dB from the station's: 18 seeds hold
each once; every run at <= 5 % CER; asked for by --only, not in the smoke run), qrn (a
station at +10 dB faded 12 or 20 dB at 0.3, 0.6 or 1 Hz by the seed, under static crashes two
a second: never more characters written than were sent; asked for by --only, not in the smoke
run), flutter5 and flutter10 (a station at +12 dB, 18-27 WPM, scattered over a Doppler spread 5
or 10 Hz wide: a median CER <= 10 % at 5 Hz, never more characters written than were sent at 10
Hz; asked for by --only, not in the smoke run),
static (four channels of heavy static, two crashes a second), band (a band made from each
seed: n stations at random frequencies at least S Hz apart, 16-35 WPM, levels down to D dB
under the strongest at +20 dB, starting over 20 s, each a contest exchange or a ragchew with
calls of its own; the seed sweeps n 6-16, S 50-200 Hz and D 0-25 dB unless --stations gives
them). A band is judged by class of station: clear (>= 5 dB over the noise, >= 70 Hz from any
neighbour, none within 150 Hz 6 dB stronger: >= 90 % read at <= 5 % CER with their calls
spotted), close (50-70 Hz from one within 6 dB: >= 70 %), under (15 dB under a neighbour 100
Hz away: median <= 5 %), stronger (of a pair within 100 Hz: median <= 2 %); no decoder but CW
started, no spot of a call never sent. With --peer multimon-ng reads the band in the same
noise narrowed onto each station in turn (it is told where each is), reported, not judged.
Per run: each station's CER and words read whole, whether it was named CW, how long after
its first mark its track was first named CW (the SIG lines' whole seconds), and whether its
calls were spotted; for static the characters written. Then the targets, met or missed (exit
status 2 on a miss). --peer also runs multimon-ng on the same band audio (all the stations
mixed, before the IQ tool) at the same SNR in its own noise, at its own 22050 Hz
(modem_faults_bench.py's peer): it reads one stream for the whole band, so its text is
judged against each station's text in turn; its CER and words whole stand beside ours,
reported, never judged. The smoke run (the suite's) is one seed of each case, with a minute
of static, without the peer.
"""
import argparse
import cmath
import math
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_signals as signals  # noqa: E402
from modem_faults_bench import (PEER_RATE, credible_calls, edits, multimon_decode, multimon_reads, normalised,  # noqa: E402
                                resampled, words_whole)

RATE = signals.RATE
LEAD = 1.5  # seconds of noise before the transmission in the recording
DIAL = 14080000
detail = False  # --detail


def faded(x, depth_db, hz, phase):
    return [v * 10 ** (-depth_db * 0.5 * (1 - math.cos(2 * math.pi * hz * i / RATE + phase)) / 20)
            for i, v in enumerate(x)]


def hilbert(x, half=64):
    """The quadrature of `x`: a Blackman-windowed Hilbert filter of 2 * half + 1 taps, flat
    from about 300 Hz to 300 Hz under half the rate, its delay taken out."""
    n = len(x)
    out = [0.0] * n
    for k in range(1, half + 1, 2):
        w = 0.42 + 0.5 * math.cos(math.pi * k / (half + 1)) + 0.08 * math.cos(2 * math.pi * k / (half + 1))
        c = 2 / (math.pi * k) * w
        # out[i] += c * (x[i - k] - x[i + k])
        ahead = x[k:] + [0.0] * k
        behind = [0.0] * k + x[:n - k]
        out = [o + c * (b - a) for o, b, a in zip(out, behind, ahead)]
    return out


def fluttered(x, spread_hz, seed, paths=32):
    """`x` scattered by moving irregularities (auroral or polar flutter): the sum of many paths,
    each shifted by its own Doppler drawn from a Gaussian spectrum `spread_hz` wide (twice its
    standard deviation), of one mean power; the level fades as deep as Rayleigh's, about
    `spread_hz` times a second, and the tone wanders with it."""
    rng = random.Random(seed * 4001 + int(spread_hz * 10))
    shifts = [(2 * math.pi * rng.gauss(0, spread_hz / 2) / 1000, rng.uniform(0, 2 * math.pi)) for _ in range(paths)]
    scale = 1 / math.sqrt(paths)
    # The paths' sum at 1 kHz (far faster than it changes), drawn between its points.
    step = RATE // 1000
    gains = []
    for m in range(len(x) // step + 2):
        z = sum(complex(math.cos(w * m + p), math.sin(w * m + p)) for w, p in shifts)
        gains.append(z * scale)
    quadrature = hilbert(x)
    out = []
    for i, (v, q) in enumerate(zip(x, quadrature)):
        m, f = divmod(i, step)
        g = gains[m] + (gains[m + 1] - gains[m]) * (f / step)
        # The real part of the analytic signal (v + j q) times the paths' sum.
        out.append(v * g.real - q * g.imag)
    return out


def crashes(seconds, per_second, seed):
    """Static: bursts of noise at random times, rising in 1 ms, decaying over 6 to 60 ms,
    their peaks spread over 20 dB."""
    rng = random.Random(seed)
    out = [0.0] * int(seconds * RATE)
    t = rng.expovariate(per_second)
    while t < seconds:
        peak, tau = 0.9 * 10 ** (-rng.random()), 0.03 * (0.2 + 1.8 * rng.random())
        at = int(t * RATE)
        for i in range(min(int(6 * tau * RATE), len(out) - at)):
            s = i / RATE
            out[at + i] += peak * min(1.0, s / 0.001) * math.exp(-s / tau) * rng.gauss(0, 1)
        t += rng.expovariate(per_second)
    return out


def mix(parts):
    n = max(len(p) for p, _ in parts)
    out = [0.0] * n
    for p, gain in parts:
        for i, v in enumerate(p):
            out[i] += gain * v
    peak = max(1e-9, max(abs(v) for v in out))
    return [v * 0.9 / peak for v in out] if peak > 0.9 else out


def power(x):
    return sum(v * v for v in x) / max(1, len(x))


TEXTS = ["CQ CQ DE PY2QRM PY2QRM PSE K", "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K", "VK4DOG DE OH8XYZ OH8XYZ 5NN K"]


def stations(case, seed):
    """[(hz, wpm, level dB over the first, text, fade)] of a case."""
    if case == 'fade':
        return [(800, 8, 0, TEXTS[0], (12, 0.2))]
    if case == 'pair':
        return [(800, 16, 0, TEXTS[0], None), (880, 24, 10, TEXTS[1], None)]
    if case == 'three':
        return [(700, 18, 0, TEXTS[0], None), (820, 22, 6, TEXTS[1], None), (940, 20, 3, TEXTS[2], None)]
    if case == 'carrier':
        # A steady carrier (text None) beside the station: the seed sweeps its offset and its
        # level (at the station's key-down level or under it).
        off = [20, 30, 40, 50, -30, -50][seed % 6]
        db = [0, -6, -13][(seed // 6) % 3]
        return [(800, 18 + seed % 10, 0, TEXTS[seed % 3], None), (800 + off, 0, db, None, None)]
    if case == 'qrn':
        fade = ([12, 20][seed % 2], [0.3, 0.6, 1.0][(seed // 2) % 3])
        return [(800, 18 + seed % 10, 0, TEXTS[seed % 3], fade)]
    if case in ('flutter5', 'flutter10'):
        return [(800, 18 + seed % 10, 0, TEXTS[seed % 3], ('flutter', int(case[7:])))]
    raise SystemExit('unknown case ' + case)


LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'
NAMES = ['HANS', 'JOSE', 'MIKE', 'ANNA', 'YURI', 'KEN', 'PIET', 'OLA']
QTHS = ['BERLIN', 'BOGOTA', 'OSAKA', 'PERTH', 'OSLO', 'LIMA', 'TURKU', 'RENO']


def random_call(rng):
    """A made-up call of an amateur call's shape: a prefix, a digit, one to three letters."""
    prefix = rng.choice([rng.choice(LETTERS), rng.choice(LETTERS) + rng.choice(LETTERS),
                         str(rng.randrange(10)) + rng.choice(LETTERS)])
    return prefix + str(rng.randrange(10)) + ''.join(rng.choice(LETTERS) for _ in range(rng.randint(1, 3)))


def band_text(rng):
    """A contest exchange or a ragchew's over, with its own calls."""
    me, you = random_call(rng), random_call(rng)
    if rng.random() < 0.5:
        serial = '%03d' % rng.randrange(1, 999)
        return rng.choice(['CQ TEST DE {m} {m} TEST', 'TEST {m} {m} CQ TEST']).format(m=me) + \
            ' {y} 5NN {s} TU DE {m} TEST'.format(y=you, s=serial, m=me)
    return ('{y} DE {m} {m} GM OM TNX FER CALL UR RST 599 599 NAME {n} QTH {q} HW? {y} DE {m} K'
            .format(y=you, m=me, n=rng.choice(NAMES), q=rng.choice(QTHS)))


def band_of(seed, n, spacing, spread):
    """[(hz, wpm, level dB under the strongest (0 or below), start s, text)] of a random band:
    n stations at least `spacing` Hz apart between 400 and 2600 Hz (fewer when they do not
    fit), 16-35 WPM, levels down to `spread` dB under the strongest, starts over 20 s."""
    rng = random.Random(seed * 1000003 + n * 1009 + spacing)
    hzs = []
    for _ in range(2000):
        if len(hzs) == n:
            break
        hz = rng.uniform(400, 2600)
        if all(abs(hz - h) >= spacing for h in hzs):
            hzs.append(round(hz))
    out = []
    for i, hz in enumerate(hzs):
        out.append((hz, rng.randint(16, 35), 0 if i == 0 else -rng.uniform(0, spread),
                    0 if i == 0 else rng.uniform(0, 20), band_text(rng)))
    return out


def sweep_point(seed):
    """The band of a seed in the sweep: n 6-16, spacing 50-200 Hz, levels 0-25 dB under the strongest."""
    return 6 + (seed * 7) % 11, [50, 70, 100, 150, 200][seed % 5], [10, 15, 20, 25, 0][(seed // 5) % 5]


def narrowed(x, hz, half_width):
    """`x` (at RATE) through a band-pass `half_width` Hz either side of `hz`: mixed to 0 Hz,
    four one-pole low-passes (a band of stations 0 dB over the one heard leaks in far under
    it), mixed back."""
    a = 1 - math.exp(-2 * math.pi * half_width / RATE)
    w = 2 * math.pi * hz / RATE
    z = [0j] * 4
    out = []
    for i, v in enumerate(x):
        turn = complex(math.cos(w * i), math.sin(w * i))
        y = v * turn.conjugate()
        for k in range(4):
            z[k] += a * (y - z[k])
            y = z[k]
        out.append(2 * (y * turn).real)
    return out


STRONGEST_DB = 20  # the strongest station over the noise in 2500 Hz
two_path_channel = None  # --two-path: (delay s, Doppler spread Hz)


def two_path(x, hz, delay_s, spread_hz, seed):
    """`x` (a signal near `hz`) through two paths `delay_s` apart of equal mean power, each
    path's gain a sum of eight rays of random phase whose Doppler shifts spread over
    +-`spread_hz` (Rayleigh fading), the gains worked out every millisecond."""
    rng = random.Random(seed)
    rays = [[(rng.uniform(0, 2 * math.pi), math.cos(rng.uniform(0, 2 * math.pi))) for _ in range(8)]
            for _ in range(2)]
    step = RATE // 1000
    gains = []
    for k in range(0, len(x) + step, step):
        t = k / RATE
        gains.append([sum(cmath.exp(1j * (2 * math.pi * spread_hz * c * t + ph)) for ph, c in path) / 4
                      for path in rays])
    # The signal at 0 Hz, its image at twice `hz` taken out by two one-pole low-passes.
    a = 1 - math.exp(-2 * math.pi * 150 / RATE)
    w = 2 * math.pi * hz / RATE
    z1 = z2 = 0j
    base = []
    for i, v in enumerate(x):
        z1 += a * (v * cmath.exp(-1j * w * i) - z1)
        z2 += a * (z1 - z2)
        base.append(z2)
    d = int(round(delay_s * RATE))
    out = []
    for i in range(len(x)):
        g1, g2 = gains[i // step]
        b = g1 * base[i] + (g2 * base[i - d] if i >= d else 0)
        out.append(2 * (b * cmath.exp(1j * w * i)).real)
    return out


def run_band(job):
    _, seed, bindir, peer, point = job
    n, spacing, spread = point
    work = tempfile.mkdtemp(prefix='band-cw-')
    try:
        st = band_of(seed, n, spacing, spread)
        parts, strongest = [], None
        for i, (hz, wpm, db, start, text) in enumerate(st):
            x = [0.0] * int(start * RATE) + signals.cw(text, wpm, hz, seed * 100 + i, 0.05)
            if two_path_channel:
                x = two_path(x, hz, *two_path_channel, seed * 100 + i)
            if strongest is None:
                strongest = power(x)
            parts.append((x, 10 ** (db / 20)))
        audio = mix(parts)
        wav = os.path.join(work, 'tx.wav')
        signals.write_wav(wav, audio)
        snr = STRONGEST_DB + 10 * math.log10(power(audio) / (strongest * parts[0][1] ** 2))
        seconds = len(audio) / RATE + LEAD + 8
        code, lines = engine(work, bindir, ['mode=AUDIO,dial=%d,snr=%.2f,dt=%.1f,wav=%s' % (DIAL, snr, LEAD, wav)],
                             seconds, seed, [14.08])
        fields = [f for f in map(sig_fields, lines) if f]
        sent = set()
        for *_, text in st:
            sent.update(normalised(text).split())
        out = []
        noisy = None
        if peer:
            # The band in noise as the IQ tool makes it, once; multimon-ng hears it narrowed onto
            # each station (it is told where each one is).
            rng = random.Random(seed * 7919)
            sigma = math.sqrt(power(audio) / 10 ** (snr / 10) / 2500 * (RATE / 2))
            noisy = [v + rng.gauss(0, sigma) for v in audio]
        for hz, wpm, db, start, text in st:
            gap = min([abs(hz - h) for h, *_ in st if h != hz] or [1000])
            near = max(12, min(30, gap / 2))
            mine = [f for f in fields if abs(f['audio'] - hz) <= near]
            got = normalised(' '.join(f['text'] for f in mine if f['kind'] == 'text'))
            spots = {f['call'] for f in mine if f['kind'] == 'spot'}
            neighbours = [(abs(hz - h), d - db) for h, w, d, s0, t in st if h != hz]
            out.append({'hz': hz, 'wpm': wpm, 'db': db, 'cer': edits(normalised(text), got) / len(normalised(text)),
                        'got': got, 'neighbours': neighbours,
                        'unspotted': [c for c in credible_calls(text) if c not in spots], 'exit': code})
            if peer:
                heard = narrowed(noisy, hz, min(50, gap / 2))
                scale = 0.5 / max(1e-9, max(abs(v) for v in heard))
                theirs = normalised(multimon_decode(resampled([scale * v for v in heard], RATE, PEER_RATE), work))
                out[-1]['peer_cer'] = edits(normalised(text), theirs) / len(normalised(text))
        decoders = sorted({f['label'] for f in fields if f['kind'] == 'decoder-started'})
        false_spots = sorted({f['call'] for f in fields if f['kind'] == 'spot'} - sent)
        return {'case': 'band', 'seed': seed, 'point': point, 'stations': out, 'decoders': decoders,
                'false_spots': false_spots, 'exit': code}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def band_classes(s):
    """Which of the band targets judge a station: clear (at least 5 dB over the noise, 70 Hz or
    more from any neighbour and none within 150 Hz 6 dB stronger), close (50-70 Hz from a
    neighbour within 6 dB, none nearer), under (15 dB under a neighbour 100 Hz away) and
    stronger (the stronger of a pair within 100 Hz)."""
    over = STRONGEST_DB + s['db'] >= 5
    nearest = min([d for d, _ in s['neighbours']] or [1000])
    out = set()
    if over and nearest >= 70 and not any(d < 150 and up > 6 for d, up in s['neighbours']):
        out.add('clear')
    if over and 50 <= nearest < 70 and all(up <= 6 for d, up in s['neighbours'] if d < 70):
        out.add('close')
    if any(80 <= d <= 130 and 12 <= up <= 18 for d, up in s['neighbours']) and \
            not any(d < 80 for d, _ in s['neighbours']) and over:
        out.add('under')
    if any(d < 100 and up < 0 for d, up in s['neighbours']) and not any(d < 100 and up > 0 for d, up in s['neighbours']):
        out.add('stronger')
    return out


def band_targets(results):
    runs = [s for r in results for s in r['stations']]
    out = []

    def share(cls, cer, least, spotted):
        judged = [s for s in runs if cls in band_classes(s)]
        good = [s for s in judged if s['cer'] <= cer and (not spotted or not s['unspotted'])]
        rate = len(good) / len(judged) if judged else 1
        out.append(('%s stations read at <= %.0f %% CER%s: %d of %d (%.0f %%, target >= %.0f %%)' % (
            cls, 100 * cer, ' and spotted' if spotted else '', len(good), len(judged), 100 * rate, 100 * least),
            rate >= least))

    share('clear', 0.05, 0.9, True)
    share('close', 0.05, 0.7, False)
    for cls, cer in (('under', 0.05), ('stronger', 0.02)):
        judged = [s['cer'] for s in runs if cls in band_classes(s)]
        m = median(judged) if judged else 0
        out.append(('%s stations median CER <= %.0f %%: %.1f %% over %d' % (cls, 100 * cer, 100 * m, len(judged)),
                    m <= cer))
    others = [r['seed'] for r in results if set(r['decoders']) - {'CW'}]
    out.append(('no decoder other than CW on a band of CW alone: bands %s' % (others or '-'), not others))
    false_spots = [c for r in results for c in r['false_spots']]
    out.append(('no spot of a call never sent: %s' % (','.join(false_spots) or '-'), not false_spots))
    out.append(('engine exit 0', all(r['exit'] == 0 for r in results)))
    return out


def print_bands(results, peer):
    for r in results:
        n, spacing, spread = r['point']
        print('band seed %d: %d stations >= %d Hz apart, levels to %d dB under; decoders %s%s' % (
            r['seed'], len(r['stations']), spacing, spread, ','.join(r['decoders']) or '-',
            '; spots never sent ' + ','.join(r['false_spots']) if r['false_spots'] else ''))
        for s in sorted(r['stations'], key=lambda s: s['hz']):
            print('  %4d Hz %2d WPM %5.1f dB: CER %5.1f %%%s  %s%s  %s' % (
                s['hz'], s['wpm'], s['db'], 100 * s['cer'],
                '  multimon-ng %5.1f %%' % (100 * s['peer_cer']) if peer else '',
                ','.join(sorted(band_classes(s))) or '-',
                '  not spotted ' + ','.join(s['unspotted']) if s['unspotted'] else '', s['got'][:60]))
    for cls in ('clear', 'close', 'under', 'stronger'):
        mine = sorted(100 * s['cer'] for r in results for s in r['stations'] if cls in band_classes(s))
        if not mine:
            continue
        line = 'band %s stations (%d): CER min/median/max %.1f / %.1f / %.1f %%' % (
            cls, len(mine), mine[0], median(mine), mine[-1])
        if peer:
            theirs = sorted(100 * s['peer_cer'] for r in results for s in r['stations'] if cls in band_classes(s))
            line += '; multimon-ng narrowed onto each %.1f / %.1f / %.1f %%' % (theirs[0], median(theirs), theirs[-1])
        print(line)


def engine(work, bindir, signal_specs, seconds, seed, channels):
    rec = os.path.join(work, 'rec.iq')
    synth = [os.path.join(bindir, 'morlith-iq-synth'), '--out', rec, '--iq-rate', '64000', '--center', '14090000',
             '--start-utc', '20250101_120000', '--seconds', '%.2f' % seconds, '--seed', str(seed)]
    for spec in signal_specs:
        synth += ['--signal', spec]
    subprocess.run(synth, check=True, stdout=subprocess.DEVNULL)
    argv = [os.path.join(bindir, 'morlith'), '--mode', 'receivers', '--iq-file', rec, '--iq-rate', '64000',
            '--start-utc', '20250101_120000', '--center-frequency', '14.09M', '--work-dir', work, '--signal-journal',
            os.path.join(work, 'journal.jsonl'), '--all-txt', os.path.join(work, 'ALL.TXT')]
    for i, mhz in enumerate(channels):
        argv += ['--analysis-channel', 'id=c%d,frequency=%gM,modes=auto' % (i, mhz)]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace',
                       timeout=3600)
    return p.returncode, [line for line in p.stdout.splitlines() if line.startswith('SIG ')]


def sig_fields(line):
    m = re.match(r'SIG (\S+) \d{6}_(\d{2})(\d{2})(\d{2}) ([0-9.]+) MHz: (\S+) ', line)
    if not m:
        return None
    label, hh, mm, ss, mhz, kind = m.groups()
    text = re.search(r' text="((?:[^"\\]|\\.)*)"', line)
    call = re.search(r' call=(\S+)', line)
    return {'label': label, 'second': int(hh) * 3600 + int(mm) * 60 + int(ss) - 12 * 3600,
            'audio': float(mhz) * 1e6 - DIAL, 'kind': kind, 'text': text.group(1) if text else '',
            'call': call.group(1) if call else ''}


def run_stations(job):
    case, seed, bindir, peer = job
    work = tempfile.mkdtemp(prefix='band-cw-')
    try:
        st = stations(case, seed)
        parts, first_power = [], None
        keyed = max(len(signals.cw(text, wpm, hz, seed * 10 + i, 0.05)) for i, (hz, wpm, db, text, fade) in enumerate(st)
                    if text)
        for i, (hz, wpm, db, text, fade) in enumerate(st):
            if text is None:  # a steady carrier at the keyer's amplitude, as long as the keying
                parts.append(([0.5 * math.sin(2 * math.pi * hz * j / RATE) for j in range(keyed)], 10 ** (db / 20)))
                continue
            x = signals.cw(text, wpm, hz, seed * 10 + i, 0.05)
            if first_power is None:
                first_power = power(x)  # the unfaded level
            if fade and fade[0] == 'flutter':
                x = fluttered(x, fade[1], seed)
            elif fade:
                x = faded(x, fade[0], fade[1], seed)
            parts.append((x, 10 ** (db / 20)))
        audio = mix(parts)
        if case == 'qrn':
            audio = [v + c for v, c in zip(audio, crashes(len(audio) / RATE, 2, seed))]
        wav = os.path.join(work, 'tx.wav')
        signals.write_wav(wav, audio)
        snr = (10 if case in ('pair', 'three', 'carrier', 'qrn') else 12) + 10 * math.log10(power(audio) / (first_power * parts[0][1] ** 2))
        seconds = len(audio) / RATE + LEAD + 6
        code, lines = engine(work, bindir, ['mode=AUDIO,dial=%d,snr=%.2f,dt=%.1f,wav=%s' % (DIAL, snr, LEAD, wav)],
                             seconds, seed, [14.08])
        # multimon-ng hears the whole band as one stream: its text is judged against each station's.
        theirs = normalised(multimon_reads(audio, RATE, snr, seed, work)) if peer else None
        out = []
        for hz, wpm, db, text, fade in st:
            if text is None:
                continue
            mine = [f for f in map(sig_fields, lines) if f and abs(f['audio'] - hz) <= (12 if case == 'carrier' else 25)]
            got = normalised(' '.join(f['text'] for f in mine if f['kind'] == 'text'))
            named = [f['second'] for f in mine if f['label'] == 'CW' and f['kind'] == 'detected']
            spots = {f['call'] for f in mine if f['kind'] == 'spot'}
            out.append({'hz': hz, 'cer': edits(normalised(text), got) / len(normalised(text)), 'got': got,
                        'words': words_whole(text, got), 'written': len(got), 'sent': len(normalised(text)),
                        'named_after': (named[0] - LEAD) if named else None,
                        'unspotted': [c for c in credible_calls(text) if c not in spots], 'exit': code})
            if peer:
                out[-1].update(peer_cer=edits(normalised(text), theirs) / len(normalised(text)),
                               peer_words=words_whole(text, theirs))
        return {'case': case, 'seed': seed, 'stations': out, 'peer_got': theirs}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_static(job):
    _, seed, bindir, minutes = job
    work = tempfile.mkdtemp(prefix='band-cw-')
    try:
        dials = [14080000, 14083500, 14087000, 14090500]
        specs = []
        for i, dial in enumerate(dials):
            wav = os.path.join(work, 'static%d.wav' % i)
            signals.write_wav(wav, crashes(minutes * 60, 2, seed * 10 + i))
            specs.append('mode=AUDIO,dial=%d,snr=10,dt=0,wav=%s' % (dial, wav))
        code, lines = engine(work, bindir, specs, minutes * 60, seed, [d / 1e6 for d in dials])
        texts = [f for f in map(sig_fields, lines) if f and f['kind'] == 'text']
        named = sorted({f['label'] for f in map(sig_fields, lines) if f and f['kind'] == 'detected'} - {'UNKNOWN'})
        if detail:
            print('\n'.join(line for line in lines if ' detected ' in line and not line.startswith('SIG UNKNOWN')))
        return {'case': 'static', 'seed': seed, 'chars': sum(len(f['text']) for f in texts), 'named': named,
                'texts': [f['label'] + ' ' + f['text'] for f in texts][:5], 'exit': code}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


# Under crashes, deep fades and flutter what is asked is that nothing is made up (and under 5 Hz
# flutter a CER); every call spotted is not.
faded_cases = ('qrn', 'flutter5', 'flutter10')


def station_targets(case, results):
    runs = [s for r in results for s in r['stations']]
    # Seconds after the first mark: a few characters, well within the 8 s the replay brings back.
    late = 10 if case == 'fade' or case in faded_cases else 6
    out = [('named CW within %d s in every run: %d of %d' % (
        late, sum(s['named_after'] is not None and s['named_after'] <= late for s in runs), len(runs)),
        all(s['named_after'] is not None and s['named_after'] <= late for s in runs))]
    if case == 'carrier':
        # Every offset and level read, not only most.
        worst = max(s['cer'] for s in runs)
        out.append(('CER <= 5 %% in every run: the worst %.1f %%' % (100 * worst), worst <= 0.05))
    if case == 'flutter5':
        m = median([s['cer'] for s in runs])
        out.append(('median CER <= 10 %%: %.1f %%' % (100 * m), m <= 0.10))
    if case in ('qrn', 'flutter10'):
        over = [s for s in runs if s['written'] > s['sent']]
        worst = max(over, key=lambda s: s['written'] - s['sent'], default={'written': 0, 'sent': 0})
        out.append(('never more characters written than sent: %d of %d runs wrote more (the most %d for %d)' % (
            len(over), len(runs), worst['written'], worst['sent']), not over))
    # Under crashes and deep fades what is asked is that nothing is made up; the CER is reported.
    for hz in sorted({s['hz'] for s in runs}) if case not in faded_cases else []:
        m = median([s['cer'] for s in runs if s['hz'] == hz])
        out.append(('median CER <= 3 %% at %d Hz: %.1f %%' % (hz, 100 * m), m <= 0.03))
    if case not in faded_cases:
        out.append(('every call spotted: %d runs missed one' % sum(bool(s['unspotted']) for s in runs),
                    not any(s['unspotted'] for s in runs)))
    out.append(('engine exit 0', all(s['exit'] == 0 for s in runs)))
    return out


def print_stations(case, results, peer):
    for r in results:
        for s in r['stations']:
            beside = ['carrier %+d Hz %d dB' % (h - s['hz'], d) for h, w, d, t, f in stations(case, r['seed']) if t is None]
            fade = stations(case, r['seed'])[0][4]
            if case == 'qrn':
                beside = ['faded %d dB at %.1f Hz, %d characters written for %d' % (fade + (s['written'], s['sent']))]
            elif fade and fade[0] == 'flutter':
                beside = ['flutter %d Hz, %d characters written for %d' % (fade[1], s['written'], s['sent'])]
            print('%-6s seed %d %4d Hz%s: CER %5.1f %%  words %3.0f %%%s  named CW after %s s%s  %s' % (
                case, r['seed'], s['hz'], (' ' + beside[0]) if beside else '', 100 * s['cer'], 100 * s['words'],
                '  multimon-ng CER %5.1f %% words %3.0f %%' % (100 * s['peer_cer'], 100 * s['peer_words'])
                if peer else '', '-' if s['named_after'] is None else '%.1f' % s['named_after'],
                '  not spotted ' + ','.join(s['unspotted']) if s['unspotted'] else '', s['got']))
        if peer:
            print('%-6s seed %d multimon-ng, the band as one stream: %s' % (case, r['seed'], r['peer_got']))
    for hz in sorted({s['hz'] for r in results for s in r['stations']}):
        mine = [s for r in results for s in r['stations'] if s['hz'] == hz]
        cers = sorted(100 * s['cer'] for s in mine)
        line = '%s %d Hz: CER min/median/max %.1f / %.1f / %.1f %%, words whole median %.0f %%' % (
            case, hz, cers[0], median(cers), cers[-1], median([100 * s['words'] for s in mine]))
        if peer:
            theirs = sorted(100 * s['peer_cer'] for s in mine)
            line += ('; multimon-ng (the whole band, judged against this station\'s text) %.1f / %.1f / %.1f %%, '
                     'words whole median %.0f %%' % (theirs[0], median(theirs), theirs[-1],
                                                     median([100 * s['peer_words'] for s in mine])))
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bin', default='build/bin')
    ap.add_argument('--seeds', type=int, default=3)
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--static-minutes', type=float, default=30)
    ap.add_argument('--only', default='')
    ap.add_argument('--first-seed', type=int, default=1)
    ap.add_argument('--detail', action='store_true', help='the detected lines of the static runs')
    ap.add_argument('--smoke', action='store_true', help='one seed of each case, one minute of static')
    ap.add_argument('--peer', action='store_true', help='multimon-ng on the same band audio, beside each station')
    ap.add_argument('--stations', type=int, default=0, help='band: this many stations (else the sweep by seed)')
    ap.add_argument('--spacing', type=int, default=100, help='band: least Hz between stations')
    ap.add_argument('--spread', type=float, default=20, help='band: levels down to this many dB under the strongest')
    ap.add_argument('--two-path', default='', help='band: every station through two fading paths, MS,HZ')
    a = ap.parse_args()
    global detail, two_path_channel
    detail = a.detail
    if a.two_path:
        ms, hz = map(float, a.two_path.split(','))
        two_path_channel = (ms / 1000, hz)
    if a.smoke:
        a.seeds, a.static_minutes, a.peer = 1, 1, False
        a.stations = a.stations or 6
    seeds = range(a.first_seed, a.first_seed + a.seeds)
    cases = a.only.split(',') if a.only else ['fade', 'pair', 'three', 'static', 'band']
    missed = 0
    with multiprocessing.Pool(a.jobs) as pool:
        for case in cases:
            if case == 'band':
                points = [(a.stations, a.spacing, a.spread) if a.stations else sweep_point(s) for s in seeds]
                results = pool.map(run_band, [(case, s, a.bin, a.peer, p) for s, p in zip(seeds, points)])
                print_bands(results, a.peer)
                targets = band_targets(results)
            elif case == 'static':
                results = pool.map(run_static, [(case, s, a.bin, a.static_minutes) for s in seeds])
                for r in results:
                    print('static seed %d: %d characters, named %s %s' % (r['seed'], r['chars'], r['named'] or '-',
                                                                          r['texts'] or ''))
                chars = [r['chars'] for r in results]
                targets = [('no text from %g minutes of heavy static in four channels: %s characters' % (
                    a.static_minutes, '/'.join(map(str, chars))), sum(chars) == 0),
                    ('engine exit 0', all(r['exit'] == 0 for r in results))]
            else:
                results = pool.map(run_stations, [(case, s, a.bin, a.peer) for s in seeds])
                print_stations(case, results, a.peer)
                targets = station_targets(case, results)
            for text, met in targets:
                print('  target %s: %s (%s)' % (case, text, 'met' if met else 'missed'))
                missed += not met
            sys.stdout.flush()
    print('targets met' if missed == 0 else 'targets MISSED')
    return 2 if missed else 0


if __name__ == '__main__':
    sys.exit(main())
