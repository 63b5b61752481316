#!/usr/bin/python3
"""Text modems in one automatic analysis channel, on signals the project did not key.

Each run: one transmission (minimodem --tx for RTTY; bench/independent_signals.py for CW,
PSK63, SSTV and weather fax) placed by morlith-iq-synth 1.5 s into a 64 kHz IQ recording at 14.080
MHz USB with the tool's noise (SNR in 2500 Hz), decoded by the real `morlith --mode
receivers --iq-file ... --analysis-channel id=a,frequency=14.08M,modes=auto` (or the modes
--modes names); its SIG lines give the text, the decoders started and the tracks.

  modem_faults_bench.py --bin build/bin CASE [--snrs a,b] [--seeds N] [--first-seed S]
                        [--jobs J] [--detail] [--modes auto|sstv|wefax|...] [--cw-texts] [--threshold]
CASE: rtty:BAUD/SHIFT, cw:WPM, psk31, psk63, sstv (PD90), sstv:PD90, sstv:M1, sstv:S1, fax.
Per case: CER min/median/max, runs over 1 % CER, runs with more than one text track,
characters lost before the first one read right, runs whose detected, decoder-started or
text lines name a speed other than the one sent, runs with a mode other than the signal's
started, runs with any text; for pictures the runs with a picture and its likeness to the
picture sent (SSTV: PSNR in dB over the three colours; fax: the correlation of the grey
values, at the best row offset within 8 rows); runs with more text lines than the
transmission makes (it is cut only at the 80-character line limit), runs in which a call
sent after "DE" or "CQ" was not spotted, the calls spotted that were sent and the spots of
calls never sent (none may be, in any case). --cw-texts keys each CW seed with one of several
texts in turn (a CQ, a QSO, one full of numbers) instead of the one QSO; --threshold prints
the median CER at each SNR and where it crosses 10 %. Then each of the case's
targets, met or missed (exit status 2 when one is missed).

CW as the bands give it: --cw-jitter J (a hand's timing, one standard deviation, 0.05 unless
given), --cw-spread S (every mark and pause off by up to S evenly at random), --cw-weight W
(marks W - 1 dots longer, pauses as much shorter), --cw-spacing WPM (Farnsworth: characters
at the case's speed, spaced for WPM overall), --cw-fade DB,HZ (fades of DB at HZ, a cosine in
dB, its phase from the seed), --cw-change WPM (the words from the middle one on keyed at WPM:
a sender who changes speed within one transmission); such runs also count the words read
whole, and are judged by their own targets. --peer runs multimon-ng on the same transmission at the same SNR (its own
noise; it reads raw audio at 22050 Hz only, so the keyer makes it at that rate).
"""
import argparse
import json
import math
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_signals as signals  # noqa: E402

QSO = ("VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 QTH BOGOTA NAME JOSE QRM HR. BTU ANT DIPOLE "
       "RIG 100 W WX 18 C VE3KRP DE HJ3IZ K")
CW_TEXT = "CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K"
CW_TEXTS = [
    "CQ CQ CQ DE PY2QRM PY2QRM PY2QRM PSE K QRV 73 TNX FER CALL DE PY2QRM K",
    "DX NEWS 3Y0J 10 MHZ QSL VIA HN ZL3 127 EA/AL 110 DE OH8XYZ K",
    CW_TEXT,
    "TEST DE VK4DOG VK4DOG 5NN 0190 5NN 0190 TU 73 DE VK4DOG",
]
cw_texts = False  # --cw-texts
cw_style = {'jitter': 0.05, 'spread': 0.0, 'weight': 1.0, 'spacing_wpm': 0.0, 'fade_db': 0.0, 'fade_hz': 0.5,
            'change_wpm': 0.0}
peer = False  # --peer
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
        text = CW_TEXTS[seed % len(CW_TEXTS)] if cw_texts else CW_TEXT
        signals.write_wav(wav, keyed_cw(text, float(case[3:]), seed))
        return wav, text
    if case in ('psk63', 'psk31'):
        signals.write_wav(wav, signals.psk(PSK_TEXT, 62.5 if case == 'psk63' else 31.25, 1000, idle_s=idle_s))
        return wav, PSK_TEXT
    if case in ('sstv', 'sstv:PD90'):
        signals.write_wav(wav, signals.sstv_pd90())
        return wav, ''
    if case in ('sstv:M1', 'sstv:S1'):
        signals.write_wav(wav, signals.sstv_rgb(case[5:]))
        return wav, ''
    if case == 'fax':
        signals.write_wav(wav, signals.wefax(fax_lines))
        return wav, ''
    raise SystemExit('unknown case ' + case)


fax_lines = 200


def keyed_cw(text, wpm, seed, rate=signals.RATE):
    st = cw_style
    return signals.cw(text, wpm, 800, seed, st['jitter'], weight=st['weight'], spacing_wpm=st['spacing_wpm'],
                      fade_db=st['fade_db'], fade_hz=st['fade_hz'], fade_phase=1.3 * seed, rate=rate,
                      spread=st['spread'], change_wpm=st['change_wpm'])


def styled():
    st = cw_style
    return (st['jitter'] > 0.05 or st['spread'] > 0 or st['weight'] != 1 or st['spacing_wpm'] > 0 or st['fade_db'] > 0
            or st['change_wpm'] > 0)


PEER_RATE = 22050  # multimon-ng reads raw audio at this rate only


def resampled(x, rate, to):
    """`x` at `to` samples a second, by linear interpolation."""
    if rate == to or not x:
        return list(x)
    out, step, last = [], rate / to, len(x) - 1
    for i in range(int(last / step) + 1):
        at = i * step
        k = int(at)
        out.append(x[k] + (at - k) * (x[min(k + 1, last)] - x[k]))
    return out


def multimon_reads(clean, rate, snr, seed, work):
    """multimon-ng's reading of a transmission sampled at `rate` (carried to its own rate by
    linear interpolation: the images of tones below 1.5 kHz stay 30 dB down), its mean power
    standing `snr` dB over white noise in 2500 Hz as the IQ tool sets it (over the
    transmission alone), with 1.5 s of noise before it and 3 s after."""
    import random
    clean = resampled(clean, rate, PEER_RATE)
    power = sum(v * v for v in clean) / max(1, len(clean))
    clean = [0.0] * int(1.5 * PEER_RATE) + clean + [0.0] * int(3 * PEER_RATE)
    sigma = math.sqrt(power / 10 ** (snr / 10) / 2500 * (PEER_RATE / 2))
    rng = random.Random(seed * 7919)
    scale = 0.25 / max(1e-9, math.sqrt(power) + 3 * sigma)
    return multimon_decode([(v + rng.gauss(0, sigma)) * scale for v in clean], work)


def multimon_decode(audio, work):
    """multimon-ng's Morse reading of audio at its own rate, full scale 1."""
    import struct
    raw = os.path.join(work, 'peer.raw')
    with open(raw, 'wb') as f:
        f.write(b''.join(struct.pack('<h', int(max(-1.0, min(1.0, v)) * 32767)) for v in audio))
    said = subprocess.run(['multimon-ng', '-q', '-c', '-a', 'MORSE_CW', '-t', 'raw', raw], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, errors='replace', timeout=600).stdout
    got = ''.join(line[10:] if line.startswith('MORSE_CW: ') else line for line in said.splitlines())
    # A character it cannot read comes out as its pattern, "<_._.__>": one wrong character.
    return re.sub(r'<[._]+>', '?', got)


def multimon_cw(case, snr, seed, text, work):
    """multimon-ng's reading of the same transmission, keyed at its own rate."""
    return multimon_reads(keyed_cw(text, float(case[3:]), seed, PEER_RATE), PEER_RATE, snr, seed, work)


def words_whole(sent, got):
    """The share of the words sent that were read whole, in order."""
    a, b = normalised(sent).split(), normalised(got).split()
    n, m = len(a), len(b)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n):
        for j in range(m):
            d[i + 1][j + 1] = d[i][j] + 1 if a[i] == b[j] else max(d[i][j + 1], d[i + 1][j])
    return d[n][m] / max(1, n)


def read_png(path):
    """(width, height, channels, rows of bytes) of an 8-bit grey or RGB PNG."""
    with open(path, 'rb') as f:
        data = f.read()
    pos, idat, width, height, channels = 8, b'', 0, 0, 1
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], 'big')
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            width, height = int.from_bytes(body[0:4], 'big'), int.from_bytes(body[4:8], 'big')
            channels = {0: 1, 2: 3}[body[9]]
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            pred = [0, a, b, (a + b) // 2, a + b - c][f]
            if f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
            line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def sstv_psnr(path):
    width, height, channels, rows = read_png(path)
    sent = signals.test_picture()
    if channels != 3 or width != len(sent[0]) or height != len(sent):
        return 0.0
    err = 0
    for y in range(height):
        for x in range(width):
            for c in range(3):
                err += (rows[y][3 * x + c] - 255 * sent[y][x][c]) ** 2
    mse = err / (width * height * 3)
    return 99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def fax_correlation(path):
    width, height, channels, rows = read_png(path)
    chart = signals.fax_chart(lines=fax_lines)
    cw = len(chart[0])
    got = [[rows[y][channels * (x * width // cw)] / 255 for x in range(0, cw, 4)] for y in range(height)]
    want = [row[0::4] for row in chart]
    best = -1.0
    for shift in range(-8, 9):
        a, b = [], []
        for y in range(len(want)):
            if 0 <= y + shift < len(got):
                a += want[y]
                b += got[y + shift]
        if len(a) < 10:
            continue
        ma, mb = sum(a) / len(a), sum(b) / len(b)
        num = sum((p - ma) * (q - mb) for p, q in zip(a, b))
        den = math.sqrt(sum((p - ma) ** 2 for p in a) * sum((q - mb) ** 2 for q in b))
        best = max(best, num / den if den > 0 else 0.0)
    return best


def picture_likeness(case, path):
    try:
        return fax_correlation(path) if case == 'fax' else sstv_psnr(path)
    except (OSError, KeyError, ValueError, IndexError, zlib.error):
        return 0.0
def line_count(text, limit=80):
    """Text lines a transmission makes when it is cut only at the line limit: at the last
    space at or before the limit when that is past its middle, else hard at the limit."""
    line, lines = normalised(text), 0
    while len(line) >= limit:
        space = line.rfind(' ', 0, limit + 1)
        line = line[space + 1:] if space > limit // 2 else line[limit:]
        lines += 1
    return lines + (1 if line else 0)


def credible_calls(text):
    """The calls of the text that follow "DE" or "CQ": a spotter spots them on their own."""
    words = normalised(text).split()
    return sorted({w for before, w in zip(words, words[1:]) if before in ('DE', 'CQ') and
                   re.fullmatch(r'[A-Z0-9/]*[0-9][A-Z0-9/]*', w) and re.search('[A-Z]', w)})


def quoted(line, key):
    m = re.search(' ' + key + r'="((?:[^"\\]|\\.)*)"', line)
    if not m:
        return ''
    return re.sub(r'\\x([0-9a-fA-F]{2})|\\(.)', lambda g: chr(int(g.group(1), 16)) if g.group(1) else g.group(2),
                  m.group(1))


def run(job):
    case, snr, seed, bindir, keep, modes = job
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
                            '--analysis-channel', 'id=a,frequency=14.08M,modes=' + modes, '--wefax-images',
                            os.path.join(work, 'pictures'), '--work-dir', work, '--signal-journal',
                            os.path.join(work, 'journal.jsonl'), '--all-txt', os.path.join(work, 'ALL.TXT')],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace',
                           timeout=600)
        texts, text_tracks, text_labels, started, lines, pictures = [], set(), set(), [], [], []
        detected, spots = [], set()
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
            elif kind == 'detected':
                detected.append(label)
            elif kind == 'wefax-image':
                pictures.append(picture_likeness(case, quoted(line, 'path')))
            elif kind == 'spot':
                m = re.search(r' call=(\S+)', line)
                if m:
                    spots.add(m.group(1))
        got = normalised(' '.join(texts))
        want = normalised(sent)
        result = {'case': case, 'snr': snr, 'seed': seed, 'exit': p.returncode, 'got': got,
                  'cer': edits(want, got) / max(1, len(want)) if want else 0.0,
                  'lost': lost_at_start(want, got) if want else 0, 'text_tracks': len(text_tracks),
                  'started': started, 'detected': detected, 'text_labels': sorted(text_labels), 'chars': len(got),
                  'pictures': pictures,
                  'text_lines': len(texts), 'sent_lines': line_count(sent) if want else 0,
                  'unspotted': [c for c in credible_calls(sent) if c not in spots],
                  'false_spots': sorted(spots - set(want.split())), 'spotted': sorted(spots & set(want.split())),
                  'words': words_whole(sent, got) if want else 0.0}
        if peer and case.startswith('cw:'):
            theirs = normalised(multimon_cw(case, snr, seed, sent, work))
            result['peer_cer'] = edits(want, theirs) / max(1, len(want))
            result['peer_words'] = words_whole(sent, theirs)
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


def sent_mode(case):
    return {'psk63': 'PSK63', 'psk31': 'PSK31', 'sstv': 'SSTV'}.get(case, case.split(':')[0].upper())


def foreign_mode(case, labels):
    return any(not label.upper().startswith(sent_mode(case)) for label in labels)


def own_mode(case, labels):
    return any(label.upper().startswith(sent_mode(case)) for label in labels)


def targets(case, results):
    """What a station owner may expect of the case's runs, each as (text, met). Where a rule
    allows one miss, it is one of however many runs there are."""
    n = len(results)
    all_but_one = max(0, n - 1)

    def share(what, count, least):
        return ('%s in >= %d of %d: %d' % (what, least, n, count), count >= least)

    def none(what, count):
        return ('%s in none of %d: %d' % (what, n, count), count == 0)

    out = [none('engine exit not 0', sum(r['exit'] != 0 for r in results)),
           none('a spot of a call never sent', sum(bool(r['false_spots']) for r in results))]
    if case.startswith('rtty:'):
        out.append(share('CER <= 1 %', sum(r['cer'] <= 0.01 for r in results), all_but_one))
        out.append(none('more than one text track', sum(r['text_tracks'] > 1 for r in results)))
        out.append(none('a wrong RTTY speed named', sum(r['wrong_speed'] for r in results)))
        out.append(share('the right speed or none in the detected lines',
                         sum(not r['wrong_detected'] for r in results), math.ceil(0.99 * n)))
    elif case.startswith('cw:') and styled():
        out += style_targets(results)
    elif case.startswith('cw:'):
        out.append(share('no character lost at the start', sum(r['lost'] == 0 for r in results), all_but_one))
        # Slow keying at 0 dB and up: read whole, one line a transmission, every call spotted.
        strong = [r for r in results if r['snr'] >= 0]
        if float(case[3:]) <= 15 and strong:
            out.append(none('CER over 1 % at 0 dB and up', sum(r['cer'] > 0.01 for r in strong)))
            out.append(none('more text lines than the transmission makes',
                            sum(r['text_lines'] > r['sent_lines'] for r in strong)))
            out.append(none('a call after DE or CQ not spotted', sum(bool(r['unspotted']) for r in strong)))
    elif case in ('psk63', 'psk31'):
        # A run that starts no decoder starts no other mode either: that alone is a miss.
        out.append(none('a run without a %s decoder' % sent_mode(case), sum(not r['own'] for r in results)))
        out.append(none('another mode started (Olivia beside PSK)', sum(r['foreign'] for r in results)))
    elif case == 'sstv' or case.startswith('sstv:') or case == 'fax':
        out.append(none('text', sum(r['chars'] > 0 for r in results)))
        out.append(none('a run without a picture', sum(not r['pictures'] for r in results)))
        if case != 'fax':
            out.append(none('a decoder but the picture\'s started', sum(r['foreign'] for r in results)))
    return out


def style_targets(results):
    """CW as the bands give it: fades of 6-20 dB read at <= 3 % CER with >= 90 % of the words
    whole; Farnsworth spacing, 20 % jitter and weighting at <= 2 %, 25 % jitter at <= 5 %
    (medians over the runs); every call spotted; Farnsworth in no more lines than sent."""
    st, n = cw_style, len(results)
    median = lambda key: sorted(r[key] for r in results)[n // 2]
    most = 0.03 if st['fade_db'] > 0 else 0.05 if max(st['jitter'], st['spread']) >= 0.25 else 0.02
    out = [('median CER <= %g %%: %.1f %%' % (100 * most, 100 * median('cer')), median('cer') <= most),
           ('a call after DE or CQ not spotted in none of %d: %d' % (n, sum(bool(r['unspotted']) for r in results)),
            not any(r['unspotted'] for r in results))]
    if st['fade_db'] > 0:
        out.append(('median words whole >= 90 %%: %.0f %%' % (100 * median('words')), median('words') >= 0.9))
    if st['spacing_wpm'] > 0:
        more = sum(r['text_lines'] > r['sent_lines'] for r in results)
        out.append(('more text lines than sent in none of %d: %d' % (n, more), more == 0))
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
    ap.add_argument('--modes', default='auto', help="the analysis channel's modes")
    ap.add_argument('--fax-lines', type=int, default=200, help='lines of the fax chart')
    ap.add_argument('--cw-texts', action='store_true', help='a different CW text for each seed, in turn')
    ap.add_argument('--threshold', action='store_true', help='median CER at each SNR and its 10 %% point')
    ap.add_argument('--cw-jitter', type=float, default=0.05)
    ap.add_argument('--cw-spread', type=float, default=0.0)
    ap.add_argument('--cw-weight', type=float, default=1.0)
    ap.add_argument('--cw-spacing', type=float, default=0.0, help='Farnsworth: the overall speed')
    ap.add_argument('--cw-fade', default='', help='DB,HZ')
    ap.add_argument('--cw-change', type=float, default=0.0, help='the second half of the text at this speed')
    ap.add_argument('--peer', action='store_true', help='multimon-ng on the same transmission (CW)')
    a = ap.parse_args()
    global idle_s, fax_lines, cw_texts, peer
    peer = a.peer
    cw_style.update(jitter=a.cw_jitter, spread=a.cw_spread, weight=a.cw_weight, spacing_wpm=a.cw_spacing,
                    change_wpm=a.cw_change)
    if a.cw_fade:
        db, hz = a.cw_fade.split(',')
        cw_style.update(fade_db=float(db), fade_hz=float(hz))
    idle_s = a.idle
    fax_lines = a.fax_lines
    cw_texts = a.cw_texts
    snrs = [float(s) for s in a.snrs.split(',')]
    jobs = [(a.case, snr, seed, a.bin, a.detail, a.modes) for snr in snrs
            for seed in range(a.first_seed, a.first_seed + a.seeds)]
    with multiprocessing.Pool(a.jobs) as pool:
        results = pool.map(run, jobs, chunksize=1)
    for r in results:
        r['wrong_speed'] = wrong_speed(a.case, r['started'] + r['text_labels'])
        r['wrong_detected'] = wrong_speed(a.case, r['detected'])
        r['foreign'] = foreign_mode(a.case, r['started'])
        r['own'] = own_mode(a.case, r['started'])
        if a.detail:
            print(json.dumps(r))
        else:
            print('%-10s %+5.1f dB seed %3d  CER %5.1f %%  words %3.0f %%  lost %3d  tracks %d  lines %d/%d  started %s%s%s%s%s' % (
                r['case'], r['snr'], r['seed'], 100 * r['cer'], 100 * r['words'], r['lost'], r['text_tracks'],
                r['text_lines'], r['sent_lines'], ','.join(r['started']),
                '  multimon-ng CER %.1f %% words %.0f %%' % (100 * r['peer_cer'], 100 * r['peer_words'])
                if 'peer_cer' in r else '',
                '  pictures %s' % ','.join('%.3g' % q for q in r['pictures']) if r['pictures'] else '',
                '  not spotted ' + ','.join(r['unspotted']) if r['unspotted'] else '',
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
    print('  a wrong RTTY speed named in a detected line: %d' % sum(r['wrong_detected'] for r in results))
    if a.case.startswith('sstv') or a.case == 'fax':
        best = sorted(max(r['pictures']) if r['pictures'] else 0.0 for r in results)
        print('  runs with a picture: %d of %d; likeness of the best picture (%s) min/median/max %.3g / %.3g / %.3g' % (
            sum(bool(r['pictures']) for r in results), n, 'correlation' if a.case == 'fax' else 'PSNR dB', best[0],
            best[n // 2], best[-1]))
    print('  more text lines than the transmission makes: %d; a call after DE or CQ not spotted: %d' % (
        sum(r['text_lines'] > r['sent_lines'] for r in results), sum(bool(r['unspotted']) for r in results)))
    print('  calls spotted that were sent: %d; spots of calls never sent: %s' % (
        sum(len(r['spotted']) for r in results), ','.join(c for r in results for c in r['false_spots']) or '-'))
    words = sorted(r['words'] for r in results)
    print('  words whole min/median/max %.0f / %.0f / %.0f %%' % (100 * words[0], 100 * words[n // 2], 100 * words[-1]))
    if peer and a.case.startswith('cw:'):
        theirs = sorted(r['peer_cer'] for r in results)
        their_words = sorted(r['peer_words'] for r in results)
        print('  multimon-ng, same transmission and SNR: CER min/median/max %.1f / %.1f / %.1f %%; words whole median '
              '%.0f %%' % (100 * theirs[0], 100 * theirs[n // 2], 100 * theirs[-1], 100 * their_words[n // 2]))
    if a.threshold:
        threshold(results, snrs)

    missed = 0
    for text, met in targets(a.case, results):
        print('  target: %s (%s)' % (text, 'met' if met else 'missed'))
        missed += not met
    print('targets met' if missed == 0 else 'targets MISSED')
    return 2 if missed else 0


def threshold(results, snrs):
    """The median CER at each SNR, and the SNR where the medians cross 10 % (linear between
    the two points around it, from the strongest down)."""
    points = []
    for snr in sorted(set(snrs), reverse=True):
        cers = sorted(r['cer'] for r in results if r['snr'] == snr)
        points.append((snr, cers[len(cers) // 2]))
    print('  median CER: ' + ', '.join('%+.1f dB %.1f %%' % (s, 100 * c) for s, c in points))
    for (s1, c1), (s2, c2) in zip(points, points[1:]):
        if c1 <= 0.1 < c2:
            print('  10 %% CER at %.2f dB' % (s1 + (0.1 - c1) / (c2 - c1) * (s2 - s1)))
            return
    print('  10 % CER not crossed in the sweep')


if __name__ == '__main__':
    sys.exit(main())
