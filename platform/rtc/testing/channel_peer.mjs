// A real WebRTC peer that drives data channels against an echo server, over
// stdin/stdout, one JSON object a line. Usage: node channel_peer.mjs wrtc|chromium|chromium-mdns
// Every message names its peer connection by "id"; several may run at once.
//   in:  {id, new: {}}                 -> {id, offer: sdp}
//        {id, answer: sdp}             -> {id, open: "udp-test"} once the channel opens
//        {id, run: name, ...args}      -> {id, result: {...}}
//        {id, close: true}             -> {id, closed: true}
//        {id, udp: {host, port}}       -> {id, open: "udp"}: a plain UDP socket in place of the
//                                         channel, for the same scenarios (node only)
//        {quit: true}
//   out: {id, error: text} when a command fails
import { PEER_PAGE, loadPage, servePeer } from './peer_page.mjs';

const mode = process.argv[2] || 'wrtc';

// Runs unchanged in node (wrtc) and in a Chromium page.
const PAGE = PEER_PAGE + String.raw`
function nextMessage(dc, ms) {
  return new Promise((resolve) => {
    const t = setTimeout(() => { dc.onmessage = null; resolve(null); }, ms);
    dc.onmessage = (e) => { clearTimeout(t); dc.onmessage = null; resolve(e.data); };
  });
}

function bytesOf(data) {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  return new Uint8Array(data);
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// A UDP socket dressed as a data channel, so the scenarios measure the bare network.
globalThis.peerUdp = async (id, host, port) => {
  const socket = globalThis.dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, host, resolve));
  const channel = {
    label: 'udp-test',
    readyState: 'open',
    onmessage: null,
    send(data) { socket.send(new Uint8Array(data), port, host); },
  };
  socket.on('message', (m) => {
    if (channel.onmessage) channel.onmessage({ data: m.buffer.slice(m.byteOffset, m.byteOffset + m.length) });
  });
  peers.set(id, { pc: { close: () => socket.close() }, channels: new Map([['udp-test', channel]]) });
};

const scenarios = {
  // Each kind of message, one at a time; the server answers every one as binary.
  async kinds(peer) {
    const dc = peer.channels.get('udp-test');
    const big = new Uint8Array(65536);
    for (let i = 0; i < big.length; i++) big[i] = (i * 31 + (i >> 8)) & 255;
    const cases = [
      ['text', 'hello, server'],
      ['binary', new Uint8Array([0, 1, 2, 253, 254, 255]).buffer],
      ['empty-binary', new ArrayBuffer(0)],
      ['empty-text', ''],
      ['largest', big.buffer],
      ['oversized', new Uint8Array(100000).buffer],
    ];
    const out = [];
    for (const [name, payload] of cases) {
      dc.send(payload);
      const got = await nextMessage(dc, 10000);
      const sent = bytesOf(payload);
      const expected = name === 'oversized' ? new TextEncoder().encode(String(sent.length)) : sent;
      out.push({
        name,
        arrived: got !== null,
        binary: got instanceof ArrayBuffer,
        length: got === null ? -1 : bytesOf(got).length,
        equal: got !== null && sameBytes(bytesOf(got), expected),
      });
    }
    return out;
  },

  // count messages of size bytes with at most window in flight; a message whose echo
  // has not come back after timeoutMs is lost.
  async echo(peer, { label = 'udp-test', count = 1000, size = 100, window = 8, timeoutMs = 2000 }) {
    const dc = peer.channels.get(label);
    let mismatched = 0;
    const payload = (seq) => {
      const b = new Uint8Array(size);
      new DataView(b.buffer).setUint32(0, seq);
      for (let i = 4; i < size; i++) b[i] = (seq + i) & 255;
      return b;
    };
    const r = await windowedEcho(dc, { count, window, timeoutMs }, (seq) => dc.send(payload(seq).buffer), (data) => {
      const bytes = new Uint8Array(data);
      if (bytes.length < 4) { mismatched++; return undefined; }
      return { seq: new DataView(data).getUint32(0), bytes };
    }, (reply) => { if (!sameBytes(reply.bytes, payload(reply.seq))) mismatched++; });
    return { ...r, mismatched };
  },

  // Fixed rate for a while: ratePerSecond messages a second, each timed by its echo.
  async rate(peer, { ratePerSecond = 64, seconds = 20, size = 100, timeoutMs = 2000 }) {
    const dc = peer.channels.get('udp-test');
    const sentAt = new Map();
    const rtts = [];
    let seq = 0, received = 0, lost = 0;
    const total = Math.round(ratePerSecond * seconds);
    const payload = new Uint8Array(size);
    dc.onmessage = (e) => {
      const s = new DataView(e.data).getUint32(0);
      const t = sentAt.get(s);
      if (t === undefined) return;
      sentAt.delete(s);
      rtts.push(performance.now() - t);
      received++;
    };
    const started = performance.now();
    await new Promise((resolve) => {
      const tick = setInterval(() => {
        const due = Math.min(total, Math.floor(((performance.now() - started) / 1000) * ratePerSecond) + 1);
        while (seq < due) {
          new DataView(payload.buffer).setUint32(0, seq);
          sentAt.set(seq, performance.now());
          dc.send(payload.buffer);
          seq++;
        }
        if (seq >= total) { clearInterval(tick); resolve(); }
      }, 5);
    });
    await new Promise((resolve) => setTimeout(resolve, timeoutMs));
    lost = sentAt.size;
    dc.onmessage = null;
    return { sent: seq, received, lost, rtts };
  },

  // More channels on the same connection, each echoing one message.
  async channels(peer, { count = 9 }) {
    const opened = [];
    for (let i = 1; i <= count; i++) {
      const dc = peer.pc.createDataChannel('extra-' + i, testChannel);
      dc.binaryType = 'arraybuffer';
      peer.channels.set(dc.label, dc);
      opened.push(dc);
    }
    await Promise.all(opened.map((dc) => waitOpen(dc, 20000)));
    let echoed = 0;
    for (const dc of opened) {
      dc.send(dc.label);
      const got = await nextMessage(dc, 10000);
      if (got !== null && sameBytes(bytesOf(got), bytesOf(dc.label))) echoed++;
    }
    return { opened: opened.length, ids: opened.map((dc) => dc.id), echoed };
  },

  // Closes one channel from this side; answers once its close event has fired.
  async closeChannel(peer, { label }) {
    const dc = peer.channels.get(label);
    peer.channels.delete(label);
    const closed = new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 10000);
      dc.addEventListener('close', () => { clearTimeout(t); resolve(true); }, { once: true });
    });
    dc.close();
    return { closed: await closed };
  },
};

globalThis.peerRun = async (id, name, args) => scenarios[name](peers.get(id), args || {});
`;

if (mode === 'wrtc') globalThis.dgram = await import('node:dgram');
const { call, close } = await loadPage(mode, PAGE, 'channel-peer-chromium-');

await servePeer(call, async (msg, send) => {
  const id = msg.id;
  if (msg.udp) { await call('peerUdp', id, msg.udp.host, msg.udp.port); send({ id, open: 'udp' }); }
}, close);
