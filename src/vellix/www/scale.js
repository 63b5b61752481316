// The waterfall's frequency geometry: where a frequency falls on the screen, the ticks of
// the scale, zooming and panning a view inside the receiver's capture, and the view request
// the station gets. No DOM here: the page draws with it and Node's test runner checks it.

// A view is { lo, hi } in Hz; the screen is `width` pixels from lo (left) to hi (right).
export function toPixel(f, view, width) {
  return ((f - view.lo) / (view.hi - view.lo)) * width;
}

export function toFrequency(x, view, width) {
  return view.lo + (x / width) * (view.hi - view.lo);
}

// The narrowest view: a few kHz, still wider than an SSB passband with room around it.
export const MIN_SPAN = 2000;
// Each zoom step halves or doubles the span.
export const ZOOM_STEP = 2;

// The widest view a receiver allows: its whole covered range, drawn in whole hertz inside it
// (the station writes the view's edges to a tenth of a hertz, so they never round outwards).
export function wholeCapture(range) {
  const [lo, hi] = range;
  return { lo: Math.ceil(lo), hi: Math.floor(hi) };
}

// The first receiver range (one [lo, hi] of the station's coverage) that holds frequency f;
// null when none does.
export function rangeFor(coverage, f) {
  for (const range of coverage || []) {
    if (f >= range[0] && f <= range[1]) return range;
  }
  return null;
}

// Puts a view of the given span inside `limits`, as close to `centre` as it can; a span wider
// than the limits becomes the limits.
function placed(centre, span, limits) {
  const room = limits.hi - limits.lo;
  if (span >= room) return { lo: limits.lo, hi: limits.hi };
  const width = Math.round(span);
  const lo = Math.min(Math.max(Math.round(centre - span / 2), limits.lo), limits.hi - width);
  return { lo, hi: lo + width };
}

// Zooms by `factor` (above 1 zooms in) keeping the frequency `anchor` at the same place on
// the screen, bounded by the capture (`limits`) and the narrowest span.
export function zoom(view, factor, anchor, limits) {
  const span = view.hi - view.lo;
  const room = limits.hi - limits.lo;
  const wanted = Math.min(room, Math.max(Math.min(MIN_SPAN, room), span / factor));
  if (wanted >= room) return { lo: limits.lo, hi: limits.hi };
  const share = span > 0 ? (anchor - view.lo) / span : 0.5;
  const lo = anchor - share * wanted;
  return placed(lo + wanted / 2, wanted, limits);
}

// Moves the view by `delta` Hz, stopping at the capture's edges.
export function pan(view, delta, limits) {
  const span = view.hi - view.lo;
  return placed((view.lo + view.hi) / 2 + delta, span, limits);
}

// A view of the same span that holds frequency f with a margin, moved as little as it can
// (for a dial that leaves the screen); the view itself when f is already well inside.
export function follow(view, f, limits) {
  const span = view.hi - view.lo;
  const margin = span / 10;
  if (f >= view.lo + margin && f <= view.hi - margin) return view;
  return placed(f, span, limits);
}

// How many values a row should have: one per screen pixel, 16 to 1024.
export function binsFor(width) {
  return Math.max(16, Math.min(1024, Math.round(width)));
}

// The message that asks the station for this view's rows.
export function viewRequest(view, width, rate = 10) {
  return { t: 'view', lo: view.lo, hi: view.hi, bins: binsFor(width), rate };
}

// The tick step for a span on a screen: 1, 2 or 5 times a power of ten, so that two
// labelled ticks are at least `spacing` pixels apart.
export function tickStep(span, width, spacing = 70) {
  const least = (span * spacing) / Math.max(1, width);
  let power = Math.pow(10, Math.floor(Math.log10(Math.max(least, 1))));
  for (;;) {
    for (const m of [1, 2, 5]) {
      if (m * power >= least) return m * power;
    }
    power *= 10;
  }
}

// A frequency in kHz with as many decimals as the step needs (a 500 Hz step needs one).
export function kHzText(f, step) {
  const decimals = step >= 1000 ? 0 : step >= 100 ? 1 : step >= 10 ? 2 : 3;
  return (f / 1000).toFixed(decimals);
}

// The scale's ticks: labelled ones every step, and unlabelled ones between them.
export function ticks(view, width, spacing = 70) {
  const step = tickStep(view.hi - view.lo, width, spacing);
  const minor = step / (String(step)[0] === '2' ? 4 : 5);
  const out = [];
  const first = Math.ceil(view.lo / minor);
  const last = Math.floor(view.hi / minor);
  for (let i = first; i <= last; i++) {
    const f = Math.round(i * minor * 1000) / 1000;
    const major = Math.abs(f / step - Math.round(f / step)) < 1e-6;
    const tick = { f, x: toPixel(f, view, width), major };
    if (major) tick.text = kHzText(f, step);
    out.push(tick);
  }
  return out;
}

// Where old rows go when the view changes: the strip of the new screen that the old view's
// pixels are stretched into (x and width in pixels; parts off the screen are simply lost).
export function remap(before, after, width) {
  const x = toPixel(before.lo, after, width);
  const w = toPixel(before.hi, after, width) - x;
  return { x, w };
}
