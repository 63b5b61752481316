// The listener's direct path: after the station's "hello" the page opens a WebRTC peer
// beside its WebSocket, with the channels "vellix" (control, audio, text) and "rows"
// (waterfall rows), and takes the station's frames from them once "vellix" is open. The
// offer and candidates go to the station as "rtc" messages over the WebSocket. Whatever
// fails here leaves the page on its WebSocket, which the station uses again by itself.

// ice: the station's STUN server texts; send: a message to the station over the WebSocket;
// text, binary: where the WebSocket's own frames go. `state` is filled in for the curious.
export function startPeer(ice, send, text, binary, state) {
  Object.assign(state, { state: 'new', why: '', counters: { texts: 0, binaries: 0, rows: 0 }, pc: null });
  let pc = null;
  let open = false;
  const fail = (why) => {
    open = false;
    state.state = 'failed';
    state.why = String(why);
    try { if (pc) pc.close(); } catch (e) { /* already closed */ }
  };
  const nothing = { signal() {}, close() {} };
  if (typeof RTCPeerConnection !== 'function') {
    state.state = 'none';
    return nothing;
  }
  try {
    pc = new RTCPeerConnection({ iceServers: (ice || []).map((url) => ({ urls: url })) });
    state.pc = pc;
    const control = pc.createDataChannel('vellix');
    const rows = pc.createDataChannel('rows');
    control.binaryType = 'arraybuffer';
    rows.binaryType = 'arraybuffer';
    control.onopen = () => { open = true; state.state = 'open'; };
    control.onclose = () => {
      open = false;
      if (state.state === 'open') state.state = 'closed';
    };
    control.onmessage = (event) => {
      if (!open) return;
      if (typeof event.data === 'string') {
        state.counters.texts++;
        try { text(JSON.parse(event.data)); } catch (e) { /* not JSON: dropped */ }
      } else {
        state.counters.binaries++;
        binary(event.data);
      }
    };
    rows.onmessage = (event) => {
      if (!open || typeof event.data === 'string') return;
      state.counters.rows++;
      binary(event.data);
    };
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (c && c.candidate) send({ t: 'rtc', candidate: c.candidate, mid: c.sdpMid || '' });
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed') fail('the connection failed');
    };
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer))
      .then(() => send({ t: 'rtc', type: 'offer', sdp: pc.localDescription.sdp }))
      .catch(fail);
  } catch (e) {
    fail(e);
    return nothing;
  }
  return {
    // One "rtc" message of the station: its answer or one of its candidates.
    signal(m) {
      if (state.state === 'failed' || state.state === 'closed') return;
      if (m.type === 'answer' && typeof m.sdp === 'string') {
        pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch(fail);
      } else if (typeof m.candidate === 'string') {
        pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.mid || '0' }).catch(() => {});
      }
    },
    close() {
      open = false;
      state.state = 'closed';
      try { pc.close(); } catch (e) { /* already closed */ }
    },
  };
}
