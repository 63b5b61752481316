// The page's one connection to the station: the WebSocket to /ws, and beside it, after
// "hello", the direct WebRTC peer (rtc.js). Text messages arrive parsed; binary ones as the
// kind byte and a view of the rest.
import { startPeer } from './rtc.js';

export class Connection {
  // handlers: text(message), binary(kind, view), closed()
  constructor(handlers, diagnostics) {
    this.handlers = handlers;
    this.diagnostics = diagnostics;
    this.socket = null;
    this.peer = null;
  }

  open(local) {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${location.host}/ws${local ? '?local=1' : ''}`);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') this.text(event.data);
      else this.binary(event.data);
    };
    socket.onclose = () => {
      if (this.peer) this.peer.close();
      this.handlers.closed();
    };
    this.socket = socket;
  }

  get isOpen() {
    return this.socket && this.socket.readyState === WebSocket.OPEN;
  }

  send(message) {
    if (this.isOpen) this.socket.send(JSON.stringify(message));
  }

  // The direct path, once: the station's answer and candidates come back as "rtc" messages.
  direct(ice, state) {
    if (this.peer) return;
    this.peer = startPeer(ice, (m) => this.send(m), (m) => this.handlers.text(m),
      (buffer) => this.binary(buffer), state);
  }

  signal(message) {
    if (this.peer) this.peer.signal(message);
  }

  text(data) {
    let message;
    try {
      message = JSON.parse(data);
    } catch (e) {
      this.diagnostics.dropped++;
      return;
    }
    if (message && typeof message.t === 'string') this.handlers.text(message);
  }

  binary(buffer) {
    if (buffer.byteLength < 1) return;
    const kind = new DataView(buffer).getUint8(0);
    this.handlers.binary(kind, new DataView(buffer, 1));
  }
}
