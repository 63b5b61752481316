#!/usr/bin/python3
"""Morse as the bands give it, through `morlith --mode receivers` with automatic analysis
channels: a slow station under fading, a weak station beside a stronger one, and heavy
static alone. The keying is bench/independent_signals.py's; the fading, the neighbour and
the static crashes are made here, sharing nothing with the receiver.

  band_cw_bench.py --bin build/bin [--seeds N] [--jobs J] [--static-minutes M] [--only CASE,...] [--peer]
                   [--smoke]
CASE: fade (8 WPM, 12 dB fades at 0.2 Hz, +12 dB), pair (16 WPM 80 Hz below 24 WPM 10 dB
stronger, the weak one at +10 dB), three (three stations 120 Hz apart within 6 dB),
static (four channels of heavy static, two crashes a second).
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
from modem_faults_bench import credible_calls, edits, multimon_reads, normalised, words_whole  # noqa: E402

RATE = signals.RATE
LEAD = 1.5  # seconds of noise before the transmission in the recording
DIAL = 14080000
detail = False  # --detail


def faded(x, depth_db, hz, phase):
    return [v * 10 ** (-depth_db * 0.5 * (1 - math.cos(2 * math.pi * hz * i / RATE + phase)) / 20)
            for i, v in enumerate(x)]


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
    raise SystemExit('unknown case ' + case)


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
        for i, (hz, wpm, db, text, fade) in enumerate(st):
            x = signals.cw(text, wpm, hz, seed * 10 + i, 0.05)
            if first_power is None:
                first_power = power(x)  # the unfaded level
            if fade:
                x = faded(x, fade[0], fade[1], seed)
            parts.append((x, 10 ** (db / 20)))
        audio = mix(parts)
        wav = os.path.join(work, 'tx.wav')
        signals.write_wav(wav, audio)
        snr = (12 if case == 'fade' else 10) + 10 * math.log10(power(audio) / (first_power * parts[0][1] ** 2))
        seconds = len(audio) / RATE + LEAD + 6
        code, lines = engine(work, bindir, ['mode=AUDIO,dial=%d,snr=%.2f,dt=%.1f,wav=%s' % (DIAL, snr, LEAD, wav)],
                             seconds, seed, [14.08])
        # multimon-ng hears the whole band as one stream: its text is judged against each station's.
        theirs = normalised(multimon_reads(audio, RATE, snr, seed, work)) if peer else None
        out = []
        for hz, wpm, db, text, fade in st:
            mine = [f for f in map(sig_fields, lines) if f and abs(f['audio'] - hz) <= 25]
            got = normalised(' '.join(f['text'] for f in mine if f['kind'] == 'text'))
            named = [f['second'] for f in mine if f['label'] == 'CW' and f['kind'] == 'detected']
            spots = {f['call'] for f in mine if f['kind'] == 'spot'}
            out.append({'hz': hz, 'cer': edits(normalised(text), got) / len(normalised(text)), 'got': got,
                        'words': words_whole(text, got),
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


def station_targets(case, results):
    runs = [s for r in results for s in r['stations']]
    # Seconds after the first mark: a few characters, well within the 8 s the replay brings back.
    late = 10 if case == 'fade' else 6
    out = [('named CW within %d s in every run: %d of %d' % (
        late, sum(s['named_after'] is not None and s['named_after'] <= late for s in runs), len(runs)),
        all(s['named_after'] is not None and s['named_after'] <= late for s in runs))]
    for hz in sorted({s['hz'] for s in runs}):
        m = median([s['cer'] for s in runs if s['hz'] == hz])
        out.append(('median CER <= 3 %% at %d Hz: %.1f %%' % (hz, 100 * m), m <= 0.03))
    out.append(('every call spotted: %d runs missed one' % sum(bool(s['unspotted']) for s in runs),
                not any(s['unspotted'] for s in runs)))
    out.append(('engine exit 0', all(s['exit'] == 0 for s in runs)))
    return out


def print_stations(case, results, peer):
    for r in results:
        for s in r['stations']:
            print('%-6s seed %d %4d Hz: CER %5.1f %%  words %3.0f %%%s  named CW after %s s%s  %s' % (
                case, r['seed'], s['hz'], 100 * s['cer'], 100 * s['words'],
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
    a = ap.parse_args()
    global detail
    detail = a.detail
    if a.smoke:
        a.seeds, a.static_minutes, a.peer = 1, 1, False
    seeds = range(a.first_seed, a.first_seed + a.seeds)
    cases = a.only.split(',') if a.only else ['fade', 'pair', 'three', 'static']
    missed = 0
    with multiprocessing.Pool(a.jobs) as pool:
        for case in cases:
            if case == 'static':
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
