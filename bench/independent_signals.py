#!/usr/bin/python3
"""Signals keyed from the modes' public definitions, sharing nothing with the receiver.

12 kHz mono 16-bit WAV files of one clean transmission each:
  cw     Morse at a given speed (dot 1.2/wpm s, dash 3 dots, gaps 1/3/7 dots), 5 ms
         raised-cosine edges, each element's length optionally jittered like a hand key;
  psk    BPSK31/BPSK63: varicode characters separated by two zeros, a zero a phase
         reversal with a cosine amplitude dip, a one no change; a second of reversals
         before and of steady carrier after;
  sstv   SSTV PD90: the VIS header (code 99) and 128 line pairs of a test picture
         (sync 20 ms at 1200 Hz, porch 2.08 ms at 1500 Hz, Y0, R-Y, B-Y, Y1 of 170.24 ms
         each, 1500 Hz black to 2300 Hz white); Martin 1 (VIS 44: sync 4.862 ms, then
         green, blue, red of 146.432 ms, each after a 0.572 ms porch at 1500 Hz) and
         Scottie 1 (VIS 60: one 9 ms sync first, then per line a 1.5 ms separator, green,
         separator, blue, the 9 ms sync, a 1.5 ms porch and red, of 138.24 ms each), 256
         lines of the same picture;
  fax    weather fax at 120 lines a minute, IOC 576 (1809 pixels a line): 5 s start tone
         (black and white alternating at 300 Hz), 30 s of phasing lines (a white pulse of
         5 % of the line at its start, black after), a chart, 5 s stop tone (450 Hz), 10 s
         of black.
Used as a module by modem_faults_bench.py, or:
  independent_signals.py cw OUT.wav TEXT WPM [FREQ] [SEED] [JITTER]
  independent_signals.py psk OUT.wav TEXT BAUD [FREQ]
  independent_signals.py sstv OUT.wav [PD90|M1|S1]
  independent_signals.py fax OUT.wav [LINES]
"""
import math
import random
import struct
import sys
import wave

RATE = 12000

MORSE = {
    'A': '.-', 'B': '-...', 'C': '-.-.', 'D': '-..', 'E': '.', 'F': '..-.', 'G': '--.', 'H': '....',
    'I': '..', 'J': '.---', 'K': '-.-', 'L': '.-..', 'M': '--', 'N': '-.', 'O': '---', 'P': '.--.',
    'Q': '--.-', 'R': '.-.', 'S': '...', 'T': '-', 'U': '..-', 'V': '...-', 'W': '.--', 'X': '-..-',
    'Y': '-.--', 'Z': '--..', '0': '-----', '1': '.----', '2': '..---', '3': '...--', '4': '....-',
    '5': '.....', '6': '-....', '7': '--...', '8': '---..', '9': '----.', '/': '-..-.', '?': '..--..',
    '.': '.-.-.-', ',': '--..--', '=': '-...-',
}

# The PSK31 varicode of the characters the benchmark sends (no code holds "00").
VARICODE = {
    ' ': '1', 'e': '11', 't': '101', 'o': '111', 'a': '1011', 'i': '1101', 'n': '1111', 'r': '10101',
    's': '10111', 'l': '11011', 'h': '101011', 'd': '101101', 'c': '101111', 'u': '110111', 'm': '111011',
    'f': '111101', 'p': '111111', 'g': '1011011', 'y': '1011101', 'b': '1011111', 'w': '1101011',
    'k': '10111111', 'v': '1111011', 'x': '11011111', 'j': '111101011', 'q': '110111111', 'z': '111010101',
    '0': '10110111', '1': '10111101', '2': '11101101', '3': '11111111', '4': '101110111', '5': '101011011',
    '6': '101101011', '7': '110101101', '8': '110101011', '9': '110110111', '/': '110101111', '.': '1010111',
    ',': '1110101', '?': '1010101111', '\n': '11101', '\r': '11111',
}


def write_wav(path, samples):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b''.join(struct.pack('<h', int(max(-1.0, min(1.0, s)) * 32000)) for s in samples))


def cw(text, wpm, freq=800.0, seed=1, jitter=0.0, amplitude=0.5, weight=1.0, spacing_wpm=0.0, fade_db=0.0,
       fade_hz=0.5, fade_phase=0.0, rate=RATE, spread=0.0, change_wpm=0.0):
    """Morse of `text`; each element and gap is 1 + jitter x a normal draw times its length,
    or, with `spread`, off by up to that share evenly at random.
    `weight`: every mark (weight - 1) dots longer and the pause after it as much shorter.
    `spacing_wpm` below `wpm`: Farnsworth, the characters at `wpm` and the pauses between
    characters and words stretched so that "PARIS " takes 60 / spacing_wpm s. `fade_db`: the
    level falls by that many dB and back, a cosine in dB at `fade_hz` from `fade_phase`.
    `change_wpm`: the words from the middle one on keyed at that speed, the pause before it still
    at the first (a sender who slows down or speeds up within one transmission)."""
    rng = random.Random(seed)

    def timing(speed):
        dot = 1.2 / speed
        space = dot
        if 0 < spacing_wpm < speed:
            # ARRL: the 19 spacing units of "PARIS " take what the characters leave of a word time.
            space = (60 * speed - 37.2 * spacing_wpm) / (spacing_wpm * speed) / 19
        return dot, space, (weight - 1) * dot

    dot, space, shift = timing(wpm)
    keying = []  # (on, seconds)

    def add(on, seconds):
        seconds = max(0.2 * dot, seconds + (shift if on else -shift))
        length = seconds * (1 + jitter * rng.gauss(0, 1)) if jitter else seconds
        if spread:
            length *= 1 + spread * rng.uniform(-1, 1)
        keying.append((on, max(0.3 * seconds, length)))

    words = text.upper().split()
    for w_i, word in enumerate(words):
        if w_i:
            add(False, 7 * space)
        if change_wpm and w_i == len(words) // 2:
            dot, space, shift = timing(change_wpm)
        for c_i, ch in enumerate(word):
            if c_i:
                add(False, 3 * space)
            for e_i, element in enumerate(MORSE[ch]):
                if e_i:
                    add(False, dot)
                add(True, dot if element == '.' else 3 * dot)
    edge = int(0.005 * rate)
    out = []
    phase = 0.0
    step = 2 * math.pi * freq / rate
    fade_step = 2 * math.pi * fade_hz / rate
    t = 0
    for on, seconds in keying:
        n = int(round(seconds * rate))
        for i in range(n):
            if on:
                gain = 1.0
                if i < edge:
                    gain = 0.5 - 0.5 * math.cos(math.pi * i / edge)
                elif i >= n - edge:
                    gain = 0.5 - 0.5 * math.cos(math.pi * (n - i) / edge)
                if fade_db:
                    gain *= 10 ** (-fade_db / 40 * (1 - math.cos(fade_step * t + fade_phase)))
                out.append(amplitude * gain * math.sin(phase))
            else:
                out.append(0.0)
            phase += step
            t += 1
    return out


def psk_bits(text):
    bits = []
    for ch in text:
        code = VARICODE.get(ch.lower(), VARICODE[' '])
        bits += [int(b) for b in code] + [0, 0]
    return bits


def psk(text, baud, freq=1000.0, amplitude=0.5, idle_s=1.0):
    bits = [0] * int(idle_s * baud) + psk_bits(text) + [1] * int(baud)
    per = RATE / baud
    out = []
    sign = 1.0
    step = 2 * math.pi * freq / RATE
    n = 0
    for k, bit in enumerate(bits):
        reverse = bit == 0
        start, end = int(round(k * per)), int(round((k + 1) * per))
        for i in range(start, end):
            x = (i - start) / (end - start)
            # A reversal: the amplitude goes as a cosine from one phase through zero to the other.
            env = sign * math.cos(math.pi * x) if reverse else sign
            out.append(amplitude * env * math.cos(step * n))
            n += 1
        if reverse:
            sign = -sign
    return out


class FmKeyer:
    def __init__(self, amplitude=0.5):
        self.phase = 0.0
        self.out = []
        self.amplitude = amplitude
        self.t = 0.0  # exact time in samples, so long sequences keep their timing

    def tone(self, freq, ms):
        end = self.t + ms * RATE / 1000.0
        while len(self.out) < int(round(end)):
            self.phase += 2 * math.pi * freq / RATE
            self.out.append(self.amplitude * math.sin(self.phase))
        self.t = end

    def scan(self, values, ms):
        """Values 0..1 spread over `ms`, each pixel its own stretch of the time."""
        start = self.t
        total = ms * RATE / 1000.0
        n = len(values)
        while len(self.out) < int(round(start + total)):
            i = min(n - 1, int((len(self.out) - start) * n / total))
            self.phase += 2 * math.pi * (1500 + 800 * values[i]) / RATE
            self.out.append(self.amplitude * math.sin(self.phase))
        self.t = start + total


def test_picture(width=320, height=256):
    """Colour bars over the top half, a grey ramp and a checker below: (R, G, B) rows."""
    bars = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1), (0, 0, 0)]
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if y < height // 2:
                row.append(bars[x * 8 // width])
            elif y < 3 * height // 4:
                g = x / (width - 1)
                row.append((g, g, g))
            else:
                v = 1.0 if ((x // 16) + (y // 16)) % 2 else 0.0
                row.append((v, v, v))
        rows.append(row)
    return rows


def vis_header(k, code):
    """Leader, break, leader, start bit, 7 data bits LSB first (1100 Hz a one), even parity,
    stop bit."""
    k.tone(1900, 300)
    k.tone(1200, 10)
    k.tone(1900, 300)
    k.tone(1200, 30)
    ones = 0
    for b in range(7):
        bit = (code >> b) & 1
        ones += bit
        k.tone(1100 if bit else 1300, 30)
    k.tone(1100 if ones % 2 else 1300, 30)
    k.tone(1200, 30)


def sstv_rgb(mode, picture=None):
    """Martin 1 or Scottie 1: green, blue, red scans of each line."""
    picture = picture or test_picture()
    k = FmKeyer()
    vis_header(k, 44 if mode == 'M1' else 60)
    if mode == 'S1':
        k.tone(1200, 9)
    scan_ms = 146.432 if mode == 'M1' else 138.240
    for row in picture:
        g, b, r = ([p[i] for p in row] for i in (1, 2, 0))
        if mode == 'M1':
            k.tone(1200, 4.862)
            for colour in (g, b, r):
                k.tone(1500, 0.572)
                k.scan(colour, scan_ms)
            k.tone(1500, 0.572)
        else:
            k.tone(1500, 1.5)
            k.scan(g, scan_ms)
            k.tone(1500, 1.5)
            k.scan(b, scan_ms)
            k.tone(1200, 9)
            k.tone(1500, 1.5)
            k.scan(r, scan_ms)
    return k.out


def fax_chart(width=1809, lines=300):
    """Grey bands, a fine checker and thick lines: rows of 0..1."""
    rows = []
    for y in range(lines):
        row = []
        for x in range(width):
            if y < lines // 3:
                v = (x * 6 // width) / 5
            elif y < 2 * lines // 3:
                v = 1.0 if ((x // 40) + (y // 10)) % 2 else 0.0
            else:
                v = 1.0 if (x // 90) % 3 == 0 or (y // 12) % 4 == 0 else 0.0
            row.append(v)
        rows.append(row)
    return rows


def wefax(lines=300, chart=None):
    chart = chart or fax_chart(lines=lines)
    k = FmKeyer()
    line_ms = 500.0

    def alternate(rate_hz, seconds):
        half = 500.0 / rate_hz
        for i in range(int(seconds * rate_hz * 2)):
            k.tone(2300 if i % 2 == 0 else 1500, half)

    alternate(300, 5)
    for _ in range(60):
        k.tone(2300, 0.05 * line_ms)
        k.tone(1500, 0.95 * line_ms)
    for row in chart:
        k.scan(row, line_ms)
    alternate(450, 5)
    k.tone(1500, 10000)
    return k.out


def sstv_pd90(picture=None):
    picture = picture or test_picture()
    k = FmKeyer()
    vis_header(k, 99)
    pixel_ms = 170.240
    for pair in range(len(picture) // 2):
        a, b = picture[2 * pair], picture[2 * pair + 1]

        def ycc(row):
            y = [0.299 * r + 0.587 * g + 0.114 * bl for r, g, bl in row]
            ry = [min(1, max(0, 0.5 + 0.5 * (r - yy) / 0.701)) for (r, g, bl), yy in zip(row, y)]
            by = [min(1, max(0, 0.5 + 0.5 * (bl - yy) / 0.886)) for (r, g, bl), yy in zip(row, y)]
            return y, ry, by

        ya, rya, bya = ycc(a)
        yb, ryb, byb = ycc(b)
        k.tone(1200, 20)
        k.tone(1500, 2.08)
        k.scan(ya, pixel_ms)
        k.scan([(p + q) / 2 for p, q in zip(rya, ryb)], pixel_ms)
        k.scan([(p + q) / 2 for p, q in zip(bya, byb)], pixel_ms)
        k.scan(yb, pixel_ms)
    return k.out


if __name__ == '__main__':
    kind, out = sys.argv[1], sys.argv[2]
    if kind == 'cw':
        args = sys.argv[3:]
        write_wav(out, cw(args[0], float(args[1]), float(args[2]) if len(args) > 2 else 800,
                          int(args[3]) if len(args) > 3 else 1, float(args[4]) if len(args) > 4 else 0))
    elif kind == 'psk':
        args = sys.argv[3:]
        write_wav(out, psk(args[0], float(args[1]), float(args[2]) if len(args) > 2 else 1000))
    elif kind == 'sstv':
        mode = sys.argv[3] if len(sys.argv) > 3 else 'PD90'
        write_wav(out, sstv_pd90() if mode == 'PD90' else sstv_rgb(mode))
    elif kind == 'fax':
        write_wav(out, wefax(int(sys.argv[3]) if len(sys.argv) > 3 else 300))
    else:
        sys.exit('unknown signal ' + kind)
