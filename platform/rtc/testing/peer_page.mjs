// What the test peer scripts share: the start of their page (peer connections that offer
// one unordered, never-retransmitting channel "udp-test" and take the server's answer),
// loading the page into node or Chromium, and the command loop on stdin/stdout.
import { createInterface } from 'node:readline';
import { launchChromium } from './chromium.mjs';

// Runs unchanged in node (wrtc) and in a Chromium page; the scripts append scenarios.
export const PEER_PAGE = String.raw`
const peers = new Map();
const testChannel = { ordered: false, maxRetransmits: 0 };

function waitOpen(dc, ms) {
  return new Promise((resolve, reject) => {
    if (dc.readyState === 'open') return resolve();
    const t = setTimeout(() => reject(new Error('channel ' + dc.label + ' did not open')), ms);
    dc.addEventListener('open', () => { clearTimeout(t); resolve(); }, { once: true });
  });
}

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

// Keeps at most window messages in flight on dc until count have come back or been given
// up after timeoutMs, each timed by its echo. send(seq) sends message seq; answer(data)
// reads a reply, whose .seq names the message it answers (undefined: not a reply);
// matched(reply) sees each reply that came back in time.
function windowedEcho(dc, { count, window, timeoutMs }, send, answer, matched) {
  const inFlight = new Map();
  const rtts = [];
  let next = 0, received = 0, lost = 0;
  const started = performance.now();
  return new Promise((resolve) => {
    let sweep;
    const finish = () => {
      clearInterval(sweep);
      dc.onmessage = null;
      rtts.sort((a, b) => a - b);
      const elapsed = performance.now() - started;
      resolve({ sent: next, received, lost, elapsedMs: elapsed,
                perSecond: received / (elapsed / 1000), p50: percentile(rtts, 0.5), p99: percentile(rtts, 0.99) });
    };
    const pump = () => {
      while (next < count && inFlight.size < window) {
        inFlight.set(next, performance.now());
        send(next);
        next++;
      }
      if (received + lost === count) finish();
    };
    dc.onmessage = (e) => {
      const reply = answer(e.data);
      if (reply === undefined) return;
      const t = inFlight.get(reply.seq);
      if (t === undefined) return;  // counted lost already
      inFlight.delete(reply.seq);
      rtts.push(performance.now() - t);
      matched(reply);
      received++;
      pump();
    };
    sweep = setInterval(() => {
      const now = performance.now();
      for (const [seq, t] of inFlight) if (now - t > timeoutMs) { inFlight.delete(seq); lost++; }
      pump();
    }, 100);
    pump();
  });
}

globalThis.peerNew = async (id) => {
  const pc = new RTCPeerConnection();
  const channels = new Map();
  peers.set(id, { pc, channels });
  const dc = pc.createDataChannel('udp-test', testChannel);
  dc.binaryType = 'arraybuffer';
  channels.set('udp-test', dc);
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
    setTimeout(resolve, 3000);
  });
  return pc.localDescription.sdp;
};

globalThis.peerAnswer = async (id, sdp) => {
  const { pc, channels } = peers.get(id);
  await pc.setRemoteDescription({ type: 'answer', sdp });
  await waitOpen(channels.get('udp-test'), 20000);
};

globalThis.peerClose = (id) => {
  const peer = peers.get(id);
  peers.delete(id);
  if (peer) peer.pc.close();
};
`;

// The page in this process (mode "wrtc") or in headless Chromium. call(fn, ...args) runs
// one of the page's global functions; `tab` and `context` only with Chromium.
export async function loadPage(mode, page, profilePrefix) {
  if (mode === 'wrtc') {
    const wrtc = (await import('@roamhq/wrtc')).default;
    globalThis.RTCPeerConnection = wrtc.RTCPeerConnection;
    new Function(page)();
    return { call: (fn, ...args) => globalThis[fn](...args), close: async () => {} };
  }
  const { page: tab, context, close } = await launchChromium(mode, profilePrefix);
  await tab.evaluate(page);
  const call = (fn, ...args) => tab.evaluate(([fn, args]) => globalThis[fn](...args), [fn, args]);
  return { call, tab, context, close };
}

// Reads one JSON command a line from stdin until {quit}, then closes and exits. Commands
// for different peers run side by side; {id, new}, {id, answer}, {id, run} and {id, close}
// are answered here, any other by more(msg, send). A failing command answers {id, error}.
export async function servePeer(call, more, close) {
  const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
  const handle = async (msg) => {
    const id = msg.id;
    try {
      if (msg.new) send({ id, offer: await call('peerNew', id) });
      else if (msg.answer) { await call('peerAnswer', id, msg.answer); send({ id, open: 'udp-test' }); }
      else if (msg.run) send({ id, result: await call('peerRun', id, msg.run, msg) });
      else if (msg.close) { await call('peerClose', id); send({ id, closed: true }); }
      else await more(msg, send);
    } catch (e) {
      send({ id, error: String(e && e.message ? e.message : e) });
    }
  };
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const msg = JSON.parse(line);
    if (msg.quit) break;
    handle(msg);
  }
  await close();
  process.exit(0);
}
