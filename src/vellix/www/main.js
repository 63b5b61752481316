// The listener page: the station's messages, the listener's tuning and listening requests,
// the band display, audio, spots, notices and the keyboard. The pieces are modules of their
// own; this one keeps the listener's state and wires them together.
import { Audio, opusAvailable } from './audio.js';
import { Connection } from './connection.js';
import { Display } from './display.js';
import { ZOOM_STEP, follow, pan, rangeFor, viewRequest, wholeCapture, zoom } from './scale.js';
import { showListeners, showSpots, showStation } from './station.js';
import {
  MODES, ModeMemory, dragEdge, frequencyText, parseFrequency, snap, spotTuning, tuningStep,
} from './tuning.js';

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);
const local = query.get('local') === '1';

// What tests and the curious can read: counters, the station's last words, the latest row
// and audio, what the display shows and when audio first came after Listen.
const vellix = {
  counters: { texts: 0, chunks: { 1: 0, 3: 0, 4: 0 }, rows: 0, spots: 0, refused: 0, dropped: 0, views: 0, tunes: 0 },
  codec: null,
  rate: 12000,
  audioRate: 12000,
  station: null,
  state: null,
  refusals: [],
  listening: false,
  connected: false,
  recent: new Float32Array(48000),
  recentCount: 0,
  timing: { listenAt: null, firstAudioAt: null, audibleAt: null },
  rtc: {},
};
window.vellix = vellix;

// ---- the listener's state ----

const memory = new ModeMemory();
const state = {
  tune: null, // { f, mode, bw, low }: what the page asked for last
  view: null, // { lo, hi }: the view on screen
  range: null, // the receiver range [lo, hi] the view lies in
  coverage: [],
  decoding: [],
  modes: [],
  began: false,
  spots: [],
  started: 0, // when the session began (performance.now() ms)
  sessionMinutes: 0,
  lastRow: null,
};

const connection = new Connection({ text, binary, closed }, vellix.counters);
const audio = new Audio(heard);
const display = new Display(
  { scale: $('scale'), waterfall: $('waterfall'), overlay: $('overlay'), box: $('display') },
  {
    tune: (f) => tune({ f: snap(f, state.tune.mode) }, { follow: false }),
    edge: (edge, f, final) => {
      const t = state.tune;
      const change = dragEdge(t.mode, t.f, t.bw, t.low, edge, f);
      if (change) tune(change, { follow: false, final });
    },
    pan: (from, delta, final) => showView(pan(from, delta, limits()), final),
    pinch: (from, factor, anchor) => showView(zoom(from, factor, anchor, limits()), false),
    settle: () => showView(state.view, true),
    zoom: (factor, anchor) => showView(zoom(state.view, factor, anchor, limits()), true),
    step: (n) => step(n),
  },
);

// How often the play-out queue ran dry, and how far ahead it now plays.
vellix.playout = () => ({ underruns: audio.underruns, lead: audio.lead });
vellix.row = () => state.lastRow && { lo: state.lastRow.lo, hi: state.lastRow.hi, values: Array.from(state.lastRow.values) };
vellix.display = () => display.report();
vellix.tune = () => state.tune && { ...state.tune };
vellix.view = () => state.view && { ...state.view };
Object.defineProperty(vellix, 'peer', { get: () => connection.peer });

// The last decoded samples, oldest first, at `vellix.audioRate`.
vellix.recentAudio = (n) => {
  const ring = vellix.recent;
  const total = Math.min(n, vellix.recentCount, ring.length);
  const out = new Array(total);
  const end = vellix.recentCount % ring.length;
  for (let i = 0; i < total; i++) out[i] = ring[(end - total + i + ring.length) % ring.length];
  return out;
};

function heard(samples, rate, audibleAt) {
  vellix.audioRate = rate;
  const ring = vellix.recent;
  for (let i = 0; i < samples.length; i++) ring[(vellix.recentCount + i) % ring.length] = samples[i];
  vellix.recentCount += samples.length;
  if (vellix.timing.listenAt !== null && vellix.timing.audibleAt === null) vellix.timing.audibleAt = audibleAt;
}

// ---- notices ----

// Refusals of the listener's requests stay, each once, until the listener asks for
// something else or the station applies a channel after them.
let refusedTexts = [];

function notice(message, kind) {
  const n = $('notice');
  refusedTexts = kind === 'refused-request' ? [...new Set([...refusedTexts, message])] : [];
  n.textContent = kind === 'refused-request' ? refusedTexts.join('\n') : message;
  n.className = kind || '';
  n.hidden = !message;
}

function clearRequestNotice() {
  if (refusedTexts.length) notice('', '');
}

// ---- sending, with the station's limit of 40 messages a second in mind ----

const THROTTLE = 150;
const pending = { view: null, tune: null };
const lastSent = { view: 0, tune: 0 };

// A request the page makes by itself (a receiver went, the display changed size) says so:
// the station then does not take it for the listener being there.
function sendSoon(kind, message, final, own = true) {
  const now = performance.now();
  const mine = own || Boolean(pending[kind] && pending[kind].own);
  clearTimeout(pending[kind] && pending[kind].timer);
  if (final || now - lastSent[kind] >= THROTTLE) {
    pending[kind] = null;
    lastSent[kind] = now;
    vellix.counters[kind === 'view' ? 'views' : 'tunes']++;
    connection.send(mine ? message : { ...message, by: 'page' });
    return;
  }
  pending[kind] = {
    own: mine,
    timer: setTimeout(() => sendSoon(kind, message, true, mine), THROTTLE - (now - lastSent[kind])),
  };
}

// ---- the view ----

function limits() {
  return wholeCapture(state.range);
}

// Shows a view and asks the station for its rows (a zoom step or the end of a drag at
// once, a drag or pinch in progress at most every 150 ms); `own` is false for a move the
// page makes by itself.
function showView(view, final = true, own = true) {
  if (!view) return;
  state.view = { lo: view.lo, hi: view.hi };
  display.setView(state.view);
  sendSoon('view', viewRequest(state.view, display.width), final, own);
  const khz = (f) => frequencyText(f);
  $('view-text').textContent = `${khz(view.lo)} – ${khz(view.hi)} kHz`;
}

function zoomBy(factor) {
  if (!state.view) return;
  const v = state.view;
  const f = state.tune ? state.tune.f : (v.lo + v.hi) / 2;
  const anchor = f > v.lo && f < v.hi ? f : (v.lo + v.hi) / 2;
  showView(zoom(v, factor, anchor, limits()));
}

// The receiver whose range holds the dial, shown whole when the dial moves to it.
function chooseRange(f, own = true) {
  const range = rangeFor(state.coverage, f) || (state.range ? null : state.coverage[0]);
  if (!range) return;
  if (!state.range || range[0] !== state.range[0] || range[1] !== state.range[1]) {
    state.range = range;
    showView(wholeCapture(range), true, own);
    showReceivers();
  } else if (state.view) {
    const moved = follow(state.view, f, limits());
    if (moved !== state.view) showView(moved, true, own);
  }
}

function showReceivers() {
  const select = $('receiver');
  const ranges = state.coverage;
  select.textContent = '';
  for (const [i, [lo, hi]] of ranges.entries()) {
    const o = document.createElement('option');
    o.value = String(i);
    o.textContent = `${(lo / 1e6).toFixed(3)}–${(hi / 1e6).toFixed(3)} MHz`;
    if (state.range && lo === state.range[0] && hi === state.range[1]) o.selected = true;
    select.appendChild(o);
  }
  $('receiver-box').hidden = ranges.length < 2;
  $('coverage').textContent = ranges.length ? '' : 'No receiver is shared right now.';
}

// ---- tuning ----

function reflectTune() {
  const t = state.tune;
  const box = $('freq');
  if (document.activeElement !== box) box.value = frequencyText(t.f);
  box.removeAttribute('aria-invalid');
  $('mode').value = t.mode;
  $('bw').value = String(t.bw);
  $('bw').disabled = t.mode === 'FM-W';
  $('low').value = String(t.low);
  $('low').disabled = !(t.mode === 'USB' || t.mode === 'LSB');
  display.setTune(t);
}

// Changes the tuning and asks the station for it; the view follows a dial that leaves it.
function tune(changes, { follow: keepInView = true, final = true, own = true } = {}) {
  state.tune = { ...state.tune, ...changes };
  const t = state.tune;
  memory.set(t.mode, { bw: t.bw, low: t.low });
  clearRequestNotice();
  reflectTune();
  sendSoon('tune', { t: 'tune', f: t.f, mode: t.mode, bw: t.bw, low: t.low }, final, own);
  if (keepInView) chooseRange(t.f, own);
}

function step(n) {
  if (!state.tune) return;
  const t = state.tune;
  tune({ f: snap(t.f + n * tuningStep(t.mode), t.mode) });
}

function setMode(mode) {
  if (!state.tune || mode === state.tune.mode) return;
  tune({ mode, ...memory.get(mode) }, { follow: true });
}

function spotWhere(spot) {
  return spotTuning(spot[0], state.decoding, memory.get('USB').bw);
}

function tuneSpot(spot) {
  const to = spotWhere(spot);
  tune({ f: to.f, mode: to.mode, ...memory.get(to.mode) });
}

// The first tuning, once the station's coverage is known: the address's f and mode, else
// the first decoder dial the station runs, else the middle of its first receiver.
function begin() {
  if (state.began || !state.coverage.length) return;
  state.began = true;
  const asked = parseFrequency(query.get('f') || '');
  const inside = state.decoding.find((d) => rangeFor(state.coverage, d));
  const first = state.coverage[0];
  const f = asked || inside || snap((first[0] + first[1]) / 2, 'USB');
  const askedMode = query.get('mode');
  const mode = MODES.includes(askedMode) && state.modes.includes(askedMode) ? askedMode : 'USB';
  state.tune = { f, mode, ...memory.get(mode) };
  tune({}, { own: false });
  if (!state.view) chooseRange(first[0], false);
  if (query.get('listen') === '1') listen(true);
}

// ---- listening ----

function chosenCodec() {
  const c = $('codec').value;
  if (c === 'auto' || (c === 'opus' && !opusAvailable())) return opusAvailable() ? 'opus' : 'adpcm';
  return c;
}

function showListening() {
  const button = $('listen');
  button.textContent = vellix.listening ? 'Stop' : 'Listen';
  button.classList.toggle('on', vellix.listening);
  button.setAttribute('aria-pressed', String(vellix.listening));
  button.disabled = !vellix.connected;
}

function listen(on) {
  if (!vellix.connected || !state.tune) return;
  clearRequestNotice();
  if (on) {
    audio.start();
    vellix.timing = { listenAt: performance.now(), firstAudioAt: null, audibleAt: null };
  }
  vellix.codec = on ? chosenCodec() : null;
  vellix.listening = on;
  showListening();
  connection.send({ t: 'listen', on, codec: vellix.codec || 'pcm' });
}

// ---- the station's messages ----

function stationMessage(m) {
  vellix.station = m;
  showStation(m);
  showListeners(m);
  state.coverage = Array.isArray(m.coverage) ? m.coverage.filter((r) => Array.isArray(r) && r[1] > r[0]) : [];
  state.decoding = Array.isArray(m.decoding) ? m.decoding.filter((d) => typeof d === 'number') : [];
  state.sessionMinutes = Number(m.session_minutes) || 0;
  // The modes on offer, keeping the one chosen.
  state.modes = (m.modes || []).filter((x) => MODES.includes(x));
  const select = $('mode');
  const chosen = state.tune ? state.tune.mode : select.value;
  select.textContent = '';
  for (const name of state.modes) {
    const o = document.createElement('option');
    o.value = o.textContent = name;
    select.appendChild(o);
  }
  if (chosen && !state.modes.includes(chosen)) {
    const o = document.createElement('option');
    o.value = o.textContent = chosen;
    select.appendChild(o);
  }
  if (chosen) select.value = chosen;
  if (!m.on_air && vellix.connected) {
    notice(vellix.listening ? "The station's receivers are away; listening goes on when they are back."
      : "The station's receivers are away right now.", 'away');
  } else if ($('notice').className === 'away') {
    notice('', '');
  }
  // A view on a receiver that went away moves to one that is there.
  if (state.range && state.coverage.length &&
      !state.coverage.some((r) => r[0] === state.range[0] && r[1] === state.range[1])) {
    state.range = null;
    chooseRange(state.tune ? state.tune.f : state.coverage[0][0], false);
  }
  showReceivers();
  begin();
}

function showTimeLeft() {
  const el = $('time-left');
  if (!vellix.connected || local || state.sessionMinutes <= 0) {
    el.textContent = '';
    return;
  }
  const left = state.sessionMinutes * 60 - (performance.now() - state.started) / 1000;
  el.textContent = left < 60 ? 'less than a minute left' : `${Math.ceil(left / 60)} min left`;
}
setInterval(showTimeLeft, 5000);

function showApplied(m) {
  const codecs = { opus: 'Opus', adpcm: 'IMA ADPCM', pcm: 'PCM' };
  let text = `${frequencyText(m.f)} kHz ${m.mode}, ${m.bw} Hz`;
  if (m.low > 0) text += `, low cut ${m.low} Hz`;
  text += m.listening ? ` · listening, ${codecs[vellix.codec] || 'PCM'} at ${m.rate / 1000} kHz` : ' · not listening';
  $('applied').textContent = text;
}

const ENDING = new Set(['off', 'banned', 'time', 'full', 'address', 'idle', 'kicked']);

function refused(m) {
  vellix.counters.refused++;
  vellix.refusals.push(m);
  const why = m.why;
  if (ENDING.has(why)) {
    notice(m.text, 'refused');
    return;
  }
  notice(m.text, 'refused-request');
  // The station switches a listener's audio off only for a blocked frequency; after the
  // other refusals it keeps listening on and makes the channel at the next tuning.
  if (why === 'blocked') {
    vellix.listening = false;
    showListening();
  }
}

function text(m) {
  vellix.counters.texts++;
  switch (m.t) {
    case 'hello':
      vellix.connected = true;
      state.started = performance.now();
      showListening();
      stationMessage(m);
      showTimeLeft();
      connection.direct(m.ice, vellix.rtc);
      break;
    case 'station':
      stationMessage(m);
      break;
    case 'rtc':
      connection.signal(m);
      break;
    case 'spots':
      addSpots(Array.isArray(m.spots) ? m.spots : []);
      break;
    case 'state':
      vellix.state = m;
      vellix.rate = audio.rate = m.rate || 12000;
      vellix.listening = !!m.listening;
      showListening();
      showApplied(m);
      // A channel made after a refusal for want of a receiver: that refusal is over.
      if (vellix.refusals.length && ['coverage', 'receiver', 'mode'].includes(vellix.refusals.at(-1).why)) {
        clearRequestNotice();
      }
      break;
    case 'refused':
      refused(m);
      break;
    case 'notice':
      notice(m.text, 'warning');
      break;
    case 'ask':
      $('ask').hidden = false;
      $('here').focus();
      break;
    default:
      break;
  }
}

function addSpots(list) {
  for (const s of list) {
    if (!Array.isArray(s) || s.length < 5 || typeof s[0] !== 'number' || typeof s[1] !== 'string') continue;
    state.spots.push(s);
    vellix.counters.spots++;
  }
  const cut = Date.now() / 1000 - 900;
  state.spots = state.spots.filter((s) => s[4] >= cut).sort((a, b) => b[4] - a[4]).slice(0, 300);
  showSpots(state.spots, spotWhere, tuneSpot);
  display.setSpots(state.spots);
}

function binary(kind, view) {
  if (kind === 2) return row(view);
  if (!(kind in vellix.counters.chunks)) return;
  vellix.counters.chunks[kind]++;
  if (!vellix.listening) return;
  if (vellix.timing.listenAt !== null && vellix.timing.firstAudioAt === null) vellix.timing.firstAudioAt = performance.now();
  audio.chunk(kind, view);
}

function row(view) {
  if (view.byteLength < 18) return;
  const n = view.getInt16(0, true);
  const lo = view.getFloat64(2, true);
  const hi = view.getFloat64(10, true);
  if (n <= 0 || view.byteLength < 18 + n) return;
  const values = new Uint8Array(view.buffer, view.byteOffset + 18, n);
  state.lastRow = { lo, hi, values };
  vellix.counters.rows++;
  display.row(lo, hi, values);
}

function closed() {
  vellix.connected = false;
  vellix.listening = false;
  showListening();
  $('ask').hidden = true;
  showListeners(null);
  showTimeLeft();
  $('air').textContent = 'disconnected';
  $('air').classList.add('off');
  const last = vellix.refusals[vellix.refusals.length - 1];
  if (!last || !ENDING.has(last.why)) notice('The connection to the station ended. Reload the page to listen again.', 'refused');
}

// ---- the listener's controls ----

function typedFrequency() {
  const box = $('freq');
  const f = parseFrequency(box.value);
  if (f === null) {
    box.setAttribute('aria-invalid', 'true');
    notice('Type a frequency in kHz (14060.7) or MHz (14.0607 MHz).', 'refused-request');
    return;
  }
  // Enter and the change that follows it are one request; the same frequency typed again
  // later is asked again.
  const now = performance.now();
  if (state.typed && state.typed.f === f && now - state.typed.at < 500) return;
  state.typed = { f, at: now };
  tune({ f });
}

$('freq').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') {
    typedFrequency();
    $('freq').select();
  } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
    e.preventDefault();
    step((e.key === 'ArrowUp' ? 1 : -1) * (e.shiftKey ? 10 : 1));
    $('freq').value = frequencyText(state.tune.f);
  }
});
$('freq').addEventListener('change', typedFrequency);
$('mode').addEventListener('change', () => setMode($('mode').value));
$('bw').addEventListener('change', () => {
  const bw = Number($('bw').value);
  if (state.tune && Number.isFinite(bw)) tune({ bw: Math.min(250000, Math.max(200, Math.round(bw))) });
});
$('low').addEventListener('change', () => {
  const low = Number($('low').value);
  if (state.tune && Number.isFinite(low)) tune({ low: Math.min(12000, Math.max(0, Math.round(low))) });
});
$('codec').addEventListener('change', () => { if (vellix.listening) listen(true); });
$('listen').addEventListener('click', () => listen(!vellix.listening));
$('volume').addEventListener('input', () => audio.setVolume(Number($('volume').value)));
$('here').addEventListener('click', () => {
  connection.send({ t: 'here' });
  $('ask').hidden = true;
});
$('zoom-in').addEventListener('click', () => zoomBy(ZOOM_STEP));
$('zoom-out').addEventListener('click', () => zoomBy(1 / ZOOM_STEP));
$('zoom-all').addEventListener('click', () => { if (state.range) showView(wholeCapture(state.range)); });
$('receiver').addEventListener('change', () => {
  const range = state.coverage[Number($('receiver').value)];
  if (!range) return;
  state.range = range;
  showView(wholeCapture(range));
  if (state.tune && !rangeFor([range], state.tune.f)) {
    const inside = state.decoding.find((d) => d >= range[0] && d <= range[1]);
    tune({ f: inside || snap((range[0] + range[1]) / 2, state.tune.mode) }, { follow: false });
  }
});
if (query.get('codec')) $('codec').value = query.get('codec');

// Keys anywhere outside the form fields: arrows step the dial (up and down ten steps), + and
// - zoom, space listens or stops.
document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
  const t = e.target;
  if (t.closest && t.closest('input, select, textarea')) return;
  const onButton = t.closest && t.closest('button, a');
  let done = true;
  switch (e.key) {
    case 'ArrowLeft': step(e.shiftKey ? -10 : -1); break;
    case 'ArrowRight': step(e.shiftKey ? 10 : 1); break;
    case 'ArrowUp': step(10); break;
    case 'ArrowDown': step(-10); break;
    case '+': case '=': zoomBy(ZOOM_STEP); break;
    case '-': case '_': zoomBy(1 / ZOOM_STEP); break;
    case ' ':
      if (onButton) done = false;
      else listen(!vellix.listening);
      break;
    default: done = false;
  }
  if (done) e.preventDefault();
});

// A new width asks for rows of as many values as it has pixels.
let bins = 0;
new ResizeObserver(() => {
  const wanted = viewRequest(state.view || { lo: 0, hi: 1 }, display.width).bins;
  display.layout(wanted);
  if (wanted !== bins) {
    bins = wanted;
    if (state.view) showView(state.view, true, false);
  }
}).observe($('display'));

showListening();
connection.open(local);
