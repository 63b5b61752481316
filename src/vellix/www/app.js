// The listener page: one WebSocket to the station, tuning and listening requests, audio
// decoding (PCM16 and IMA ADPCM here, Opus through the browser's WebCodecs where the page
// runs in a secure context), the waterfall and the station's recent spots.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // What tests and the curious can read: counters and the latest decoded audio and row.
  const vellix = {
    counters: { texts: 0, chunks: { 1: 0, 3: 0, 4: 0 }, rows: 0, spots: 0, refused: 0, dropped: 0 },
    codec: null,
    rate: 12000,
    audioRate: 12000,
    lastRow: null,
    station: null,
    state: null,
    refusals: [],
    recent: new Float32Array(48000),
    recentCount: 0,
  };
  window.vellix = vellix;

  // The last decoded samples, oldest first, at `vellix.audioRate`.
  vellix.recentAudio = (n) => {
    const total = Math.min(n, vellix.recentCount, vellix.recent.length);
    const out = new Array(total);
    const end = vellix.recentCount % vellix.recent.length;
    for (let i = 0; i < total; i++) {
      out[i] = vellix.recent[(end - total + i + vellix.recent.length) % vellix.recent.length];
    }
    return out;
  };

  let socket = null;
  let listening = false;
  let viewSpan = 12000;

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  // ---- station, notices ----

  function showNotice(text, refused) {
    const n = $('notice');
    n.textContent = text;
    n.className = refused ? 'refused' : '';
    n.hidden = !text;
  }

  function showStation(m) {
    vellix.station = m;
    if (m.station && m.station.name) $('station-name').textContent = m.station.name;
    $('air').textContent = m.on_air ? 'on the air' : 'not on the air';
    $('listeners').textContent = `${m.listeners} of ${m.limit} listeners`;
    $('software').textContent = m.software || '';
    const mode = $('mode');
    const chosen = mode.value || 'USB';
    mode.textContent = '';
    for (const name of m.modes || []) {
      const o = document.createElement('option');
      o.value = o.textContent = name;
      mode.appendChild(o);
    }
    if ([...mode.options].some((o) => o.value === chosen)) mode.value = chosen;
    const ranges = (m.coverage || []).map(([lo, hi]) => `${(lo / 1e6).toFixed(3)}–${(hi / 1e6).toFixed(3)} MHz`);
    $('coverage').textContent = ranges.length ? `Receivers: ${ranges.join(', ')}` : 'No receiver is shared right now.';
  }

  // ---- spots ----

  const spots = [];

  function addSpots(list) {
    for (const s of list) {
      if (!Array.isArray(s) || s.length < 5) continue;
      spots.push(s);
      vellix.counters.spots++;
    }
    spots.sort((a, b) => b[4] - a[4]);
    spots.length = Math.min(spots.length, 300);
    const body = $('spots').tBodies[0];
    body.textContent = '';
    for (const [f, call, mode, snr, time] of spots) {
      const row = body.insertRow();
      const t = new Date(time * 1000).toISOString().substring(11, 16);
      for (const text of [t, (f / 1000).toFixed(1), call, mode, String(snr)]) row.insertCell().textContent = text;
      row.addEventListener('click', () => {
        $('freq').value = ((f - 1500) / 1000).toFixed(1);
        $('mode').value = 'USB';
        tune();
      });
    }
  }

  // ---- audio ----

  let context = null;
  let gain = null;
  let playAt = 0;
  let opusDecoder = null;

  function audioContext() {
    if (!context) {
      context = new AudioContext();
      gain = context.createGain();
      gain.gain.value = Number($('volume').value);
      gain.connect(context.destination);
    }
    return context;
  }

  function keep(samples, rate) {
    vellix.audioRate = rate;
    const ring = vellix.recent;
    for (let i = 0; i < samples.length; i++) ring[(vellix.recentCount + i) % ring.length] = samples[i];
    vellix.recentCount += samples.length;
  }

  function play(samples, rate) {
    keep(samples, rate);
    if (!context) return;
    const buffer = context.createBuffer(1, samples.length, rate);
    buffer.copyToChannel(samples, 0);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(gain);
    const now = context.currentTime;
    if (playAt < now || playAt > now + 1.0) playAt = now + 0.15;
    source.start(playAt);
    playAt += buffer.duration;
  }

  function pcmChunk(view) {
    const n = (view.byteLength - 4) >> 1;
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = view.getInt16(4 + 2 * i, true) / 32768;
    play(out, vellix.rate);
  }

  const steps = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80,
    88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
    796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
    4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385,
    24623, 27086, 29794, 32767];
  const shifts = [-1, -1, -1, -1, 2, 4, 6, 8];

  function adpcmChunk(view) {
    let predictor = view.getInt16(4, true);
    let index = view.getUint8(6);
    const bytes = view.byteLength - 7;
    const out = new Float32Array(bytes * 2);
    let k = 0;
    for (let i = 0; i < bytes; i++) {
      const b = view.getUint8(7 + i);
      for (const code of [b & 15, b >> 4]) {
        const step = steps[index];
        let delta = step >> 3;
        if (code & 4) delta += step;
        if (code & 2) delta += step >> 1;
        if (code & 1) delta += step >> 2;
        predictor = Math.max(-32768, Math.min(32767, code & 8 ? predictor - delta : predictor + delta));
        index = Math.max(0, Math.min(88, index + shifts[code & 7]));
        out[k++] = predictor / 32768;
      }
    }
    play(out, vellix.rate);
  }

  function opusAvailable() {
    return window.isSecureContext && typeof AudioDecoder === 'function';
  }

  function makeOpusDecoder(rate) {
    if (opusDecoder && opusDecoder.rate === rate && opusDecoder.decoder.state === 'configured') return;
    if (opusDecoder) try { opusDecoder.decoder.close(); } catch (e) { /* already closed */ }
    const decoder = new AudioDecoder({
      output: (data) => {
        const out = new Float32Array(data.numberOfFrames);
        data.copyTo(out, { planeIndex: 0, format: 'f32-planar' });
        play(out, data.sampleRate);
        data.close();
      },
      error: () => { opusDecoder = null; },
    });
    decoder.configure({ codec: 'opus', sampleRate: rate, numberOfChannels: 1 });
    opusDecoder = { decoder, rate, time: 0 };
  }

  function opusChunk(view) {
    if (view.byteLength <= 4 || !opusAvailable()) return;
    makeOpusDecoder(vellix.rate);
    const chunkMicros = 40000;
    opusDecoder.decoder.decode(new EncodedAudioChunk({
      type: 'key',
      timestamp: opusDecoder.time,
      duration: chunkMicros,
      data: new Uint8Array(view.buffer, view.byteOffset + 4, view.byteLength - 4),
    }));
    opusDecoder.time += chunkMicros;
  }

  // ---- waterfall ----

  const canvas = $('waterfall');
  const painter = canvas.getContext('2d');
  const palette = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const x = i / 255;
    palette[3 * i] = Math.round(255 * Math.min(1, Math.max(0, 3 * x - 1.2)));
    palette[3 * i + 1] = Math.round(255 * Math.min(1, Math.max(0, 3 * x - 1.9)) + 60 * Math.max(0, 1 - Math.abs(3 * x - 1.5)));
    palette[3 * i + 2] = Math.round(255 * Math.min(1, Math.max(0, 2.5 * x)) * (1 - Math.max(0, 3 * x - 2.2)));
  }
  // A row's bytes span 0.5 dB each; the display stretches the 50 dB above the floor it sees.
  let floor = 60;

  function row(view) {
    const n = view.getInt16(0, true);
    const lo = view.getFloat64(2, true);
    const hi = view.getFloat64(10, true);
    if (n <= 0 || view.byteLength < 18 + n) return;
    const values = new Uint8Array(view.buffer, view.byteOffset + 18, n);
    vellix.lastRow = { lo, hi, values: Array.from(values) };
    vellix.counters.rows++;
    const sorted = Array.from(values).sort((a, b) => a - b);
    floor += (sorted[n >> 2] - floor) * 0.2;
    if (canvas.width !== n) canvas.width = n;
    painter.drawImage(canvas, 0, 0, n, canvas.height - 1, 0, 1, n, canvas.height - 1);
    const line = painter.createImageData(n, 1);
    for (let i = 0; i < n; i++) {
      const level = Math.max(0, Math.min(255, Math.round((values[i] - floor + 4) * 255 / 100)));
      line.data[4 * i] = palette[3 * level];
      line.data[4 * i + 1] = palette[3 * level + 1];
      line.data[4 * i + 2] = palette[3 * level + 2];
      line.data[4 * i + 3] = 255;
    }
    painter.putImageData(line, 0, 0);
    $('scale-lo').textContent = (lo / 1000).toFixed(1);
    $('scale-mid').textContent = ((lo + hi) / 2000).toFixed(1) + ' kHz';
    $('scale-hi').textContent = (hi / 1000).toFixed(1);
  }

  canvas.addEventListener('click', (event) => {
    if (!vellix.lastRow) return;
    const { lo, hi } = vellix.lastRow;
    const box = canvas.getBoundingClientRect();
    const f = lo + (hi - lo) * (event.clientX - box.left) / box.width;
    const mode = $('mode').value;
    const dial = mode === 'USB' ? f - 1000 : mode === 'LSB' ? f + 1000 : f;
    $('freq').value = (dial / 1000).toFixed(1);
    tune();
  });

  // ---- requests ----

  function frequency() {
    return Math.round(Number($('freq').value) * 1000);
  }

  function chosenCodec() {
    const c = $('codec').value;
    if (c === 'auto') return opusAvailable() ? 'opus' : 'adpcm';
    if (c === 'opus' && !opusAvailable()) return 'adpcm';
    return c;
  }

  function view() {
    const f = frequency();
    const mode = $('mode').value;
    viewSpan = mode === 'FM-W' ? 250000 : mode === 'FM' || mode === 'AM' ? 50000 : 12000;
    const centre = mode === 'USB' ? f + 1500 : mode === 'LSB' ? f - 1500 : f;
    const bins = Math.max(16, Math.min(1024, 512));
    send({ t: 'view', lo: centre - viewSpan / 2, hi: centre + viewSpan / 2, bins, rate: 10 });
  }

  function tune() {
    const message = { t: 'tune', f: frequency(), mode: $('mode').value || 'USB', bw: Number($('bw').value) };
    const low = Number($('low').value);
    if (low > 0) message.low = low;
    send(message);
    view();
  }

  function listen(on) {
    listening = on;
    vellix.codec = on ? chosenCodec() : null;
    if (on) audioContext().resume();
    send({ t: 'listen', on, codec: vellix.codec || 'pcm' });
    $('listen').textContent = on ? 'Stop' : 'Listen';
    $('listen').classList.toggle('on', on);
  }

  for (const id of ['freq', 'mode', 'bw', 'low']) $(id).addEventListener('change', tune);
  $('codec').addEventListener('change', () => { if (listening) listen(true); });
  $('listen').addEventListener('click', () => listen(!listening));
  $('volume').addEventListener('input', () => { if (gain) gain.gain.value = Number($('volume').value); });
  $('here').addEventListener('click', () => {
    send({ t: 'here' });
    $('ask').hidden = true;
  });

  // Start-up values may come in the address: ?f=14200000&mode=USB&codec=adpcm&listen=1
  const query = new URLSearchParams(location.search);
  if (query.get('f')) $('freq').value = (Number(query.get('f')) / 1000).toFixed(1);
  if (query.get('codec')) $('codec').value = query.get('codec');

  // ---- the connection ----

  function text(m) {
    vellix.counters.texts++;
    switch (m.t) {
      case 'hello':
        showStation(m);
        // The direct path beside the WebSocket (rtc.js).
        if (window.vellixRtc && !vellix.peer) vellix.peer = window.vellixRtc.start(m.ice, send, text, binary);
        if (query.get('mode')) $('mode').value = query.get('mode');
        tune();
        if (query.get('listen') === '1') listen(true);
        break;
      case 'station':
        showStation(m);
        break;
      case 'rtc':
        if (vellix.peer) vellix.peer.signal(m);
        break;
      case 'spots':
        addSpots(m.spots || []);
        break;
      case 'state':
        vellix.state = m;
        vellix.rate = m.rate || 12000;
        $('applied').textContent = `${(m.f / 1000).toFixed(1)} kHz ${m.mode}, ${m.bw} Hz` +
          (m.listening ? `, ${vellix.codec} audio at ${m.rate} Hz` : '');
        showNotice('', false);
        break;
      case 'refused':
        vellix.counters.refused++;
        vellix.refusals.push(m);
        showNotice(m.text, true);
        break;
      case 'notice':
        showNotice(m.text, false);
        break;
      case 'ask':
        $('ask').hidden = false;
        break;
      default:
        break;
    }
  }

  function binary(buffer) {
    const view = new DataView(buffer, 1);
    const kind = new DataView(buffer).getUint8(0);
    if (kind === 2) return row(view);
    if (kind in vellix.counters.chunks) vellix.counters.chunks[kind]++;
    if (kind === 1) pcmChunk(view);
    else if (kind === 4) adpcmChunk(view);
    else if (kind === 3) opusChunk(view);
  }

  function connect() {
    const local = query.get('local') === '1' ? '?local=1' : '';
    socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws${local}`);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => showNotice('', false);
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        try { text(JSON.parse(event.data)); } catch (e) { vellix.counters.dropped++; }
      } else {
        binary(event.data);
      }
    };
    socket.onclose = () => {
      $('air').textContent = 'disconnected';
      if (listening) listen(false);
      if (!vellix.refusals.length) showNotice('The connection to the station ended. Reload the page to listen again.', true);
    };
  }

  connect();
})();
