#!/usr/bin/python3
"""Writes the decode log (ALL.TXT) of a busy multi-receiver station, for benchmarks.

    busy_station_log.py --lines N --days D --seed S [--out PATH] [--end T] [--calls C]

Eight receivers, one per band (80m to 10m), decode FT8, FT4, WSPR and JS8 in all four
speeds. The lines are those the engines append: "yymmdd_hhmmss" of the period start, the
dial in MHz (%9.3f), " Rx ", the mode, SNR (%6d), time offset (%4.1f), audio Hz (%4d), the
message, WSPR's " [drift=N]" and JS8's " [frame=.. flags=.. sender=.. grid=..]", each line
ended by CR LF. Each receiver's period reaches the file in one piece when the period has
ended, so periods of different length interleave and a WSPR line stands after the FT8 lines
of the two minutes it spans, as in a real log.

C distinct callsigns (30,000 by default) from many countries, each with its grid, a few very
active and most heard now and then; activity follows the day on each band. About 3 % of
the lines are free text (FT8/FT4 free-text messages and JS8 chat), and a station repeats its
last message in a QSO often enough that about two thirds of the lines are distinct texts.

The same seed, lines, days and end give the same file byte for byte. --end is the UTC time
of the last period's end (default: now, to the minute). Without --out the log goes where the
desktop program and the engines keep it: $LOCALAPPDATA, else $XDG_STATE_HOME, else
~/.local/state, then the state folder's and the log's names as src/platform/product_folders.hpp
spells them. Prints the lines written and their distinct messages.
"""
import argparse
import bisect
import itertools
import math
import os
import random
import re
import sys
import time

# (prefixes, lat0, lat1, lon0, lon1, weight): where a busy station's decodes come from.
REGIONS = [
    ("K W N KA KB KC KD KE KF KG KI KJ KK WA WB WD AA AB AC AD AE AF AG AI AJ", 26, 48, -123, -70, 26),
    ("VE VA", 43, 53, -123, -63, 3),
    ("JA JH JR JE JF JG JI JJ JK JL JM JN JO", 31, 43, 130, 141, 8),
    ("DL DK DJ DO DG DM DB DC DD DF DH", 47.5, 54.5, 6, 14.5, 9),
    ("G M 2E GW GM GI", 50, 58, -5, 1.5, 5),
    ("F", 43, 50, -1, 7, 3),
    ("I IZ IK IW IU", 38, 46, 8, 17, 4),
    ("EA EB EC", 36, 43, -8, 3, 3),
    ("SP SQ SO SN", 50, 54, 15, 23, 3),
    ("UA RA RW RN RK RV RX RZ", 50, 60, 30, 50, 5),
    ("UA RU RA", 52, 60, 60, 90, 1.5),
    ("UR UT US UX UY", 46, 51, 24, 38, 2),
    ("PA PD PE PH", 51, 53, 4, 7, 2),
    ("SM SA SE", 56, 65, 12, 20, 1.5),
    ("OH OG", 60, 66, 22, 30, 1),
    ("OK OL", 49, 51, 12, 18.5, 1.5),
    ("HA HG", 46, 48.5, 16, 22.5, 1),
    ("YO", 44, 48, 21, 29, 1),
    ("LZ", 41.5, 44, 22.5, 28.5, 0.7),
    ("9A", 43, 46, 14, 19, 0.7),
    ("S5", 45.5, 46.8, 13.5, 16.5, 0.4),
    ("PY PU PP PT", -30, -5, -55, -35, 2.5),
    ("LU LW", -40, -25, -68, -57, 1),
    ("CE CA", -40, -20, -72, -70, 0.4),
    ("VK", -38, -20, 115, 153, 2),
    ("ZL", -46, -36, 168, 178, 0.5),
    ("ZS", -34, -25, 18, 31, 0.5),
    ("VU", 10, 28, 72, 88, 0.5),
    ("BY BG BD BH", 22, 40, 105, 122, 1),
    ("YB YC YD", -8, -2, 105, 115, 1),
    ("XE", 17, 28, -105, -97, 0.5),
    ("KP4 NP4 WP4", 18, 18.5, -67, -65.5, 0.3),
    ("KH6 NH6 WH6", 19, 22, -160, -155, 0.2),
    ("KL7 AL7 NL7", 58, 65, -165, -140, 0.2),
    ("3D2", -19, -16, 177, 180, 0.1),
    ("4X 4Z", 30, 33, 34, 35.5, 0.5),
    ("HS E2", 13, 18, 99, 104, 0.3),
    ("5Z", -3, 1, 35, 39, 0.1),
    ("EA8 EC8", 27, 29, -18, -13, 0.2),
    ("TF", 63.5, 66, -22, -14, 0.1),
    ("OX", 60, 70, -52, -45, 0.05),
    ("HL DS", 34, 38, 126, 129, 1),
    ("BV BX", 22, 25, 120, 122, 0.4),
    ("CT", 37, 42, -9, -7, 0.7),
    ("ON OO OT", 49.5, 51.5, 2.5, 6, 0.8),
    ("OE", 46.5, 49, 9.5, 17, 0.8),
    ("HB9 HB3", 46, 47.8, 6, 10.5, 0.7),
    ("OZ OU", 54.5, 57.7, 8, 13, 0.6),
    ("LA LB", 58, 70, 5, 30, 0.6),
    ("ES YL LY", 54, 59.5, 21, 28, 0.7),
    ("SV SW", 35, 41, 20, 28, 0.5),
    ("TA TC", 36, 42, 26, 44, 0.5),
    ("EI EJ", 51.5, 55, -10, -6, 0.4),
    ("CX", -35, -30, -58, -53, 0.2),
    ("HK", 2, 11, -77, -72, 0.2),
    ("YV", 7, 11, -72, -62, 0.1),
]

# (name, FT8, FT4, WSPR, JS8 dial MHz, activity at noon, at night): the eight receivers.
BANDS = [
    ("80m", 3.573, 3.575, 3.5686, 3.578, 0.4, 2.5),
    ("40m", 7.074, 7.0475, 7.0386, 7.078, 2.5, 4.5),
    ("30m", 10.136, 10.140, 10.1387, 10.130, 2.0, 1.8),
    ("20m", 14.074, 14.080, 14.0956, 14.078, 7.0, 2.0),
    ("17m", 18.100, 18.104, 18.1046, 18.104, 2.5, 0.4),
    ("15m", 21.074, 21.140, 21.0946, 21.078, 3.0, 0.2),
    ("12m", 24.915, 24.919, 24.9246, 24.922, 1.2, 0.05),
    ("10m", 28.074, 28.180, 28.1246, 28.078, 2.5, 0.05),
]

PERIODS = {"FT8": 15.0, "FT4": 7.5, "WSPR": 120.0, "JS8": 15.0, "JS8-FAST": 10.0, "JS8-TURBO": 6.0,
           "JS8-SLOW": 30.0}
JS8_SPEEDS = [("JS8", 0.5), ("JS8-FAST", 0.7), ("JS8-TURBO", 0.8), ("JS8-SLOW", 1.0)]
FRAME_LETTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+-"
FREE_TEXTS = ["TNX 73 GL", "TU 73", "PSE QSY", "GL DX", "TNX QSO 73", "HNY 73", "QRZ?", "TNX FB QSO",
              "TNX RPT 73", "CU AGN 73"]
JS8_CHAT = ["GM ALL", "GOOD EVENING", "TNX FOR THE QSO", "QTH IS NEAR THE COAST", "RIG IS 5W INTO A DIPOLE",
            "WX IS SUNNY", "HOPE TO CU AGN", "SIGNAL IS WEAK HERE", "ANY NET TONIGHT?", "BACK IN 10 MIN"]


def state_log():
    # The folder and file names as the programs spell them, from the one place that does.
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "platform",
                          "product_folders.hpp")
    with open(header) as f:
        text = f.read()
    folder = re.search(r'spotter_folder_name\[\] = "([^"]+)"', text).group(1)
    log = re.search(r'decode_log_name\[\] = "([^"]+)"', text).group(1)
    for name, below_home in (("LOCALAPPDATA", None), ("XDG_STATE_HOME", None), ("HOME", ".local/state")):
        value = os.environ.get(name, "")
        if value.startswith("/"):
            base = os.path.join(value, below_home) if below_home else value
            return os.path.join(base, folder, log)
    sys.exit("busy_station_log.py: cannot determine the state folder; give --out")


def maidenhead(lat, lon, six):
    lon = (lon + 180) % 360
    lat = min(max(lat + 90, 0.0), 179.999)
    grid = chr(65 + int(lon / 20)) + chr(65 + int(lat / 10)) + str(int(lon % 20 / 2)) + str(int(lat % 10))
    if six:
        grid += chr(97 + int(lon % 2 * 12)) + chr(97 + int(lat % 1 * 24))
    return grid


class Station:
    __slots__ = ("call", "grid", "grid6", "last", "partner", "step")

    def __init__(self, call, grid, grid6):
        self.call, self.grid, self.grid6 = call, grid, grid6
        self.last, self.partner, self.step = None, None, 0


def make_stations(rnd, count):
    weights = [r[5] for r in REGIONS]
    total = sum(weights)
    cumulative = list(itertools.accumulate(weights))
    taken = set()
    stations, activity = [], []
    while len(stations) < count:
        region = REGIONS[min(bisect.bisect(cumulative, rnd.random() * total), len(REGIONS) - 1)]
        prefix = rnd.choice(region[0].split())
        call = prefix if prefix[-1].isdigit() else prefix + str(rnd.randrange(10))
        call += "".join(chr(65 + rnd.randrange(26)) for _ in range(rnd.choice((1, 2, 2, 3, 3, 3))))
        if call in taken:
            continue
        taken.add(call)
        lat = region[1] + rnd.random() * (region[2] - region[1])
        lon = region[3] + rnd.random() * (region[4] - region[3])
        stations.append(Station(call, maidenhead(lat, lon, False), maidenhead(lat, lon, True)))
        # A few very active stations, many heard now and then.
        activity.append(math.exp(2.2 * (rnd.random() + rnd.random() + rnd.random() - 1.5)))
    return stations, activity


def band_rate(band, t):
    hour = t / 3600 % 24
    light = 0.5 + 0.5 * math.cos((hour - 15) / 24 * 2 * math.pi)
    return band[6] + (band[5] - band[6]) * light


def report(rnd, snr):
    return "%+03d" % max(-24, min(20, snr + rnd.randrange(-3, 4)))


class Maker:
    def __init__(self, seed, calls):
        self.rnd = random.Random(seed)
        self.stations, activity = make_stations(self.rnd, calls)
        # Each band's receiver hears its own share of the pool.
        self.on_band = []
        for _ in BANDS:
            members, cumulative, running = [], [], 0.0
            for i, a in enumerate(activity):
                if self.rnd.random() < 0.55:
                    members.append(i)
                    running += a
                    cumulative.append(running)
            self.on_band.append((members, cumulative))

    def station(self, band):
        members, cumulative = self.on_band[band]
        return self.stations[members[min(bisect.bisect(cumulative, self.rnd.random() * cumulative[-1]),
                                         len(members) - 1)]]

    def ftx_message(self, s, band, snr):
        rnd = self.rnd
        if rnd.random() < 0.02:
            return rnd.choice(FREE_TEXTS)
        if s.last is not None and rnd.random() < 0.06:
            return s.last  # the same call again: no answer yet
        kind = rnd.random()
        if kind < 0.3 or s.partner is None and kind < 0.45:
            s.partner, s.step = None, 0
            flavour = rnd.choice(("DX ", "POTA ", "NA ", "EU ", "SOTA ")) if rnd.random() < 0.1 else ""
            text = "CQ " + flavour + s.call + ("" if rnd.random() < 0.04 else " " + s.grid)
        elif kind < 0.985:
            if s.partner is None or rnd.random() < 0.25:
                s.partner, s.step = self.station(band).call, 0
            step = s.step
            s.step += 1
            if step == 0:
                tail = s.grid
            elif step == 1:
                tail = report(rnd, snr)
            elif step == 2:
                tail = "R" + report(rnd, snr)
            else:
                tail = rnd.choice(("RR73", "RR73", "73", "RRR"))
                s.step = 0
            text = s.partner + " " + s.call + " " + tail
        else:
            # Hashed and portable calls, a contest exchange.
            k = rnd.randrange(3)
            if k == 0:
                text = "<...> " + s.call + " " + report(rnd, snr)
            elif k == 1:
                text = "CQ " + s.call + "/P " + s.grid
            else:
                text = self.station(band).call + " " + s.call + " R 5%d9 %04d" % (rnd.randrange(3, 10),
                                                                                  rnd.randrange(1, 3000))
        s.last = text
        return text

    def js8_message(self, s, band, snr):
        rnd = self.rnd
        frame = "".join(rnd.choice(FRAME_LETTERS) for _ in range(12))
        kind = rnd.random()
        grid = "-"
        if kind < 0.35:
            text, grid = s.call + ": @HB HEARTBEAT " + s.grid, s.grid
        elif kind < 0.55:
            text = s.call + ": @ALLCALL SNR " + report(rnd, snr)
        elif kind < 0.75:
            other = self.station(band)
            text = s.call + ": " + other.call + " SNR " + report(rnd, snr)
            if rnd.random() < 0.3:
                grid = s.grid6
        else:
            # Chat: the text mode of the log.
            text = s.call + ": " + self.station(band).call + " " + rnd.choice(JS8_CHAT)
        flags = rnd.randrange(8)
        return "%s [frame=%s flags=%d sender=%s grid=%s]" % (text, frame, flags, s.call, grid)

    def wspr_message(self, s):
        rnd = self.rnd
        power = rnd.choice((23, 23, 30, 33, 37, 20, 10, 27))
        if rnd.random() < 0.05:
            text = "<%s> %s %d" % (s.call, s.grid6.upper(), power)
        else:
            text = "%s %s %d" % (s.call, s.grid, power)
        return "%s [drift=%d]" % (text, rnd.randrange(-1, 2))

    def line(self, tick, band_index):
        """One decode of the receiver on band_index whose period ended at or before tick."""
        rnd = self.rnd
        band = BANDS[band_index]
        s = self.station(band_index)
        snr = -24 + int(38 * rnd.random() ** 1.7)
        # WSPR's two-minute periods end at every eighth tick: their decodes come then.
        wspr = 0.48 if tick % 120 == 0 else 0.0
        if rnd.random() < wspr:
            mode, dial, message = "WSPR", band[3], self.wspr_message(s)
            snr = max(-31, snr - 6)
            audio = 1400 + rnd.randrange(200)
            dt = (rnd.random() * 2 - 1) * 1.5
            return self.stamped(tick, mode, dial, snr, dt, audio, message)
        kind = rnd.random()
        if kind < 0.06:
            pick = rnd.random()
            mode = next(name for name, upto in JS8_SPEEDS if pick < upto)
            dial, message = band[4], self.js8_message(s, band_index, snr)
            audio = 500 + rnd.randrange(2000)
            dt = rnd.random() * 1.6 - 0.3
        else:
            mode, dial = ("FT4", band[2]) if kind < 0.22 else ("FT8", band[1])
            message = self.ftx_message(s, band_index, snr)
            audio = 200 + rnd.randrange(2800)
            dt = rnd.random() * 2.4 - 0.5
        return self.stamped(tick, mode, dial, snr, dt, audio, message)

    @staticmethod
    def stamped(tick, mode, dial, snr, dt, audio, message):
        period = PERIODS[mode]
        start = math.floor(tick / period) * period - period
        return start, mode, message, "%9.3f Rx %s %6d %4.1f %4d %s\r\n" % (dial, mode, snr, dt, audio, message)


def main():
    parser = argparse.ArgumentParser(description="Writes a busy station's decode log (ALL.TXT).")
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--days", type=float, default=7)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default=None)
    parser.add_argument("--end", type=float, default=None, help="UTC seconds of the last period's end")
    parser.add_argument("--calls", type=int, default=30000)
    args = parser.parse_args()
    if args.lines < 0 or args.days <= 0 or args.calls < 10:
        parser.error("--lines must be 0 or more, --days more than 0, --calls at least 10")
    out = args.out or state_log()
    end = args.end if args.end is not None else math.floor(time.time() / 60) * 60
    end = math.floor(end / 15) * 15
    first = math.ceil((end - args.days * 86400) / 15) * 15 + 15
    maker = Maker(args.seed, args.calls)
    ticks = list(range(int(first), int(end) + 1, 15))
    rates = [[band_rate(b, t) for b in BANDS] for t in ticks]
    total = sum(sum(r) for r in rates)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    stamps = {}
    written = 0
    distinct = set()
    cumulative = 0.0
    rnd = maker.rnd
    with open(out, "wb") as f:
        for i, tick in enumerate(ticks):
            cumulative += sum(rates[i]) / total * args.lines
            upto = args.lines if i + 1 == len(ticks) else int(round(cumulative))
            count = upto - written
            if count <= 0:
                continue
            band_total = sum(rates[i])
            band_cumulative = list(itertools.accumulate(rates[i]))
            # Each receiver's ended periods, one piece each, in the order the decoders finish.
            pieces = {}
            for _ in range(count):
                b = min(bisect.bisect(band_cumulative, rnd.random() * band_total), len(BANDS) - 1)
                start, mode, message, rest = maker.line(tick, b)
                stamp = stamps.get(start)
                if stamp is None:
                    stamp = time.strftime("%y%m%d_%H%M%S", time.gmtime(int(start)))
                    stamps[start] = stamp
                pieces.setdefault((PERIODS[mode], b, mode, start), []).append(stamp + " " + rest)
                distinct.add(message)
            for key in sorted(pieces):
                f.write("".join(pieces[key]).encode("ascii"))
            written = upto
            if len(stamps) > 4096:
                stamps.clear()
    print("%d lines over %g days to %s, %d distinct messages, %d callsigns" % (written, args.days, out,
                                                                               len(distinct), args.calls))


main()
