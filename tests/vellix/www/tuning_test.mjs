// Tuning: each mode's passband as the receiver lays the channel out, snapping, dragging an
// edge, the bandwidth each mode keeps, the frequency box and tuning to a spot.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  DEFAULT_BANDWIDTH, ModeMemory, dragEdge, frequencyText, parseFrequency, passband, snap, spotTuning,
} from '../../../src/vellix/www/tuning.js';

test('the passband is what the receiver makes of the mode, bandwidth and low cut', () => {
  // [f, mode, bw, low, lo, hi]: the receiver's own channel layouts.
  const cases = [
    [7030000, 'CW', 500, 0, 7029750, 7030250],
    [7030000, 'CW', 2400, 0, 7029300, 7031000],
    [14074000, 'USB', 2700, 0, 14074000, 14076700],
    [14074000, 'USB', 200, 300, 14074000, 14074200],
    [14074000, 'USB', 8000, 0, 14074000, 14079000],
    [7100000, 'LSB', 3000, 100, 7097000, 7099900],
    [1000000, 'AM', 20000, 0, 995000, 1005000],
    [1000000, 'AM', 8000, 0, 996000, 1004000],
    [29600000, 'FM', 12000, 0, 29595000, 29605000],
    [29600000, 'FM', 6000, 0, 29596000, 29604000],
    [29600000, 'FM', 100000, 0, 29550000, 29650000],
    [98000000, 'FM-W', 2700, 0, 97987500, 98012500],
  ];
  for (const [f, mode, bw, low, lo, hi] of cases) {
    assert.deepEqual(passband(f, mode, bw, low), { lo, hi }, `${mode} ${bw} ${low}`);
  }
});

test('a click snaps to 10 Hz in SSB and CW and to 1 kHz in AM and FM', () => {
  for (const [f, mode, want] of [[14060704, 'CW', 14060700], [14060705.5, 'USB', 14060710], [7074996, 'LSB', 7075000],
    [1000499, 'AM', 1000000], [98050600, 'FM-W', 98051000], [29600500, 'FM', 29601000]]) {
    assert.equal(snap(f, mode), want, `${mode} ${f}`);
  }
});

test('dragging an edge sets the bandwidth or the low cut within what the mode allows', () => {
  const f = 14074000;
  // USB: the right edge is the width, the left edge the low cut; LSB the mirror of it.
  assert.deepEqual(dragEdge('USB', f, 2700, 0, 'hi', f + 3104), { bw: 3100, low: 0 });
  assert.deepEqual(dragEdge('USB', f, 2700, 0, 'lo', f + 296), { bw: 2700, low: 300 });
  assert.deepEqual(dragEdge('USB', f, 2700, 0, 'hi', f + 9000), { bw: 5000, low: 0 });
  assert.deepEqual(dragEdge('USB', f, 2700, 500, 'hi', f + 100), { bw: 700, low: 500 });
  assert.deepEqual(dragEdge('USB', f, 2700, 0, 'lo', f + 2650), { bw: 2700, low: 2500 });
  assert.deepEqual(dragEdge('LSB', f, 2700, 0, 'lo', f - 2000), { bw: 2000, low: 0 });
  assert.deepEqual(dragEdge('LSB', f, 2700, 0, 'hi', f - 150), { bw: 2700, low: 150 });
  // CW, AM and FM stay centred on the dial.
  assert.deepEqual(dragEdge('CW', f, 500, 0, 'lo', f - 400), { bw: 800, low: 0 });
  assert.deepEqual(dragEdge('CW', f, 500, 0, 'hi', f + 20), { bw: 200, low: 0 });
  assert.deepEqual(dragEdge('AM', f, 8000, 0, 'hi', f + 3020), { bw: 6000, low: 0 });
  assert.deepEqual(dragEdge('FM', f, 12000, 0, 'lo', f - 2000), { bw: 8000, low: 0 });
  assert.equal(dragEdge('FM-W', f, 25000, 0, 'hi', f + 20000), null);
});

test('each mode starts at its usual width and keeps what the listener set', () => {
  const memory = new ModeMemory();
  assert.deepEqual(['USB', 'LSB', 'CW', 'AM', 'FM'].map((m) => memory.get(m).bw), [2700, 2700, 500, 8000, 12000]);
  memory.set('USB', { bw: 2400, low: 200 });
  memory.set('CW', { bw: 300, low: 0 });
  assert.deepEqual(memory.get('USB'), { bw: 2400, low: 200 });
  assert.deepEqual(memory.get('CW'), { bw: 300, low: 0 });
  assert.deepEqual(memory.get('AM'), { bw: DEFAULT_BANDWIDTH.AM, low: 0 });
});

test('the frequency box takes kHz or MHz', () => {
  const cases = [
    ['14060.7', 14060700], ['14.0607', 14060700], ['14.0607 MHz', 14060700], ['14060.7kHz', 14060700],
    ['14060,7', 14060700], ['1000', 1000000], ['7074 k', 7074000], ['98M', 98000000], ['14060700', 14060700],
    ['14 060.7', 14060700], ['500 Hz', null], ['', null], ['abc', null], ['14.06.07', null], ['-7000', null],
    ['3000000 MHz', null],
  ];
  for (const [text, want] of cases) assert.equal(parseFrequency(text), want, JSON.stringify(text));
  assert.deepEqual([14060700, 14074000, 14074010, 1000000, 7074005].map(frequencyText),
    ['14060.7', '14074.0', '14074.01', '1000.0', '7074.005']);
});

test('a spot tunes USB to the decoder dial it came from, or 1500 Hz below it', () => {
  const decoding = [14074000, 14080000, 7074000];
  assert.deepEqual(spotTuning(14075200, decoding), { f: 14074000, mode: 'USB' });
  assert.deepEqual(spotTuning(14081400, decoding), { f: 14080000, mode: 'USB' });
  // Beyond the passband of the nearest dial, or no decoder known: heard at 1500 Hz.
  assert.deepEqual(spotTuning(14077000, decoding), { f: 14075500, mode: 'USB' });
  assert.deepEqual(spotTuning(10140200, []), { f: 10138700, mode: 'USB' });
});
