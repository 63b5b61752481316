// Tuning a listener's channel: each mode's bandwidth and where its passband lies around the
// dial (as the station's receiver makes the channel), snapping, dragging a passband edge,
// the frequency box's text and tuning to a spot. No DOM here.

export const MODES = ['USB', 'LSB', 'CW', 'AM', 'FM', 'FM-W'];

// Each mode at its usual width, Hz.
export const DEFAULT_BANDWIDTH = { USB: 2700, LSB: 2700, CW: 500, AM: 8000, FM: 12000, 'FM-W': 25000 };

// The bandwidths a passband edge can be dragged to, per mode; outside them the receiver
// would not change the channel (its own limits), so the page does not offer them. FM-W
// has one width.
const DRAG_LIMITS = {
  USB: [200, 5000], LSB: [200, 5000], CW: [200, 2000], AM: [1000, 10000], FM: [8000, 10000],
};

// The dial moves in 10 Hz steps for SSB and CW and 1 kHz steps for AM and FM.
export function tuningStep(mode) {
  return mode === 'AM' || mode === 'FM' || mode === 'FM-W' ? 1000 : 10;
}

export function snap(f, mode) {
  const step = tuningStep(mode);
  return Math.round(f / step) * step;
}

// The radio frequencies the listener hears: { lo, hi } in Hz, for dial f, mode, bandwidth
// and low audio cut, as the receiver lays the channel out (CW's dial is the signal, heard
// as a 700 Hz tone; SSB and AM are capped at 5 and 10 kHz; narrow FM is 8 to 10 kHz wide).
export function passband(f, mode, bw, low = 0) {
  switch (mode) {
    case 'CW': {
      const width = bw > 2000 ? 1700 : 700 + bw / 2;
      const cut = bw > 2000 ? 0 : Math.max(0, 700 - bw / 2);
      return { lo: f - 700 + cut, hi: f - 700 + width };
    }
    case 'FM-W':
      return { lo: f - 12500, hi: f + 12500 };
    case 'AM': {
      const w = Math.min(bw, 10000);
      return { lo: f - w / 2, hi: f + w / 2 };
    }
    case 'FM': {
      const w = bw < 8000 ? 8000 : bw > 30000 ? Math.min(bw, 200000) : Math.min(bw, 10000);
      return { lo: f - w / 2, hi: f + w / 2 };
    }
    default: {
      const width = Math.min(bw, 5000);
      const cut = Math.min(Math.max(low, 0), width - 200);
      return mode === 'LSB' ? { lo: f - width, hi: f - cut } : { lo: f + cut, hi: f + width };
    }
  }
}

// Whether a passband edge can be dragged in this mode.
export function draggable(mode) {
  return mode in DRAG_LIMITS;
}

function clamp(value, lo, hi) {
  return Math.min(Math.max(value, lo), hi);
}

// The bandwidth and low cut after dragging one edge ('lo' or 'hi', the screen's left or
// right) to frequency x; null when the mode has no adjustable width. SSB keeps its other
// edge; CW, AM and FM stay centred on the dial.
export function dragEdge(mode, f, bw, low, edge, x) {
  const limits = DRAG_LIMITS[mode];
  if (!limits) return null;
  const [least, most] = limits;
  if (mode === 'USB' || mode === 'LSB') {
    const away = Math.round(mode === 'USB' ? x - f : f - x);
    const far = mode === 'USB' ? edge === 'hi' : edge === 'lo';
    const width = Math.min(bw, 5000);
    if (far) {
      const cut = Math.min(Math.max(low, 0), width - 200);
      return { bw: clamp(Math.round(away / 10) * 10, Math.max(least, cut + 200), most), low };
    }
    return { bw, low: clamp(Math.round(away / 10) * 10, 0, width - 200) };
  }
  const round = mode === 'CW' ? 10 : 100;
  return { bw: clamp(Math.round((2 * Math.abs(x - f)) / round) * round, least, most), low };
}

// The bandwidth and low cut of each mode, kept while the page is open: a listener who goes
// to CW and back finds SSB as it was left.
export class ModeMemory {
  constructor() {
    this.kept = {};
  }

  get(mode) {
    return this.kept[mode] || { bw: DEFAULT_BANDWIDTH[mode] || 2700, low: 0 };
  }

  set(mode, settings) {
    this.kept[mode] = { bw: settings.bw, low: settings.low || 0 };
  }
}

// A frequency typed into the box: a number with an optional unit (Hz, kHz or k, MHz or M);
// a bare number below 100 is MHz, one from 100,000 on Hz, anything between kHz. A decimal
// comma is taken as a point. The result in whole Hz, or null for text that is no
// frequency the station could tune.
export function parseFrequency(text) {
  let t = String(text).trim().toLowerCase().replace(/[\s_]/g, '');
  if (!t.includes('.') && (t.match(/,/g) || []).length === 1) t = t.replace(',', '.');
  const m = /^(\d+(?:\.\d*)?|\.\d+)(hz|khz|k|mhz|m)?$/.exec(t);
  if (!m) return null;
  const value = Number(m[1]);
  const unit = m[2];
  let hz;
  if (unit === 'mhz' || unit === 'm') hz = value * 1e6;
  else if (unit === 'khz' || unit === 'k') hz = value * 1e3;
  else if (unit === 'hz') hz = value;
  else hz = value < 100 ? value * 1e6 : value >= 100000 ? value : value * 1e3;
  hz = Math.round(hz);
  return hz >= 1000 && hz <= 2e9 ? hz : null;
}

// The frequency box's text: kHz with the decimals the frequency needs (at least one).
export function frequencyText(f) {
  const khz = Math.round(f) / 1000;
  for (const decimals of [1, 2, 3]) {
    const text = khz.toFixed(decimals);
    if (Math.abs(Number(text) - khz) < 1e-9) return text;
  }
  return khz.toFixed(3);
}

// Where to tune for a spot (frequency = decoder dial + audio offset): USB at the dial of
// the station's decoder it came from when the offset lies inside the passband, so it is
// heard at its own offset; otherwise the dial 1500 Hz below it.
export function spotTuning(f, decoding, bw = DEFAULT_BANDWIDTH.USB) {
  let dial = null;
  for (const d of decoding || []) {
    const offset = f - d;
    if (offset >= 100 && offset <= Math.min(bw, 5000) - 100 && (dial === null || d > dial)) dial = d;
  }
  return { f: dial !== null ? dial : snap(f - 1500, 'USB'), mode: 'USB' };
}
