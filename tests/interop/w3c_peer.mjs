// The W3C-API peers of the interop suite: Chromium (through playwright-core), libwebrtc in
// node (@roamhq/wrtc) and libdatachannel (node-datachannel's polyfill). Each offers, as the
// test page does, one unordered channel without retransmissions, and speaks the echo protocol.
//
//   node w3c_peer.mjs chromium|wrtc|node-datachannel <origin> suite     pings, the size limit
//   node w3c_peer.mjs chromium|wrtc|node-datachannel <origin> bench N   N connections, timed
//
// Every result is one JSON line on standard output.
import { launchChromium } from '../../platform/rtc/testing/chromium.mjs';

const [stack, origin, mode, roundsArg] = process.argv.slice(2);
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// Self-contained: it also runs inside the Chromium page, as its source text.
async function runPeer(RTCPeerConnection, origin, mode, rounds, report) {
  const encoder = new TextEncoder();
  const bytes = (d) => (typeof d === 'string' ? encoder.encode(d)
    : d instanceof ArrayBuffer ? new Uint8Array(d) : new Uint8Array(d.buffer, d.byteOffset, d.byteLength));
  const text = (b) => new TextDecoder().decode(b);
  const equal = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

  async function connect() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
    dc.binaryType = 'arraybuffer';
    const replies = [];
    let wake = null;
    dc.onmessage = (e) => {
      replies.push(bytes(e.data));
      if (wake) wake();
    };
    const open = new Promise((resolve) => (dc.onopen = resolve));
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 5000);
    });
    const start = performance.now();
    const res = await fetch(`${origin}/webrtc/offer`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ sdp: { type: 'offer', sdp: pc.localDescription.sdp } }),
    });
    if (res.status !== 200) throw new Error(`offer refused: ${res.status} ${await res.text()}`);
    const answer = await res.json();
    const failed = new Promise((_, reject) => {
      pc.onconnectionstatechange = () => {
        if (pc.connectionState === 'failed') reject(new Error('the connection failed before the channel opened'));
      };
    });
    failed.catch(() => {});
    await pc.setRemoteDescription(answer.sdp);
    let timer;
    await Promise.race([open, failed, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('data channel did not open within 20 s')), 20_000);
    })]);
    clearTimeout(timer);
    const openMs = performance.now() - start;
    const candidates = (answer.sdp.sdp.match(/a=candidate:/g) || []).length;
    // The next reply, or an error after 5 s.
    const next = () => new Promise((resolve, reject) => {
      let timeout = null;
      const take = () => {
        if (!replies.length) return false;
        wake = null;
        clearTimeout(timeout);
        resolve(replies.shift());
        return true;
      };
      if (take()) return;
      timeout = setTimeout(() => {
        wake = null;
        reject(new Error('no reply within 5 s'));
      }, 5000);
      wake = take;
    });
    const ping = async (seq, received) => {
      const want = `{"seq":${seq},"timestamp":${1000 + seq},"s_rx":${received},"data":"w3c"}`;
      dc.send(`{"seq":${seq},"timestamp":${1000 + seq},"data":"w3c"}`);
      const got = text(await next());
      if (got !== want) throw new Error(`ping ${seq}: reply ${got.slice(0, 200)}, want ${want}`);
    };
    return { pc, dc, openMs, candidates, next, ping };
  }

  if (mode === 'suite') {
    const peer = await connect();
    try {
      for (let seq = 1; seq <= 20; seq++) await peer.ping(seq, seq);
      const big = new Uint8Array(65536).fill(97);
      peer.dc.send(big);
      const back = await peer.next();
      if (!equal(back, big)) throw new Error(`65,536 bytes: ${back.length} bytes back`);
      // Dropped: the next reply is the ping's, and the counter did not move.
      peer.dc.send(new Uint8Array(65537).fill(97));
      await peer.ping(21, 21);
      report({ ok: true, open_ms: peer.openMs, candidates: peer.candidates });
    } finally {
      peer.pc.close();
    }
    return;
  }
  for (let i = 0; i < rounds; i++) {
    const peer = await connect();
    try {
      await peer.ping(1, 1);
    } finally {
      peer.pc.close();
    }
    report({ open_ms: peer.openMs, candidates: peer.candidates });
  }
}

const rounds = Number(roundsArg || 20);
let code = 0;
try {
  if (stack === 'chromium') {
    const { page, close } = await launchChromium('chromium', 'interop-chromium-');
    try {
      await page.goto(`${origin}/health`);  // fetches to the server are then same-origin
      await page.exposeFunction('report', (obj) => emit(obj));
      await page.evaluate(`(${runPeer.toString()})(RTCPeerConnection, ${JSON.stringify(origin)}, ${JSON.stringify(mode)}, ${rounds}, report)`);
    } finally {
      await close();
    }
  } else if (stack === 'wrtc') {
    const { default: wrtc } = await import('@roamhq/wrtc');
    await runPeer(wrtc.RTCPeerConnection, origin, mode, rounds, emit);
  } else if (stack === 'node-datachannel') {
    const { RTCPeerConnection } = await import('node-datachannel/polyfill');
    await runPeer(RTCPeerConnection, origin, mode, rounds, emit);
  } else {
    throw new Error(`unknown stack ${stack}`);
  }
} catch (e) {
  emit({ error: String(e && e.stack ? e.stack : e) });
  code = 1;
}
process.exit(code);
