// A real WebRTC peer that speaks the test protocol to the engine, over stdin/stdout, one
// JSON object a line. Usage: node ping_peer.mjs wrtc|chromium|chromium-mdns
// Every message names its peer connection by "id"; several may run at once.
//   in:  {id, new: {}}                 -> {id, offer: sdp}
//        {id, answer: sdp}             -> {id, open: "udp-test"} once the channel opens
//        {id, run: name, ...args}      -> {id, result: ...} (a flood runs until stopFlood)
//        {id, alternate: [ids], ...}   -> {id, result: {[id]: figures}} (see peerAlternate)
//        {id, close: true}             -> {id, closed: true}
//        {closeTab: true}              -> {closedTab: true} (chromium: the page goes away)
//        {quit: true}
//   out: {id, error: text} when a command fails
import { PEER_PAGE, loadPage, servePeer } from '../../platform/rtc/testing/peer_page.mjs';

const mode = process.argv[2] || 'wrtc';

// Runs unchanged in node (wrtc) and in a Chromium page.
const PAGE = PEER_PAGE + String.raw`
function text(data) {
  return typeof data === 'string' ? data : new TextDecoder().decode(new Uint8Array(data));
}

// The next message on dc, as {text, binary}, or null after ms.
function nextMessage(dc, ms) {
  return new Promise((resolve) => {
    const t = setTimeout(() => { dc.onmessage = null; resolve(null); }, ms);
    dc.onmessage = (e) => {
      clearTimeout(t);
      dc.onmessage = null;
      resolve({ text: text(e.data), binary: typeof e.data !== 'string' });
    };
  });
}

// A valid test packet of exactly size bytes (padding in "data").
function pingOfSize(seq, size) {
  const head = '{"seq":' + seq + ',"timestamp":1,"data":"';
  return head + 'x'.repeat(size - head.length - 2) + '"}';
}

function channel(peer, label) {
  const dc = peer.channels.get(label);
  if (!dc) throw new Error('no channel ' + label);
  return dc;
}

const scenarios = {
  // Sends each message in turn and waits for its answer: [{text, binary} | null]. A
  // message is a text or {seq, size[, timeoutMs]}: a test packet of that many bytes.
  async exchange(peer, { label = 'udp-test', messages = [], timeoutMs = 20000 }) {
    const dc = channel(peer, label);
    const out = [];
    for (const m of messages) {
      const payload = typeof m === 'string' ? m : pingOfSize(m.seq, m.size);
      dc.send(payload);
      out.push(await nextMessage(dc, (typeof m === 'object' && m.timeoutMs) || timeoutMs));
    }
    return out;
  },

  // count binary messages of size bytes, sent as fast as the channel's buffer drains;
  // nothing is awaited back. Resolves once all are handed to the stack, or at stopFlood.
  async flood(peer, { label = 'udp-test', count = 1000, size = 65537 }) {
    const dc = channel(peer, label);
    const payload = new Uint8Array(size);
    peer.floodStopped = false;
    for (let i = 0; i < count; i++) {
      if (peer.floodStopped) return { sent: i, stopped: true };
      // A channel that stops draining says how the connection stands instead of waiting forever.
      let last = dc.bufferedAmount;
      let since = Date.now();
      while (dc.bufferedAmount > (2 << 20) && dc.readyState === 'open' && !peer.floodStopped) {
        await new Promise((r) => setTimeout(r, 2));
        if (dc.bufferedAmount !== last) {
          last = dc.bufferedAmount;
          since = Date.now();
        } else if (Date.now() - since > 60000) {
          return {
            sent: i,
            error: 'no drain for 60 s after ' + i + ' messages: ' + dc.bufferedAmount + ' bytes buffered, connection ' +
              peer.pc.connectionState + ', ICE ' + peer.pc.iceConnectionState + ', SCTP ' + (peer.pc.sctp && peer.pc.sctp.state),
          };
        }
      }
      // A channel the server closed drains nothing: report it instead of waiting forever.
      if (dc.readyState !== 'open') return { sent: i, error: 'channel ' + dc.readyState + ' after ' + i + ' messages' };
      dc.send(payload);
    }
    return { sent: count };
  },

  // Ends the peer connection's flood: it resolves with what it sent so far.
  async stopFlood(peer) {
    peer.floodStopped = true;
    return { stopping: true };
  },

  // More channels on the same connection; resolves once all are open. Reliable ones
  // (ordered, retransmitted) lose nothing, so a test knows what the engine received.
  async open(peer, { labels = [], reliable = false }) {
    const opened = labels.map((label) => {
      const dc = peer.pc.createDataChannel(label, reliable ? {} : testChannel);
      dc.binaryType = 'arraybuffer';
      peer.channels.set(label, dc);
      return dc;
    });
    await Promise.all(opened.map((dc) => waitOpen(dc, 20000)));
    return { opened: opened.length };
  },

  // One test packet on each channel at once; the answers (or null) by label.
  async pingAll(peer, { timeoutMs = 3000 }) {
    const out = {};
    await Promise.all([...peer.channels.entries()].map(async ([label, dc]) => {
      const answer = nextMessage(dc, timeoutMs);
      dc.send('{"seq":1,"timestamp":2}');
      out[label] = await answer;
    }));
    return out;
  },

  // count valid test packets with at most window in flight, each timed by its answer;
  // the answers' s_rx must be distinct and consecutive.
  async pings(peer, { label = 'udp-test', count = 1000, window = 8, timeoutMs = 2000, size = 0 }) {
    const dc = channel(peer, label);
    const counts = new Set();
    let bad = 0;
    const pad = size > 0 ? 'x'.repeat(size) : null;
    const packet = (seq) => JSON.stringify(pad === null ? { seq, timestamp: Date.now() } : { seq, timestamp: Date.now(), data: pad });
    const r = await windowedEcho(dc, { count, window, timeoutMs }, (seq) => dc.send(packet(seq)), (data) => {
      try { return JSON.parse(text(data)); } catch { bad++; return undefined; }
    }, (reply) => counts.add(reply.s_rx));
    // Distinct and consecutive from the first count this run saw.
    const first = Math.min(...counts);
    let consecutive = counts.size === r.received;
    for (let i = first; i < first + r.received; i++) if (!counts.has(i)) consecutive = false;
    return { ...r, bad, consecutive };
  },
};

// One valid test packet at a time, taking the peers' first channels in turn (the turn's
// first peer rotating), so that every path sees the same moments of a busy machine. The
// round trips per peer: {received, lost, p50, p99}.
globalThis.peerAlternate = async (ids, { count = 1000, timeoutMs = 2000 }) => {
  const paths = ids.map((id) => ({ id, dc: channel(peers.get(id), 'udp-test'), rtts: [], lost: 0 }));
  const roundTrip = (path, seq) => new Promise((resolve) => {
    const t = setTimeout(() => { path.dc.onmessage = null; resolve(null); }, timeoutMs);
    path.dc.onmessage = (e) => {
      let reply;
      try { reply = JSON.parse(text(e.data)); } catch { return; }
      if (reply.seq !== seq) return;  // a late answer to an earlier packet
      const rtt = performance.now() - sent;
      clearTimeout(t);
      path.dc.onmessage = null;
      resolve(rtt);
    };
    const sent = performance.now();
    path.dc.send('{"seq":' + seq + ',"timestamp":' + Date.now() + '}');
  });
  for (let i = 0; i < count; i++) {
    for (let k = 0; k < paths.length; k++) {
      const path = paths[(i + k) % paths.length];
      const rtt = await roundTrip(path, i);
      if (rtt === null) path.lost++; else path.rtts.push(rtt);
    }
  }
  const out = {};
  for (const path of paths) {
    path.rtts.sort((a, b) => a - b);
    out[path.id] = { received: path.rtts.length, lost: path.lost,
                     p50: percentile(path.rtts, 0.5), p99: percentile(path.rtts, 0.99) };
  }
  return out;
};

globalThis.peerRun = async (id, name, args) => scenarios[name](peers.get(id), args || {});

// As the test page does: its connections are closed when it is unloaded.
if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', () => { for (const { pc } of peers.values()) pc.close(); });
}
`;

const { call, tab, context, close } = await loadPage(mode, PAGE, 'ping-peer-chromium-');

await servePeer(call, async (msg, send) => {
  const id = msg.id;
  if (msg.alternate) send({ id, result: await call('peerAlternate', msg.alternate, msg) });
  else if (msg.closeTab) {
    // Another page keeps the browser up while this one goes, as a closed tab would.
    await context.newPage();
    await tab.close({ runBeforeUnload: true });
    send({ id, closedTab: true });
  }
}, close);
