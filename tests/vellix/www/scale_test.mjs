// The waterfall's geometry: frequency and pixel, the scale's ticks, zoom and pan inside the
// capture, and the view the station is asked for.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bandsIn } from '../../../src/vellix/www/bands.js';
import {
  MIN_SPAN, binsFor, follow, pan, remap, ticks, toFrequency, toPixel, viewRequest, wholeCapture, zoom,
} from '../../../src/vellix/www/scale.js';

// The test station's receiver: 250 kS/s centred on 14.076 MHz, 90 % of it covered.
const CAPTURE = wholeCapture([13963500.4, 14188499.6]);

test('a label sits where its frequency falls, for wide and narrow views', () => {
  for (const [view, width] of [[CAPTURE, 1000], [{ lo: 14060000, hi: 14062000 }, 390], [{ lo: 7000000, hi: 7300000 }, 1400]]) {
    const labelled = ticks(view, width).filter((t) => t.text);
    assert.ok(labelled.length >= 2, `at least two labels on ${JSON.stringify(view)}`);
    for (const t of labelled) {
      assert.ok(t.f >= view.lo && t.f <= view.hi);
      // The text, read back as kHz, names the frequency at the label's pixel.
      assert.ok(Math.abs(Number(t.text) * 1000 - toFrequency(t.x, view, width)) < 1e-6, `${t.text} at ${t.x}`);
    }
    const gaps = labelled.slice(1).map((t, i) => t.x - labelled[i].x);
    assert.ok(Math.min(...gaps) >= 70, `labels ${Math.min(...gaps)} px apart`);
    // Distinct texts: a 2 kHz view needs decimals.
    assert.equal(new Set(labelled.map((t) => t.text)).size, labelled.length);
  }
});

test('the whole capture is asked inside the receiver, in whole hertz, at 16 to 1024 bins', () => {
  assert.deepEqual(CAPTURE, { lo: 13963501, hi: 14188499 });
  assert.deepEqual(viewRequest(CAPTURE, 1180.6), { t: 'view', lo: 13963501, hi: 14188499, bins: 1024, rate: 10 });
  assert.equal(binsFor(390), 390);
  assert.equal(binsFor(3), 16);
});

test('zooming in four steps and out again comes back to the whole capture', () => {
  let view = CAPTURE;
  const spans = [];
  for (let i = 0; i < 4; i++) {
    view = zoom(view, 2, 14060700, CAPTURE);
    spans.push(view.hi - view.lo);
    assert.ok(view.lo >= CAPTURE.lo && view.hi <= CAPTURE.hi);
    assert.ok(view.lo < 14060700 && view.hi > 14060700);
  }
  assert.deepEqual(spans.map((s) => Math.round((CAPTURE.hi - CAPTURE.lo) / s)), [2, 4, 8, 16]);
  for (let i = 0; i < 4; i++) view = zoom(view, 0.5, 14060700, CAPTURE);
  assert.deepEqual(view, CAPTURE);
});

test('zoom keeps the frequency under the pointer in place and stops at the capture and the narrowest span', () => {
  const width = 1000;
  const anchor = toFrequency(300, CAPTURE, width);
  const view = zoom(CAPTURE, 2, anchor, CAPTURE);
  assert.ok(Math.abs(toPixel(anchor, view, width) - 300) < 0.01);
  // Zooming out next to the capture's edge: the view grows away from the edge.
  const edge = zoom({ lo: CAPTURE.lo, hi: CAPTURE.lo + 10000 }, 0.5, CAPTURE.lo + 10000, CAPTURE);
  assert.deepEqual(edge, { lo: CAPTURE.lo, hi: CAPTURE.lo + 20000 });
  let narrow = CAPTURE;
  for (let i = 0; i < 20; i++) narrow = zoom(narrow, 2, 14074000, CAPTURE);
  assert.equal(narrow.hi - narrow.lo, MIN_SPAN);
  assert.deepEqual(zoom(CAPTURE, 0.5, 14074000, CAPTURE), CAPTURE);
});

test('panning and following the dial stay inside the capture', () => {
  const view = { lo: 14000000, hi: 14010000 };
  assert.deepEqual(pan(view, 5000, CAPTURE), { lo: 14005000, hi: 14015000 });
  assert.deepEqual(pan(view, -1e6, CAPTURE), { lo: CAPTURE.lo, hi: CAPTURE.lo + 10000 });
  assert.deepEqual(pan(view, 1e6, CAPTURE), { lo: CAPTURE.hi - 10000, hi: CAPTURE.hi });
  assert.equal(follow(view, 14005000, CAPTURE), view);
  const moved = follow(view, 14074000, CAPTURE);
  assert.equal(moved.hi - moved.lo, 10000);
  assert.ok(moved.lo < 14074000 && moved.hi > 14074000);
});

test('old rows are stretched to where their frequencies fall in the new view', () => {
  // Zoomed in twice about the centre: the old screen is twice as wide and centred.
  assert.deepEqual(remap({ lo: 0, hi: 1000 }, { lo: 250, hi: 750 }, 800), { x: -400, w: 1600 });
  // Panned right by a quarter: the old screen moves left by a quarter.
  assert.deepEqual(remap({ lo: 0, hi: 1000 }, { lo: 250, hi: 1250 }, 800), { x: -200, w: 800 });
});

test('bands in a view are cut to it and name the edges that fall inside', () => {
  const found = bandsIn(CAPTURE);
  assert.deepEqual(found.map((b) => b.name), ['20 m']);
  assert.deepEqual(found[0], { name: '20 m', kind: 'ham', lo: 14000000, hi: CAPTURE.hi, edges: [14000000] });
  // 40 m and the 41 m broadcast band overlap around 7.2 MHz.
  assert.deepEqual(bandsIn({ lo: 7100000, hi: 7400000 }).map((b) => [b.name, b.edges]), [['40 m', [7300000]], ['41 m', [7200000]]]);
  assert.deepEqual(bandsIn({ lo: 8000000, hi: 9000000 }), []);
});
