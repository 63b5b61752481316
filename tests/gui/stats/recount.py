#!/usr/bin/python3
"""Counts a decode log (ALL.TXT) the way the Stats tab describes it, written apart from the
program's own reader: which lines count, the sender and locator of each message, the
per-band, per-mode and per-station figures of the last hour, day and week, today's SNR,
farthest station and bearings, the peak stations per interval and the map's spots.

recount.py LOG NOW GRID BANDS_JSON FIGURES_JSON: compares the program's figures (the
same keys as below) with this count; prints every difference and exits 1 when there is one.
BANDS_JSON: [[name, low_hz, high_hz], ...], the last one the band for everything else.
"""
import json
import math
import re
import sys
import time
from calendar import timegm

MODES = {"FT8": 15.0, "FT4": 7.5, "JS8": 15.0, "JS8-FAST": 10.0, "JS8-TURBO": 6.0, "JS8-SLOW": 30.0, "WSPR": 120.0}
CALL_PART = re.compile(r"([A-Z0-9]{1,6})[0-9][A-Z]{1,6}")
GRID = re.compile(r"[A-R]{2}[0-9]{2}([A-X]{2}([0-9]{2})?)?")
MODIFIER = re.compile(r"[A-Z]{1,4}|[0-9]{3}")
REPORT = re.compile(r"R?[+-][0-9]{2}|RRR|RR73|73|[0-9]{6}")
SPACES = re.compile(r"[ \t\n\v\f\r]+")
UPPER = {c: c - 32 for c in range(ord("a"), ord("z") + 1)}


def words_of(text):
    return [w for w in SPACES.split(text) if w]


def stamp(text):
    if len(text) != 13 or text[6] != "_" or not (text[:6] + text[7:]).isdigit() or not text.isascii():
        return None
    y, mo, d, h, mi, s = (int(text[i:i + 2]) for i in (0, 2, 4, 7, 9, 11))
    if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 60):
        return None
    t = timegm((2000 + y, mo, d, h, mi, s, 0, 0, 0))
    if time.gmtime(t)[:6] != (2000 + y, mo, d, h, mi, s):
        return None  # 30 February and the like
    return t


def callsign(text):
    if not 3 <= len(text) <= 32 or text[0] == "/" or text[-1] == "/" or "//" in text:
        return False
    if not re.fullmatch(r"[A-Z0-9/]+", text):
        return False
    for part in text.split("/"):
        m = CALL_PART.fullmatch(part)
        if m and re.search(r"[A-Z]", m.group(1)):
            return True
    return False


def grid_ok(text):
    return GRID.fullmatch(text) is not None


def ftx_sender(message):
    text = message.translate(UPPER)
    if "; " in text:
        if not text.startswith("TU; ") and " RR73; " not in text:
            return None
        text = text[text.index("; ") + 2:]
    words = [w[1:-1] if len(w) > 2 and w[0] == "<" and w[-1] == ">" else w for w in words_of(text)]
    if not 2 <= len(words) <= 5:
        return None
    tail = None
    if words[0] in ("CQ", "QRZ", "DE", "CQDX"):
        if callsign(words[1]):
            if len(words) > 3:
                return None
            sender, tail = words[1], (words[2] if len(words) == 3 else None)
        elif MODIFIER.fullmatch(words[1]):
            if len(words) not in (3, 4):
                return None
            sender, tail = words[2], (words[3] if len(words) == 4 else None)
        else:
            return None
    elif callsign(words[0]) or words[0] == "...":
        roger = len(words) == 4 and words[2] == "R"
        if len(words) != 3 and not roger:
            return None
        sender, tail = words[1], (words[3] if roger else words[2])
    else:
        return None
    if not callsign(sender):
        return None
    locator = ""
    if tail is not None:
        if tail != "RR73" and grid_ok(tail):
            locator = tail
        elif not REPORT.fullmatch(tail):
            return None
    return sender, locator


def wspr_sender(message):
    if " [drift=" in message:
        message = message[:message.index(" [drift=")]
    words = words_of(message)
    if len(words) < 2:
        return None
    a, b = words[0], words[1]
    rest = words[2:]
    if a == "<...>" or (len(a) >= 3 and a[0] == "<" and a[-1] == ">"):
        if not rest or len(b) != 6 or not grid_ok(b):
            return None
        sender, grid, power, rest = ("" if a == "<...>" else a[1:-1]), b, rest[0], rest[1:]
    elif len(b) == 4 and grid_ok(b):
        if not rest:
            return None
        sender, grid, power, rest = a, b, rest[0], rest[1:]
    else:
        sender, grid, power = a, "", b
    if rest or (sender and not callsign(sender)):
        return None
    if not 1 <= len(power) <= 2 or not power.isdigit() or int(power) > 60:
        return None
    return (sender, grid) if sender else None


def js8_sender(message):
    s, g = message.rfind(" sender="), message.rfind(" grid=")
    if s < 0 or g < 0 or g < s or not message.endswith("]"):
        return "skip"
    who, where = message[s + 8:g], message[g + 6:-1]
    who = "" if who == "-" else who.translate(UPPER)
    where = "" if where == "-" else where.translate(UPPER)
    if not callsign(who) or (where and not grid_ok(where)):
        return None
    return who, where


def centre(loc):
    loc = loc.upper()
    if len(loc) not in (4, 6, 8) or loc == "RR73" or not grid_ok(loc):
        return None
    lat = (ord(loc[1]) - 65) * 10 - 90 + int(loc[3])
    lon = (ord(loc[0]) - 65) * 20 - 180 + int(loc[2]) * 2
    if len(loc) == 4:
        return lat + 0.5, lon + 1.0
    lat += (ord(loc[5]) - 65) / 24
    lon += (ord(loc[4]) - 65) / 12
    if len(loc) == 6:
        return lat + 1 / 48, lon + 1 / 24
    return lat + int(loc[7]) / 240 + 1 / 480, lon + int(loc[6]) / 120 + 1 / 240


def path(a, b):
    pa, pb = centre(a), centre(b)
    if pa is None or pb is None:
        return None
    f1, f2 = math.radians(pa[0]), math.radians(pb[0])
    df, dl = f2 - f1, math.radians(pb[1] - pa[1])
    h = math.sin(df / 2) ** 2 + math.cos(f1) * math.cos(f2) * math.sin(dl / 2) ** 2
    km = 12742 * math.asin(min(math.sqrt(h), 1))
    bearing = math.degrees(math.atan2(math.sin(dl) * math.cos(f2),
                                      math.cos(f1) * math.sin(f2) - math.sin(f1) * math.cos(f2) * math.cos(dl)))
    return km, bearing + 360 if bearing < 0 else bearing


def main():
    log, now, home, bands_file = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
    with open(bands_file) as f:
        bands = json.load(f)
    lines = 0
    earliest = 0
    minutes = {}       # minute -> [total, {band: n}, {mode: n}]
    day = 0
    today = {}         # band -> dict
    heard = {}         # call -> dict
    squares = {}
    spots = 0
    streams = {}       # (band, mode) -> [hour, {slot: set}, {hour: peak}]
    with open(log, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        data = data[:data.rfind(b"\n") + 1]
    for raw in data.split(b"\n")[:-1]:
        line = raw.decode("latin-1")
        t = stamp(line[:13]) if len(line) >= 13 else None
        if not t:
            continue
        rest = line[13:]
        tokens = [w for w in rest.split(" ") if w]
        if len(tokens) < 6 or tokens[1] != "Rx" or tokens[2] not in MODES:
            continue
        try:
            hz = float(tokens[0]) * 1e6
        except ValueError:
            continue
        if not re.fullmatch(r"[0-9.]+", tokens[0]) or not hz > 0:
            continue
        if not re.fullmatch(r"-?[0-9]+", tokens[3]):
            continue
        snr = int(tokens[3])
        # The message: what follows the sixth token and the spaces after it.
        at = 0
        for token in tokens[:6]:
            at = rest.index(token, at) + len(token)
        message = rest[at:].lstrip(" ").rstrip("\r ")
        mode = tokens[2]
        lines += 1
        earliest = t if earliest == 0 or t < earliest else earliest
        band = len(bands) - 1
        for i, (name, low, high) in enumerate(bands[:-1]):
            if low <= hz <= high:
                band = i
                break
        m = t // 60
        entry = minutes.setdefault(m, [0, {}, {}])
        entry[0] += 1
        entry[1][band] = entry[1].get(band, 0) + 1
        entry[2][mode] = entry[2].get(mode, 0) + 1
        d = t // 86400
        if d > day:
            day = d
            today = {}
        if d == day:
            td = today.setdefault(band, {"first": t, "last": t, "snrs": [], "far": None})
            td["first"], td["last"] = min(td["first"], t), max(td["last"], t)
            if -40 <= snr <= 99:
                td["snrs"].append(snr)
        if mode in ("FT8", "FT4"):
            got = ftx_sender(message)
        elif mode == "WSPR":
            got = wspr_sender(message)
        else:
            got = js8_sender(message)
            if got == "skip":
                continue
        if not got:
            continue
        sender, locator = got
        hour = t // 3600
        stream = streams.setdefault((band, mode), [-1, {}, {}])
        if stream[0] < hour:
            if stream[0] >= 0 and stream[1]:
                stream[2][stream[0]] = max(len(c) for c in stream[1].values())
            stream[0], stream[1] = hour, {}
        if stream[0] == hour:
            stream[1].setdefault(math.floor(t / MODES[mode]), set()).add(sender)
        c = heard.setdefault(sender, {"first": t, "last": t, "day": 0, "count": 0, "locator": ""})
        c["first"], c["last"] = min(c["first"], t), max(c["last"], t)
        if d == day:
            if c["day"] == d:
                c["count"] += 1
            else:
                c["day"], c["count"] = d, 1
        if len(locator) < 4 or locator == "RR73":
            continue
        if locator != c["locator"]:
            c["locator"] = locator
            continue
        squares[locator[:4]] = max(squares.get(locator[:4], 0), t)
        if now - 86400 <= t <= now + 60 and centre(locator):
            spots += 1
        if d == day:
            p = path(home, locator)
            td = today[band]
            if p and (td["far"] is None or p[0] > td["far"][0]):
                td["far"] = (p[0], sender)

    now_minute, now_hour, today_number = int(now // 60), int(now // 3600), int(now // 86400)
    day_start = today_number * 86400
    out = {"lines": lines, "decodes_hour": 0, "decodes_today": 0, "decodes_day": 0, "decodes_week": 0,
           "bands": {}, "modes": {}, "spots": spots}
    hours = {}
    for m, (total, by_band, by_mode) in minutes.items():
        age = now_minute - m
        if not 0 <= age < 10080:
            continue
        out["decodes_week"] += total
        out["decodes_day"] += total if age < 1440 else 0
        out["decodes_hour"] += total if age < 60 else 0
        if m * 60 >= day_start:
            out["decodes_today"] += total
            hours[m // 60] = hours.get(m // 60, 0) + total
        for b, n in by_band.items():
            row = out["bands"].setdefault(bands[b][0], {"hour": 0, "day": 0, "week": 0, "recent": 0})
            row["week"] += n
            row["day"] += n if age < 1440 else 0
            row["hour"] += n if age < 60 else 0
            row["recent"] += n if age < 5 else 0
        for mode, n in by_mode.items():
            row = out["modes"].setdefault(mode, {"hour": 0, "day": 0, "week": 0})
            row["week"] += n
            row["day"] += n if age < 1440 else 0
            row["hour"] += n if age < 60 else 0
    busiest = max(sorted(hours.items()), key=lambda kv: kv[1], default=None)
    out["busiest_hour"] = busiest[0] * 3600 if busiest else None
    out["busiest_count"] = busiest[1] if busiest else 0
    for b, td in (today.items() if day == today_number else []):
        row = out["bands"].get(bands[b][0])
        if row is None:
            continue
        snrs = sorted(td["snrs"])
        row["first"], row["last"] = td["first"], td["last"]
        if snrs:
            row["best_snr"] = max(snrs)
            row["median_snr"] = min(snrs[(len(snrs) - 1) // 2], 40)
        if td["far"]:
            row["far_call"], row["far_km"] = td["far"][1], td["far"][0]
    out["stations_hour"] = sum(1 for c in heard.values() if c["last"] >= now - 3600)
    out["stations_today"] = sum(1 for c in heard.values() if c["last"] >= day_start)
    out["new_today"] = sum(1 for c in heard.values()
                           if c["last"] >= day_start and c["first"] >= day_start and earliest < day_start)
    most = sorted(((call, c["count"]) for call, c in heard.items() if c["day"] == today_number and c["count"] > 0),
                  key=lambda kv: (-kv[1], kv[0].encode()))
    out["heard_most"] = [list(kv) for kv in most[:10]]
    directions = [0] * 16
    for call, c in heard.items():
        if c["day"] == today_number and c["count"] >= 2 and c["locator"]:
            p = path(home, c["locator"])
            if p:
                directions[int(math.floor(math.fmod(p[1] + 11.25, 360) / 22.5)) % 16] += 1
    out["directions"] = directions
    out["squares_today"] = sum(1 for t in squares.values() if t >= day_start)
    last_day = {}
    for (b, mode), (hour, slots, peaks) in streams.items():
        peak = max([n for h, n in peaks.items() if now_hour - 23 <= h <= now_hour] + [0])
        if now_hour - 23 <= hour <= now_hour and slots:
            peak = max(peak, max(len(c) for c in slots.values()))
        if peak:
            last_day[bands[b][0] + " " + mode] = peak
    out["peaks_24h"] = last_day
    with open(sys.argv[5]) as f:
        theirs = json.load(f)
    differences = []

    def compare(where, mine, other):
        if isinstance(mine, dict) and isinstance(other, dict):
            for key in sorted(set(mine) | set(other)):
                compare(where + "." + key, mine.get(key), other.get(key))
        elif isinstance(mine, float) or isinstance(other, float):
            if mine is None or other is None or abs(mine - other) > 1e-6 * max(1.0, abs(mine)):
                differences.append(f"{where}: counted {mine}, the program shows {other}")
        elif mine != other:
            differences.append(f"{where}: counted {mine}, the program shows {other}")

    compare("", out, theirs)
    for line in differences:
        print(line)
    print(f"{lines} lines, {out['decodes_week']} decodes in the week, {len(heard)} stations, {spots} map spots: "
          f"{len(differences)} differences")
    sys.exit(1 if differences else 0)


main()
