#!/usr/bin/env python3
"""Builds the Live Map's world outline table (data/world-outline.mwm1) from the public-domain
Natural Earth land and country shapes that the npm package world-atlas carries as TopoJSON.

    mkdir /tmp/wa && cd /tmp/wa && npm install world-atlas@2
    tools/world_outline.py /tmp/wa/node_modules/world-atlas data/world-outline.mwm1

Table: "MWM1", then records of kind (1 byte: 0 land polygon, 1 boundary line), point count
(uint16) and points (int16 longitude, int16 latitude in hundredths of a degree), little-endian.
Run once; the program embeds the committed table and never fetches anything."""
import json
import struct
import sys

TOLERANCE = 0.08  # degrees; a coarse outline is enough for a spot map


def decode_arcs(topo):
    sx, sy = topo["transform"]["scale"]
    tx, ty = topo["transform"]["translate"]
    arcs = []
    for arc in topo["arcs"]:
        x = y = 0
        points = []
        for dx, dy in arc:
            x += dx
            y += dy
            points.append((x * sx + tx, y * sy + ty))
        arcs.append(points)
    return arcs


def arc_points(arcs, index):
    return arcs[index] if index >= 0 else list(reversed(arcs[~index]))


def ring(arcs, indexes):
    out = []
    for i in indexes:
        pts = arc_points(arcs, i)
        out.extend(pts if not out else pts[1:])
    return out


def simplify(points, tolerance):
    """Douglas-Peucker, iterative."""
    if len(points) < 3:
        return points
    keep = [False] * len(points)
    keep[0] = keep[-1] = True
    stack = [(0, len(points) - 1)]
    while stack:
        a, b = stack.pop()
        (x1, y1), (x2, y2) = points[a], points[b]
        dx, dy = x2 - x1, y2 - y1
        norm = (dx * dx + dy * dy) ** 0.5
        best, at = 0.0, -1
        for i in range(a + 1, b):
            px, py = points[i]
            d = abs(dy * (px - x1) - dx * (py - y1)) / norm if norm else ((px - x1) ** 2 + (py - y1) ** 2) ** 0.5
            if d > best:
                best, at = d, i
        if best > tolerance:
            keep[at] = True
            stack.append((a, at))
            stack.append((at, b))
    return [p for p, k in zip(points, keep) if k]


def across_date_line(points):
    """A ring that crosses 180 degrees: its longitudes made continuous, then one copy per
    side of the map with the part beyond the edge pressed onto it. A ring that winds round
    a pole (Antarctica) is left as it is."""
    if not points:
        return [points]
    unwrapped = [points[0]]
    for lon, lat in points[1:]:
        prev = unwrapped[-1][0]
        while lon - prev > 180:
            lon -= 360
        while lon - prev < -180:
            lon += 360
        unwrapped.append((lon, lat))
    if abs(unwrapped[-1][0] - unwrapped[0][0]) > 180:
        return [points]
    lo = min(p[0] for p in unwrapped)
    hi = max(p[0] for p in unwrapped)
    if lo >= -180 and hi <= 180:
        return [unwrapped]
    copies = []
    for shift in (-360, 0, 360):
        if hi + shift <= -180 or lo + shift >= 180:
            continue
        copies.append([(max(-180, min(180, lon + shift)), lat) for lon, lat in unwrapped])
    return copies


def quantise(points):
    out = []
    for lon, lat in points:
        q = (max(-18000, min(18000, round(lon * 100))), max(-9000, min(9000, round(lat * 100))))
        if not out or out[-1] != q:
            out.append(q)
    return out


def polygons(geometry):
    if geometry["type"] == "Polygon":
        return [geometry["arcs"]]
    if geometry["type"] == "MultiPolygon":
        return geometry["arcs"]
    return []


def main(folder, target):
    land_topo = json.load(open(f"{folder}/land-50m.json"))
    land_arcs = decode_arcs(land_topo)
    records = []
    for geometry in land_topo["objects"]["land"]["geometries"]:
        for polygon in polygons(geometry):
            for rings in polygon:
                for piece in across_date_line(simplify(ring(land_arcs, rings), TOLERANCE)):
                    pts = quantise(piece)
                    if len(pts) < 4:
                        continue
                    if pts[0] != pts[-1]:
                        pts.append(pts[0])
                    records.append((0, pts))

    countries = json.load(open(f"{folder}/countries-50m.json"))
    arcs = decode_arcs(countries)
    owners = {}
    for n, geometry in enumerate(countries["objects"]["countries"]["geometries"]):
        for polygon in polygons(geometry):
            for rings in polygon:
                for i in rings:
                    owners.setdefault(i if i >= 0 else ~i, set()).add(n)
    for index in sorted(owners):
        if len(owners[index]) < 2:
            continue  # a coast, not a boundary between two countries
        for piece in across_date_line(simplify(arcs[index], TOLERANCE)):
            pts = quantise(piece)
            if len(pts) >= 2:
                records.append((1, pts))

    out = bytearray(b"MWM1")
    for kind, pts in records:
        assert len(pts) <= 0xFFFF
        out += struct.pack("<BH", kind, len(pts))
        for lon, lat in pts:
            out += struct.pack("<hh", lon, lat)
    open(target, "wb").write(out)
    land = sum(1 for k, _ in records if k == 0)
    print(f"{target}: {len(out)} bytes, {land} land polygons, {len(records) - land} lines")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
