// The waterfall picture: the newest row on top, each row put where its own edges fall in
// the view on screen, so rows of an older view are never drawn under a new scale. When the
// view changes, the rows already on screen are shifted and stretched to it.
import { remap, toPixel } from './scale.js';

// Dark blue through cyan and yellow to white, as 32-bit RGBA words (little-endian bytes).
function palette() {
  const words = new Uint32Array(256);
  const stops = [[0, 0, 0, 32], [0.25, 0, 40, 140], [0.5, 0, 170, 200], [0.75, 240, 220, 40], [1, 255, 255, 255]];
  for (let i = 0; i < 256; i++) {
    const x = i / 255;
    let k = 1;
    while (k < stops.length - 1 && stops[k][0] < x) k++;
    const [x0, r0, g0, b0] = stops[k - 1];
    const [x1, r1, g1, b1] = stops[k];
    const u = (x - x0) / (x1 - x0);
    const mix = (a, b) => Math.round(a + (b - a) * u);
    words[i] = (255 << 24 | mix(b0, b1) << 16 | mix(g0, g1) << 8 | mix(r0, r1)) >>> 0;
  }
  return words;
}

// A row's bytes are 0.5 dB each; the picture shows the 50 dB above the noise floor it sees.
const RANGE = 100;

export class Waterfall {
  constructor(canvas) {
    this.canvas = canvas;
    this.painter = canvas.getContext('2d', { alpha: false });
    this.view = null;
    this.colours = palette();
    this.table = new Uint32Array(256);
    this.floor = -1;
    this.line = document.createElement('canvas');
    this.line.height = 1;
    this.linePainter = this.line.getContext('2d');
    this.image = null;
    this.clear();
  }

  clear() {
    this.painter.fillStyle = '#000020';
    this.painter.fillRect(0, 0, this.canvas.width, this.canvas.height);
  }

  // A new size in canvas pixels; the picture is kept, stretched to it.
  resize(width, height) {
    if (width === this.canvas.width && height === this.canvas.height) return;
    const old = document.createElement('canvas');
    old.width = this.canvas.width;
    old.height = this.canvas.height;
    old.getContext('2d').drawImage(this.canvas, 0, 0);
    this.canvas.width = width;
    this.canvas.height = height;
    this.painter = this.canvas.getContext('2d', { alpha: false });
    this.clear();
    this.painter.drawImage(old, 0, 0, old.width, old.height, 0, 0, width, old.height);
  }

  // The view on screen changed: move what is drawn to where its frequencies now fall.
  setView(view) {
    const before = this.view;
    this.view = { lo: view.lo, hi: view.hi };
    if (!before || (before.lo === view.lo && before.hi === view.hi)) return;
    const { width, height } = this.canvas;
    const copy = document.createElement('canvas');
    copy.width = width;
    copy.height = height;
    copy.getContext('2d').drawImage(this.canvas, 0, 0);
    this.clear();
    const { x, w } = remap(before, view, width);
    this.painter.imageSmoothingEnabled = w < width;
    this.painter.drawImage(copy, 0, 0, width, height, x, 0, w, height);
  }

  // The noise floor of a row: the value a quarter of the way up, followed slowly.
  level(values) {
    const counts = new Uint32Array(256);
    for (let i = 0; i < values.length; i++) counts[values[i]]++;
    let seen = 0;
    let quarter = 0;
    for (; quarter < 255; quarter++) {
      seen += counts[quarter];
      if (seen * 4 >= values.length) break;
    }
    this.floor = this.floor < 0 ? quarter : this.floor + (quarter - this.floor) * 0.1;
    const base = this.floor - 4;
    for (let v = 0; v < 256; v++) {
      const k = Math.round(((v - base) * 255) / RANGE);
      this.table[v] = this.colours[k < 0 ? 0 : k > 255 ? 255 : k];
    }
  }

  // One row: its edges in Hz and its values, one byte each.
  add(lo, hi, values) {
    if (!this.view || hi <= lo) return;
    const { width, height } = this.canvas;
    const n = values.length;
    this.level(values);
    if (this.line.width !== n || !this.image) {
      this.line.width = n;
      this.image = this.linePainter.createImageData(n, 1);
      this.words = new Uint32Array(this.image.data.buffer);
    }
    for (let i = 0; i < n; i++) this.words[i] = this.table[values[i]];
    this.linePainter.putImageData(this.image, 0, 0);
    const painter = this.painter;
    painter.drawImage(this.canvas, 0, 0, width, height - 1, 0, 1, width, height - 1);
    painter.fillStyle = '#000020';
    painter.fillRect(0, 0, width, 1);
    const x0 = toPixel(lo, this.view, width);
    const x1 = toPixel(hi, this.view, width);
    painter.imageSmoothingEnabled = false;
    painter.drawImage(this.line, 0, 0, n, 1, x0, 0, x1 - x0, 1);
  }
}
