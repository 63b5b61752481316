// The band display: the scale (bands, their edges, kHz ticks, the dial and the passband),
// the waterfall under it with the same marks and the spots drawn over it, and what the
// listener does there with a mouse, a finger or a wheel: click to tune, drag the passband's
// edges, drag to pan, wheel or pinch to zoom, wheel over the scale to step the dial.
import { bandsIn } from './bands.js';
import { ticks, toFrequency, toPixel } from './scale.js';
import { draggable, passband } from './tuning.js';
import { Waterfall } from './waterfall.js';

const BAND_LANE = 16;
const COLOURS = {
  scale: '#161c26', text: '#c8d2de', tick: '#7d8da1', ham: '#2f6b45', broadcast: '#6d5330', edge: '#9fe0b0',
  passband: 'rgba(255, 214, 90, 0.28)', passbandLine: '#ffd65a', overWaterfall: 'rgba(255, 214, 90, 0.13)',
  dial: '#ff5a4a', spot: '#8fd3ff', spotBox: 'rgba(10, 16, 24, 0.78)',
};

// How close (CSS pixels) a press must be to a passband edge to take it.
const GRIP = { mouse: 7, pen: 9, touch: 16 };

function sized(canvas) {
  const box = canvas.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(box.width * ratio));
  const height = Math.max(1, Math.round(box.height * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const painter = canvas.getContext('2d');
  painter.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { painter, width: box.width, height: box.height };
}

export class Display {
  // actions: tune(f), edge(edge, f, final), pan(from view, delta Hz, final), pinch(from
  // view, factor, anchor), settle() (a pinch ended), zoom(factor, anchor), step(n)
  constructor(elements, actions) {
    this.scale = elements.scale;
    this.overlay = elements.overlay;
    this.box = elements.box;
    this.waterfall = new Waterfall(elements.waterfall);
    this.actions = actions;
    this.view = null;
    this.tune = null;
    this.spots = [];
    this.drawn = { labels: [], spots: [] };
    this.pointers = new Map();
    this.gesture = null;
    this.wheelSum = 0;
    this.listen();
  }

  // CSS width of the display: the waterfall's rows are asked one value per pixel of it.
  get width() {
    return this.overlay.getBoundingClientRect().width;
  }

  setView(view) {
    this.view = { lo: view.lo, hi: view.hi };
    this.waterfall.setView(view);
    this.draw();
  }

  setTune(tune) {
    this.tune = { ...tune };
    this.draw();
  }

  setSpots(spots) {
    this.spots = spots;
    this.draw();
  }

  // The waterfall's canvas: one column per row value, one line per CSS pixel of height.
  layout(bins) {
    const box = this.waterfall.canvas.getBoundingClientRect();
    this.waterfall.resize(bins, Math.max(1, Math.round(box.height)));
    this.draw();
  }

  row(lo, hi, values) {
    this.waterfall.add(lo, hi, values);
  }

  passbandPixels(width) {
    const t = this.tune;
    const band = passband(t.f, t.mode, t.bw, t.low);
    return { dial: toPixel(t.f, this.view, width), lo: toPixel(band.lo, this.view, width), hi: toPixel(band.hi, this.view, width) };
  }

  draw() {
    if (!this.view) return;
    this.drawScale();
    this.drawOverlay();
  }

  drawScale() {
    const { painter: p, width, height } = sized(this.scale);
    const view = this.view;
    p.fillStyle = COLOURS.scale;
    p.fillRect(0, 0, width, height);
    p.font = '11px system-ui, sans-serif';
    p.textBaseline = 'middle';
    p.textAlign = 'center';
    // Bands: broadcast under amateur where they overlap; a name where its band has room.
    const bands = bandsIn(view).sort((a, b) => (a.kind === b.kind ? 0 : a.kind === 'broadcast' ? -1 : 1));
    for (const band of bands) {
      const x0 = toPixel(band.lo, view, width);
      const x1 = toPixel(band.hi, view, width);
      p.fillStyle = COLOURS[band.kind];
      p.fillRect(x0, 0, Math.max(1, x1 - x0), BAND_LANE);
      const name = band.kind === 'broadcast' ? `${band.name} broadcast` : band.name;
      const text = p.measureText(name).width + 8 <= x1 - x0 ? name : p.measureText(band.name).width + 6 <= x1 - x0 ? band.name : '';
      if (text) {
        p.fillStyle = COLOURS.text;
        p.fillText(text, (x0 + x1) / 2, BAND_LANE / 2 + 1);
      }
      p.strokeStyle = COLOURS.edge;
      p.lineWidth = 2;
      for (const edge of band.edges) {
        const x = Math.round(toPixel(edge, view, width));
        p.beginPath();
        p.moveTo(x, 0);
        p.lineTo(x, height);
        p.stroke();
      }
    }
    // Passband and dial.
    if (this.tune) {
      const at = this.passbandPixels(width);
      p.fillStyle = COLOURS.passband;
      p.fillRect(at.lo, BAND_LANE, at.hi - at.lo, height - BAND_LANE);
      p.fillStyle = COLOURS.passbandLine;
      p.fillRect(at.lo - 1, BAND_LANE, 2, height - BAND_LANE);
      p.fillRect(at.hi - 1, BAND_LANE, 2, height - BAND_LANE);
    }
    // Ticks, labelled every step.
    const labels = [];
    p.strokeStyle = COLOURS.tick;
    p.lineWidth = 1;
    p.font = '12px system-ui, sans-serif';
    for (const tick of ticks(view, width)) {
      const x = Math.round(tick.x) + 0.5;
      p.beginPath();
      p.moveTo(x, height);
      p.lineTo(x, height - (tick.major ? 10 : 5));
      p.stroke();
      if (tick.text) {
        // A label at either edge moves in rather than lose its first or last digits.
        const half = p.measureText(tick.text).width / 2;
        const at = Math.min(Math.max(tick.x, half + 1), width - half - 1);
        p.fillStyle = COLOURS.text;
        p.fillText(tick.text, at, BAND_LANE + 13);
        labels.push({ text: tick.text, x: tick.x, left: at - half, right: at + half });
      }
    }
    this.drawn.away = '';
    if (this.tune) {
      const x = this.passbandPixels(width).dial;
      p.fillStyle = COLOURS.dial;
      p.beginPath();
      if (x < 0 || x > width) {
        // A dial outside the view (after a pinch or a drag): an arrow at that edge points to it.
        const edge = x < 0 ? 1 : width - 1;
        const inward = x < 0 ? 1 : -1;
        const y = height - 7;  // among the ticks, under the labels
        p.moveTo(edge, y);
        p.lineTo(edge + inward * 10, y - 6);
        p.lineTo(edge + inward * 10, y + 6);
        this.drawn.away = x < 0 ? 'left' : 'right';
      } else {
        p.moveTo(x - 6, BAND_LANE);
        p.lineTo(x + 6, BAND_LANE);
        p.lineTo(x, BAND_LANE + 8);
      }
      p.closePath();
      p.fill();
      if (x >= 0 && x <= width) p.fillRect(x - 1, BAND_LANE, 2, height - BAND_LANE);
    }
    this.drawn.labels = labels;
    this.drawn.width = width;
  }

  drawOverlay() {
    const { painter: p, width, height } = sized(this.overlay);
    const view = this.view;
    p.clearRect(0, 0, width, height);
    p.setLineDash([4, 6]);
    p.strokeStyle = 'rgba(159, 224, 176, 0.45)';
    p.lineWidth = 1;
    for (const band of bandsIn(view)) {
      for (const edge of band.edges) {
        const x = Math.round(toPixel(edge, view, width)) + 0.5;
        p.beginPath();
        p.moveTo(x, 0);
        p.lineTo(x, height);
        p.stroke();
      }
    }
    p.setLineDash([]);
    if (this.tune) {
      const at = this.passbandPixels(width);
      p.fillStyle = COLOURS.overWaterfall;
      p.fillRect(at.lo, 0, at.hi - at.lo, height);
      p.fillStyle = 'rgba(255, 214, 90, 0.75)';
      p.fillRect(at.lo - 0.5, 0, 1, height);
      p.fillRect(at.hi - 0.5, 0, 1, height);
      p.fillStyle = COLOURS.dial;
      p.fillRect(at.dial - 0.75, 0, 1.5, height);
    }
    // Spots, newest first, each name where it does not cover another.
    p.font = '11px system-ui, sans-serif';
    p.textBaseline = 'middle';
    p.textAlign = 'left';
    const marks = [];
    const taken = [];
    for (const spot of this.spots) {
      const [f, call] = spot;
      if (f < view.lo || f > view.hi) continue;
      const x = toPixel(f, view, width);
      if (marks.some((m) => m.call === call && Math.abs(m.x - x) < 2)) continue;
      p.fillStyle = COLOURS.spot;
      p.beginPath();
      p.moveTo(x - 4, 0);
      p.lineTo(x + 4, 0);
      p.lineTo(x, 7);
      p.closePath();
      p.fill();
      const w = p.measureText(call).width + 6;
      // A name near the right edge ends at its mark instead of running off the display.
      const x0 = x + w > width ? Math.max(0, x - w) : x;
      const covers = (t) => t.y === y && x0 < t.x1 && x0 + w > t.x0;
      let y = 16;
      while (taken.some(covers) && y < 16 + 4 * 15) y += 15;
      const mark = { call, f, x };
      if (!taken.some(covers)) {
        taken.push({ x0, x1: x0 + w, y });
        p.fillStyle = COLOURS.spotBox;
        p.fillRect(x0, y - 7, w, 14);
        p.fillStyle = COLOURS.spot;
        p.fillText(call, x0 + 3, y);
        Object.assign(mark, { labelled: true, left: x0, right: x0 + w });
      }
      marks.push(mark);
    }
    this.drawn.spots = marks;
  }

  // What is drawn, for the curious: the view, the labels of the scale, the dial and the
  // passband's pixels and the spots' marks (CSS pixels across the display).
  report() {
    const width = this.drawn.width || this.width;
    return {
      view: this.view,
      width,
      labels: this.drawn.labels,
      marker: this.tune && this.view ? { ...this.passbandPixels(width), away: this.drawn.away } : null,
      spots: this.drawn.spots,
    };
  }

  // ---- the listener's hand ----

  frequencyAt(clientX) {
    const box = this.overlay.getBoundingClientRect();
    return toFrequency(clientX - box.left, this.view, box.width);
  }

  edgeAt(clientX, pointerType) {
    if (!this.tune || !draggable(this.tune.mode)) return null;
    const box = this.overlay.getBoundingClientRect();
    const at = this.passbandPixels(box.width);
    const x = clientX - box.left;
    const grip = GRIP[pointerType] || GRIP.mouse;
    const dlo = Math.abs(x - at.lo);
    const dhi = Math.abs(x - at.hi);
    if (Math.min(dlo, dhi) > grip) return null;
    return dlo <= dhi ? 'lo' : 'hi';
  }

  listen() {
    const box = this.box;
    box.addEventListener('pointerdown', (e) => this.down(e));
    box.addEventListener('pointermove', (e) => this.move(e));
    box.addEventListener('pointerup', (e) => this.up(e, false));
    box.addEventListener('pointercancel', (e) => this.up(e, true));
    box.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
  }

  down(e) {
    if (!this.view || (e.pointerType === 'mouse' && e.button !== 0)) return;
    this.box.setPointerCapture(e.pointerId);
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      this.gesture = { kind: 'pinch', view: this.view, distance: Math.max(10, Math.abs(a.x - b.x)),
        anchor: this.frequencyAt((a.x + b.x) / 2) };
      return;
    }
    if (this.pointers.size > 2) return;
    const edge = this.edgeAt(e.clientX, e.pointerType);
    this.gesture = edge ? { kind: 'edge', edge } : { kind: 'press', x: e.clientX, view: this.view };
    e.preventDefault();
  }

  move(e) {
    const g = this.gesture;
    if (!this.pointers.has(e.pointerId)) {
      this.box.style.cursor = this.edgeAt(e.clientX, e.pointerType) ? 'ew-resize' : '';
      return;
    }
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (!g) return;
    if (g.kind === 'pinch' && this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      const factor = Math.max(10, Math.abs(a.x - b.x)) / g.distance;
      this.actions.pinch(g.view, factor, g.anchor, false);
    } else if (g.kind === 'edge') {
      this.actions.edge(g.edge, this.frequencyAt(e.clientX), false);
    } else if (g.kind === 'press' || g.kind === 'pan') {
      const dx = e.clientX - g.x;
      if (g.kind === 'press' && Math.abs(dx) < 5) return;
      g.kind = 'pan';
      this.box.style.cursor = 'grabbing';
      const span = g.view.hi - g.view.lo;
      this.actions.pan(g.view, (-dx * span) / this.width, false);
    }
  }

  up(e, cancelled) {
    if (!this.pointers.has(e.pointerId)) return;
    this.pointers.delete(e.pointerId);
    const g = this.gesture;
    if (this.pointers.size > 0) {
      // One finger of a pinch lifted: the pinch is over, the other finger does nothing more.
      if (g && g.kind === 'pinch') this.actions.settle();
      this.gesture = null;
      return;
    }
    this.gesture = null;
    this.box.style.cursor = '';
    if (!g || cancelled) return;
    if (g.kind === 'press') this.actions.tune(this.frequencyAt(e.clientX));
    else if (g.kind === 'edge') this.actions.edge(g.edge, this.frequencyAt(e.clientX), true);
    else if (g.kind === 'pan') this.actions.pan(g.view, (-(e.clientX - g.x) * (g.view.hi - g.view.lo)) / this.width, true);
  }

  // Over the scale the wheel steps the dial; over the waterfall it zooms about the pointer.
  wheel(e) {
    if (!this.view) return;
    e.preventDefault();
    const lines = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
    this.wheelSum += e.deltaY * lines;
    const notches = Math.trunc(this.wheelSum / 100);
    if (!notches) return;
    this.wheelSum -= notches * 100;
    if (this.scale.contains(e.target)) this.actions.step(-notches);
    else this.actions.zoom(Math.pow(2, -notches), this.frequencyAt(e.clientX));
  }
}
