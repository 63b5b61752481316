// The listener's audio: PCM16 and IMA ADPCM chunks decoded here, Opus through the
// browser's WebCodecs (only in a secure context), and a short play-out queue that starts
// small and grows only when the network makes it run dry.

// IMA ADPCM step sizes and index changes.
const STEPS = [7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80,
  88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724,
  796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428,
  4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385,
  24623, 27086, 29794, 32767];
const SHIFTS = [-1, -1, -1, -1, 2, 4, 6, 8];

// Play-out lead: how far ahead of the clock the first chunk is put, and its bounds.
const FIRST_LEAD = 0.02;
const MOST_LEAD = 0.3;
const CHUNK_MICROS = 40000;

export function opusAvailable() {
  return window.isSecureContext && typeof AudioDecoder === 'function';
}

export class Audio {
  // heard(samples, rate, audibleAt): every decoded chunk, with when (performance.now() time)
  // its first sample is played.
  constructor(heard) {
    this.heard = heard;
    this.context = null;
    this.gain = null;
    this.volume = 0.8;
    this.playAt = 0;
    this.lead = FIRST_LEAD;
    this.opus = null;
    this.rate = 12000;
    this.underruns = 0;
  }

  // Made on the listener's first press of Listen (browsers start audio only from a gesture).
  start() {
    if (!this.context) {
      this.context = new AudioContext({ latencyHint: 'interactive' });
      this.gain = this.context.createGain();
      this.gain.gain.value = this.volume;
      this.gain.connect(this.context.destination);
    }
    this.context.resume();
    this.playAt = 0;
  }

  setVolume(v) {
    this.volume = v;
    if (this.gain) this.gain.gain.value = v;
  }

  play(samples, rate) {
    let audibleAt = performance.now();
    if (this.context) {
      const buffer = this.context.createBuffer(1, samples.length, rate);
      buffer.copyToChannel(samples, 0);
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.gain);
      const now = this.context.currentTime;
      if (this.playAt < now) {
        // Ran dry (or the first chunk): start again a little ahead, further after each
        // underrun while audio was flowing.
        if (this.playAt > 0) {
          this.underruns++;
          this.lead = Math.min(MOST_LEAD, this.lead + 0.02);
        }
        this.playAt = now + this.lead;
      } else if (this.playAt > now + MOST_LEAD + 0.5) {
        this.playAt = now + this.lead;
      }
      source.start(this.playAt);
      audibleAt += (this.playAt - now) * 1000;
      this.playAt += buffer.duration;
    }
    this.heard(samples, rate, audibleAt);
  }

  // One binary audio message: kind 1 PCM16, 3 Opus, 4 IMA ADPCM; `view` starts at the
  // chunk's own header (a 32-bit sequence number).
  chunk(kind, view) {
    if (kind === 1) this.pcm(view);
    else if (kind === 4) this.adpcm(view);
    else if (kind === 3) this.opusChunk(view);
  }

  pcm(view) {
    const n = (view.byteLength - 4) >> 1;
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = view.getInt16(4 + 2 * i, true) / 32768;
    this.play(out, this.rate);
  }

  adpcm(view) {
    if (view.byteLength < 7) return;
    let predictor = view.getInt16(4, true);
    let index = Math.min(88, view.getUint8(6));
    const bytes = view.byteLength - 7;
    const out = new Float32Array(bytes * 2);
    let k = 0;
    for (let i = 0; i < bytes; i++) {
      const b = view.getUint8(7 + i);
      for (const code of [b & 15, b >> 4]) {
        const step = STEPS[index];
        let delta = step >> 3;
        if (code & 4) delta += step;
        if (code & 2) delta += step >> 1;
        if (code & 1) delta += step >> 2;
        predictor = Math.max(-32768, Math.min(32767, code & 8 ? predictor - delta : predictor + delta));
        index = Math.max(0, Math.min(88, index + SHIFTS[code & 7]));
        out[k++] = predictor / 32768;
      }
    }
    this.play(out, this.rate);
  }

  opusDecoder() {
    const rate = this.rate;
    if (this.opus && this.opus.rate === rate && this.opus.decoder.state === 'configured') return this.opus;
    if (this.opus) try { this.opus.decoder.close(); } catch (e) { /* already closed */ }
    const decoder = new AudioDecoder({
      output: (data) => {
        const out = new Float32Array(data.numberOfFrames);
        data.copyTo(out, { planeIndex: 0, format: 'f32-planar' });
        this.play(out, data.sampleRate);
        data.close();
      },
      error: () => { this.opus = null; },
    });
    decoder.configure({ codec: 'opus', sampleRate: rate, numberOfChannels: 1 });
    this.opus = { decoder, rate, time: 0 };
    return this.opus;
  }

  opusChunk(view) {
    if (view.byteLength <= 4 || !opusAvailable()) return;
    const opus = this.opusDecoder();
    opus.decoder.decode(new EncodedAudioChunk({
      type: 'key',
      timestamp: opus.time,
      duration: CHUNK_MICROS,
      data: new Uint8Array(view.buffer, view.byteOffset + 4, view.byteLength - 4),
    }));
    opus.time += CHUNK_MICROS;
  }
}
