// The bands a listener looks for on the scale: the amateur bands (the edges most of the
// world shares) and the broadcast bands, each with the name listeners call it by.

export const BANDS = [
  // amateur
  { name: '2200 m', lo: 135700, hi: 137800, kind: 'ham' },
  { name: '630 m', lo: 472000, hi: 479000, kind: 'ham' },
  { name: '160 m', lo: 1800000, hi: 2000000, kind: 'ham' },
  { name: '80 m', lo: 3500000, hi: 4000000, kind: 'ham' },
  { name: '60 m', lo: 5351500, hi: 5366500, kind: 'ham' },
  { name: '40 m', lo: 7000000, hi: 7300000, kind: 'ham' },
  { name: '30 m', lo: 10100000, hi: 10150000, kind: 'ham' },
  { name: '20 m', lo: 14000000, hi: 14350000, kind: 'ham' },
  { name: '17 m', lo: 18068000, hi: 18168000, kind: 'ham' },
  { name: '15 m', lo: 21000000, hi: 21450000, kind: 'ham' },
  { name: '12 m', lo: 24890000, hi: 24990000, kind: 'ham' },
  { name: '10 m', lo: 28000000, hi: 29700000, kind: 'ham' },
  { name: '6 m', lo: 50000000, hi: 54000000, kind: 'ham' },
  { name: '4 m', lo: 70000000, hi: 70500000, kind: 'ham' },
  { name: '2 m', lo: 144000000, hi: 148000000, kind: 'ham' },
  { name: '70 cm', lo: 420000000, hi: 450000000, kind: 'ham' },
  { name: '23 cm', lo: 1240000000, hi: 1300000000, kind: 'ham' },
  // broadcast
  { name: 'LW', lo: 148500, hi: 283500, kind: 'broadcast' },
  { name: 'MW', lo: 526500, hi: 1606500, kind: 'broadcast' },
  { name: '120 m', lo: 2300000, hi: 2495000, kind: 'broadcast' },
  { name: '90 m', lo: 3200000, hi: 3400000, kind: 'broadcast' },
  { name: '75 m', lo: 3900000, hi: 4000000, kind: 'broadcast' },
  { name: '60 m', lo: 4750000, hi: 5060000, kind: 'broadcast' },
  { name: '49 m', lo: 5900000, hi: 6200000, kind: 'broadcast' },
  { name: '41 m', lo: 7200000, hi: 7450000, kind: 'broadcast' },
  { name: '31 m', lo: 9400000, hi: 9900000, kind: 'broadcast' },
  { name: '25 m', lo: 11600000, hi: 12100000, kind: 'broadcast' },
  { name: '22 m', lo: 13570000, hi: 13870000, kind: 'broadcast' },
  { name: '19 m', lo: 15100000, hi: 15800000, kind: 'broadcast' },
  { name: '16 m', lo: 17480000, hi: 17900000, kind: 'broadcast' },
  { name: '15 m', lo: 18900000, hi: 19020000, kind: 'broadcast' },
  { name: '13 m', lo: 21450000, hi: 21850000, kind: 'broadcast' },
  { name: '11 m', lo: 25670000, hi: 26100000, kind: 'broadcast' },
  { name: 'FM', lo: 87500000, hi: 108000000, kind: 'broadcast' },
];

// The bands that overlap a view, each cut to the view, with which of its edges are inside.
export function bandsIn(view) {
  const out = [];
  for (const band of BANDS) {
    if (band.hi <= view.lo || band.lo >= view.hi) continue;
    out.push({
      name: band.name,
      kind: band.kind,
      lo: Math.max(band.lo, view.lo),
      hi: Math.min(band.hi, view.hi),
      edges: [band.lo > view.lo ? band.lo : null, band.hi < view.hi ? band.hi : null].filter((e) => e !== null),
    });
  }
  return out;
}
