// A real WebRTC offerer for the stack's tests, driven over stdin/stdout, one JSON object
// a line. Usage: node offerer.mjs wrtc|chromium|chromium-mdns
//   out: {"offer": sdp}, then {"state": s} for every connection-state change,
//        {"dc": "open"|"close"} for the data channel
//   in:  {"answer": sdp}, {"close": true}, {"again": true} (close, then a new offer)
import { createInterface } from 'node:readline';
import { launchChromium } from './chromium.mjs';

const mode = process.argv[2] || 'wrtc';
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// The page side: the same code runs in node (wrtc) and in Chromium.
const pageSide = {
  async makeOffer(report) {
    const pc = new RTCPeerConnection();
    globalThis.__pc = pc;
    pc.onconnectionstatechange = () => report({ state: pc.connectionState });
    const dc = pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
    dc.onopen = () => report({ dc: 'open' });
    dc.onclose = () => report({ dc: 'close' });
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 3000);
    });
    return pc.localDescription.sdp;
  },
  async setAnswer(sdp) {
    await globalThis.__pc.setRemoteDescription({ type: 'answer', sdp });
  },
  close() {
    globalThis.__pc.close();
  },
};

let side;
let cleanup = async () => {};
if (mode === 'wrtc') {
  const wrtc = (await import('@roamhq/wrtc')).default;
  globalThis.RTCPeerConnection = wrtc.RTCPeerConnection;
  side = {
    offer: () => pageSide.makeOffer(send),
    answer: (sdp) => pageSide.setAnswer(sdp),
    close: () => pageSide.close(),
  };
} else {
  const { page, close } = await launchChromium(mode, 'offerer-chromium-');
  await page.exposeFunction('report', (obj) => send(obj));
  side = {
    offer: () => page.evaluate(`(${pageSide.makeOffer.toString().replace(/^async makeOffer/, 'async function')})(report)`),
    answer: (sdp) => page.evaluate(async (sdp) => {
      await globalThis.__pc.setRemoteDescription({ type: 'answer', sdp });
    }, sdp),
    close: () => page.evaluate(() => globalThis.__pc.close()),
  };
  cleanup = close;
}

send({ offer: await side.offer() });
const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const msg = JSON.parse(line);
  try {
    if (msg.answer) await side.answer(msg.answer);
    if (msg.close) side.close();
    if (msg.again) {
      side.close();
      send({ offer: await side.offer() });
    }
  } catch (e) {
    send({ error: String(e) });
  }
}
await cleanup();
process.exit(0);
