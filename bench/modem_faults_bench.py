#!/usr/bin/python3
"""Text modems in one automatic analysis channel, on signals the project did not key.

Each run: one transmission (minimodem --tx for RTTY; bench/independent_signals.py for CW,
PSK63 and SSTV PD90) placed by morlith-iq-synth 1.5 s into a 64 kHz IQ recording at 14.080
MHz USB with the tool's noise (SNR in 2500 Hz), decoded by the real `morlith --mode
receivers --iq-file ... --analysis-channel id=a,frequency=14.08M,modes=auto`; its SIG lines
give the text, the decoders started and the tracks.

  modem_faults_bench.py --bin build/bin CASE [--snrs a,b] [--seeds N] [--first-seed S]
                        [--jobs J] [--detail]
CASE: rtty:BAUD/SHIFT, cw:WPM, psk31, psk63, sstv.
Per case: CER min/median/max, runs over 1 % CER, runs with more than one text track,
characters lost before the first one read right, runs whose decoder-started or text lines
name a speed other than the one sent, runs with a mode other than the signal's started, runs
with any text (pictures); then each of the case's targets, met or missed (exit status 2 when
one is missed).
"""
import argparse
import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_signals as signals  # noqa: E402

QSO = ("VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 QTH BOGOTA NAME JOSE QRM HR. BTU ANT DIPOLE "
       "RIG 100 W WX 18 C VE3KRP DE HJ3IZ K")
CW_TEXT = "CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K"
PSK_TEXT = QSO.lower()


def normalised(s):
    return ' '.join(s.upper().split())


def edits(a, b):
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[-1]


def lost_at_start(sent, got):
    """Characters of `sent` before the first one the alignment of least edits matches."""
    n, m = len(sent), len(got)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (sent[i - 1] != got[j - 1]))
    first, i, j = n, n, m
    while i > 0 and j > 0:
        if sent[i - 1] == got[j - 1] and d[i][j] == d[i - 1][j - 1]:
            first = i - 1
            i, j = i - 1, j - 1
        elif d[i][j] == d[i - 1][j - 1] + 1:
            i, j = i - 1, j - 1
        elif d[i][j] == d[i - 1][j] + 1:
            i -= 1
        else:
            j -= 1
    return first


idle_s = 1.0  # --idle: the reversals before a PSK text


def keyed(case, work, seed):
    """The clean transmission's WAV and the text it carries."""
    wav = os.path.join(work, 'tx.wav')
    if case.startswith('rtty:'):
        baud, shift = case[5:].split('/')
        text_file = os.path.join(work, 'tx.txt')
        with open(text_file, 'w') as f:
            f.write(QSO + '\n')
        lo, hi = 1500 - float(shift) / 2, 1500 + float(shift) / 2
        with open(text_file) as f:
            subprocess.run(['minimodem', '--tx', '-q', '-R', '12000', '-f', wav, '--baudot', '--stopbits', '1.5',
                            '-M', '%g' % lo, '-S', '%g' % hi, baud], stdin=f, check=True)
        return wav, QSO
    if case.startswith('cw:'):
        signals.write_wav(wav, signals.cw(CW_TEXT, float(case[3:]), 800, seed, 0.05))
        return wav, CW_TEXT
    if case in ('psk63', 'psk31'):
        signals.write_wav(wav, signals.psk(PSK_TEXT, 62.5 if case == 'psk63' else 31.25, 1000, idle_s=idle_s))
        return wav, PSK_TEXT
    if case == 'sstv':
        signals.write_wav(wav, signals.sstv_pd90())
        return wav, ''
    raise SystemExit('unknown case ' + case)


def quoted(line, key):
    m = re.search(' ' + key + r'="((?:[^"\\]|\\.)*)"', line)
    if not m:
        return ''
    return re.sub(r'\\x([0-9a-fA-F]{2})|\\(.)', lambda g: chr(int(g.group(1), 16)) if g.group(1) else g.group(2),
                  m.group(1))


def run(job):
    case, snr, seed, bindir, keep = job
    work = tempfile.mkdtemp(prefix='modem-faults-')
    try:
        wav, sent = keyed(case, work, seed)
        seconds = os.path.getsize(wav) / 2 / 12000 + 4.5
        spec = 'mode=AUDIO,dial=14080000,snr=%.2f,dt=1.5,wav=%s' % (snr, wav)
        rec = os.path.join(work, 'rec.iq')
        subprocess.run([os.path.join(bindir, 'morlith-iq-synth'), '--out', rec, '--iq-rate', '64000', '--center',
                        '14090000', '--start-utc', '20250101_120000', '--seconds', '%.2f' % seconds, '--seed',
                        str(seed), '--signal', spec], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(work, 'pictures'))
        p = subprocess.run([os.path.join(bindir, 'morlith'), '--mode', 'receivers', '--iq-file', rec, '--iq-rate',
                            '64000', '--start-utc', '20250101_120000', '--center-frequency', '14.09M',
                            '--analysis-channel', 'id=a,frequency=14.08M,modes=auto', '--wefax-images',
                            os.path.join(work, 'pictures'), '--work-dir', work, '--signal-journal',
                            os.path.join(work, 'journal.jsonl'), '--all-txt', os.path.join(work, 'ALL.TXT')],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace',
                           timeout=600)
        texts, text_tracks, text_labels, started, lines = [], set(), set(), [], []
        for line in p.stdout.splitlines():
            if not line.startswith('SIG ') or ' ch=a' not in line:
                continue
            lines.append(line)
            label = line.split()[1]
            kind = line.split(' MHz: ', 1)[1].split(' track=')[0] if ' MHz: ' in line else ''
            track = re.search(r' track=(\d+)', line).group(1)
            if kind == 'text':
                texts.append(quoted(line, 'text'))
                text_tracks.add(track)
                text_labels.add(label)
            elif kind.startswith('decoder') and 'start' in kind:
                started.append(label)
        got = normalised(' '.join(texts))
        want = normalised(sent)
        result = {'case': case, 'snr': snr, 'seed': seed, 'exit': p.returncode, 'got': got,
                  'cer': edits(want, got) / max(1, len(want)) if want else 0.0,
                  'lost': lost_at_start(want, got) if want else 0, 'text_tracks': len(text_tracks),
                  'started': started, 'text_labels': sorted(text_labels), 'chars': len(got)}
        if keep:
            result['lines'] = lines
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def wrong_speed(case, labels):
    if not case.startswith('rtty:'):
        return False
    baud = case[5:].split('/')[0]
    speed = '45' if baud.startswith('45') else baud
    for label in labels:
        m = re.search(r'RTTY[-_ ]?(\d+)', label)
        if m and m.group(1) != speed:
            return True
    return False


def foreign_mode(case, labels):
    want = {'psk63': 'PSK63', 'psk31': 'PSK31', 'sstv': 'SSTV'}.get(case, case.split(':')[0].upper())
    return any(not label.upper().startswith(want) for label in labels)


def targets(case, results):
    """What a station owner may expect of the case's runs, each as (text, met). Where a rule
    allows one miss, it is one of however many runs there are."""
    n = len(results)
    all_but_one = max(0, n - 1)

    def share(what, count, least):
        return ('%s in >= %d of %d: %d' % (what, least, n, count), count >= least)

    def none(what, count):
        return ('%s in none of %d: %d' % (what, n, count), count == 0)

    out = [none('engine exit not 0', sum(r['exit'] != 0 for r in results))]
    if case.startswith('rtty:'):
        out.append(share('CER <= 1 %', sum(r['cer'] <= 0.01 for r in results), all_but_one))
        out.append(none('more than one text track', sum(r['text_tracks'] > 1 for r in results)))
        out.append(none('a wrong RTTY speed named', sum(r['wrong_speed'] for r in results)))
    elif case.startswith('cw:'):
        out.append(share('no character lost at the start', sum(r['lost'] == 0 for r in results), all_but_one))
    elif case in ('psk63', 'psk31'):
        out.append(none('another mode started (Olivia beside PSK)', sum(r['foreign'] for r in results)))
    elif case == 'sstv':
        out.append(none('text', sum(r['chars'] > 0 for r in results)))
        out.append(none('a decoder but the picture\'s started', sum(r['foreign'] for r in results)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case')
    ap.add_argument('--bin', default='build/bin')
    ap.add_argument('--snrs', default='10')
    ap.add_argument('--seeds', type=int, default=4)
    ap.add_argument('--first-seed', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--detail', action='store_true')
    ap.add_argument('--idle', type=float, default=1.0, help='seconds of PSK reversals before the text')
    a = ap.parse_args()
    global idle_s
    idle_s = a.idle
    snrs = [float(s) for s in a.snrs.split(',')]
    jobs = [(a.case, snr, seed, a.bin, a.detail) for snr in snrs
            for seed in range(a.first_seed, a.first_seed + a.seeds)]
    with multiprocessing.Pool(a.jobs) as pool:
        results = pool.map(run, jobs, chunksize=1)
    for r in results:
        r['wrong_speed'] = wrong_speed(a.case, r['started'] + r['text_labels'])
        r['foreign'] = foreign_mode(a.case, r['started'])
        if a.detail:
            print(json.dumps(r))
        else:
            print('%-10s %+5.1f dB seed %3d  CER %5.1f %%  lost %3d  tracks %d  started %s%s' % (
                r['case'], r['snr'], r['seed'], 100 * r['cer'], r['lost'], r['text_tracks'], ','.join(r['started']),
                '' if r['exit'] == 0 else '  exit %d' % r['exit']))
    cers = sorted(r['cer'] for r in results)
    n = len(results)
    print('%s: %d runs at %s dB, seeds %d-%d' % (a.case, n, a.snrs, a.first_seed, a.first_seed + a.seeds - 1))
    print('  CER min/median/max %.1f / %.1f / %.1f %%; over 1 %%: %d' % (
        100 * cers[0], 100 * cers[n // 2], 100 * cers[-1], sum(c > 0.01 for c in cers)))
    print('  more than one text track: %d; more than one decoder started: %d; characters lost at the start > 0: %d '
          '(worst %d)' % (
        sum(r['text_tracks'] > 1 for r in results), sum(len(r['started']) > 1 for r in results),
        sum(r['lost'] > 0 for r in results),
        max(r['lost'] for r in results)))
    print('  a wrong RTTY speed named (decoder started or text): %d; another mode started: %d; runs with text: %d; '
          'engine exit not 0: %d' % (sum(r['wrong_speed'] for r in results), sum(r['foreign'] for r in results),
                                     sum(r['chars'] > 0 for r in results), sum(r['exit'] != 0 for r in results)))
    missed = 0
    for text, met in targets(a.case, results):
        print('  target: %s (%s)' % (text, 'met' if met else 'missed'))
        missed += not met
    print('targets met' if missed == 0 else 'targets MISSED')
    return 2 if missed else 0


if __name__ == '__main__':
    sys.exit(main())
