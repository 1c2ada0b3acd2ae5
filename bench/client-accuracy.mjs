// Accuracy of the page's figures: Chromium runs the test engine against a server through
// a seeded UDP relay of our own that drops a share of the data-carrying datagrams in each
// direction and delays every datagram; the page's final loss each way and its RTT are
// printed beside what the relay actually did.
//
//   scripts/netns-run -- node bench/client-accuracy.mjs [--seconds 30] [--loss 5]
//       [--delay 20] [--jitter 5] [--seed 1] [--target auto|server|peer]
//
// --target server uses the development server program (QUARVELIN_DEV_SERVER, or the
// build's program); --target peer an independent libwebrtc echo peer in this process;
// auto takes the server when it is built. Only inside the namespace runner: it opens
// WebRTC peers.
import dgram from 'node:dgram';
import { parseArgs } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  devServerProgram, keepToOrigin, launchBrowser, makeEchoPeer, startServer, contentType, testFile,
} from '../client/tests/browser/support.mjs';
import { startDevServer, stopDevServer } from '../client/tests/browser/dev-server.mjs';
import { readFile } from 'node:fs/promises';

const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '30' },
    loss: { type: 'string', default: '5' },
    delay: { type: 'string', default: '20' },
    jitter: { type: 'string', default: '5' },
    seed: { type: 'string', default: '1' },
    target: { type: 'string', default: 'auto' },
    interval: { type: 'string', default: '15.625' },
  },
});
const seconds = Number(opt.seconds);
const lossShare = Number(opt.loss) / 100;
const delayMs = Number(opt.delay);
const jitterMs = Number(opt.jitter);
const interval = Number(opt.interval);
const HOST = '10.201.0.1';

// mulberry32: small, seeded, good enough for drop decisions and jitter.
function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A DTLS application-data record large enough to hold a test packet or its echo; SCTP
// control chunks (SACK, heartbeats), DTLS handshakes and STUN pass untouched, so the
// counted drops are lost test messages.
const isData = (buf) => buf.length >= 120 && buf[0] === 23;

class Relay {
  constructor(seed, { loss, delay, jitter }) {
    this.random = prng(seed);
    this.loss = loss;
    this.delay = delay;
    this.jitter = jitter;
    this.browserSide = dgram.createSocket('udp4');
    this.serverSide = dgram.createSocket('udp4');
    // The server's IPv4 candidates; once one answers, only the one that answered.
    this.upstream = [];
    this.browser = null;
    this.stats = {
      c2s: { data: 0, dropped: 0, delaySum: 0, delayed: 0 },
      s2c: { data: 0, dropped: 0, delaySum: 0, delayed: 0 },
    };
  }

  async start() {
    await new Promise((r) => this.browserSide.bind(0, HOST, r));
    await new Promise((r) => this.serverSide.bind(0, HOST, r));
    this.port = this.browserSide.address().port;
    this.browserSide.on('message', (buf, from) => {
      this.browser = { address: from.address, port: from.port };
      if (this.upstream.length) this.forward('c2s', buf, this.serverSide, this.upstream);
    });
    this.serverSide.on('message', (buf, from) => {
      // A candidate can name an address its socket is not bound to (the server's NAT
      // address on every host candidate, its loopback one's included): ICE checks go to
      // each until one answers, like ICE itself, and everything after to that one.
      if (this.upstream.length > 1) this.upstream = [{ address: from.address, port: from.port }];
      if (this.browser) this.forward('s2c', buf, this.browserSide, [this.browser]);
    });
  }

  forward(direction, buf, socket, targets) {
    const s = this.stats[direction];
    if (isData(buf)) {
      s.data += 1;
      if (this.random() < this.loss) {
        s.dropped += 1;
        return;
      }
    }
    const delay = Math.max(0, this.delay + (this.random() * 2 - 1) * this.jitter);
    const arrived = performance.now();
    const data = isData(buf);
    setTimeout(() => {
      // What the relay really added: the timer's own lateness included.
      if (data) {
        s.delaySum += performance.now() - arrived;
        s.delayed += 1;
      }
      for (const to of targets) socket.send(buf, to.port, to.address);
    }, delay);
  }

  close() {
    this.browserSide.close();
    this.serverSide.close();
  }
}

const stripCandidates = (sdp) => sdp.split(/\r\n/).filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n');

/** The answer's candidates replaced by the relay; the relay forwards to its IPv4 ones. */
function throughRelay(sdp, relay) {
  const lines = sdp.split(/\r\n/);
  const candidates = lines.filter((l) => l.startsWith('a=candidate:'));
  const ipv4 = candidates
    .map((l) => l.split(' '))
    .filter((f) => f[2].toLowerCase() === 'udp' && /^\d+\.\d+\.\d+\.\d+$/.test(f[4]) && f[4] !== '127.0.0.1');
  if (!ipv4.length) throw new Error(`no IPv4 candidate in the answer:\n${sdp}`);
  relay.upstream = ipv4.map((f) => ({ address: f[4], port: Number(f[5]) }));
  const out = [];
  let placed = false;
  for (const line of lines) {
    if (line.startsWith('a=candidate:')) {
      if (!placed) out.push(`a=candidate:1 1 udp 2130706431 ${HOST} ${relay.port} typ host`);
      placed = true;
      continue;
    }
    out.push(line);
  }
  return out.join('\r\n');
}

const program = devServerProgram();
const target = opt.target === 'auto' ? (program ? 'server' : 'peer') : opt.target;
if (target === 'server' && !program) {
  console.log('client-accuracy: the development server program is not built (QUARVELIN_DEV_SERVER); use --target peer');
  process.exit(2);
}

let origin;
let upstreamOffer;
let peer = null;
let pageServer = null;
if (target === 'server') {
  origin = await startDevServer(program);
  upstreamOffer = async (body) => {
    const r = await fetch(`${origin}/webrtc/offer`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`server rejected offer: ${r.status} ${await r.text()}`);
    return r.json();
  };
} else {
  peer = await makeEchoPeer();
  pageServer = await startServer({ host: HOST });
  origin = pageServer.origin;
  upstreamOffer = (body) => peer.offer(body);
}

async function runOnce(settings) {
  const relay = new Relay(Number(opt.seed), settings);
  await relay.start();
  const browser = await launchBrowser({ mdns: false });
  try {
    const foreign = await keepToOrigin(browser.context, origin);
    await browser.context.route(`${origin}/__*/**`, async (route) => {
      const file = await testFile(new URL(route.request().url()).pathname);
      if (!file) return route.fallback();
      return route.fulfill({ status: 200, contentType: contentType(file), body: await readFile(file) });
    });
    await browser.context.route(`${origin}/webrtc/offer`, async (route) => {
      const body = JSON.parse(route.request().postData());
      body.sdp.sdp = stripCandidates(body.sdp.sdp);
      const answer = await upstreamOffer(body);
      answer.sdp.sdp = throughRelay(answer.sdp.sdp, relay);
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
    });
    const page = await browser.context.newPage();
    await page.goto(`${origin}/__test__/harness.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    const count = Math.round((seconds * 1000) / interval);
    const result = await page.evaluate((args) => window.runEngineTest(args), [count, interval, 'both', seconds, 100, false, 'cumulative', 10]);
    if (result.errors.length) throw new Error(`test failed: ${result.errors.join('; ')}`);
    if (foreign.length) console.log(`requests outside the origin: ${foreign.join(' ')}`);
    const c2s = relay.stats.c2s;
    const s2c = relay.stats.s2c;
    return {
      count,
      stats: result.completed,
      rtt: result.lastMetrics.rtt,
      jitter: result.lastMetrics.jitter,
      c2s,
      s2c,
      relayC2S: (100 * c2s.dropped) / c2s.data,
      relayS2C: (100 * s2c.dropped) / s2c.data,
      addedRtt: c2s.delaySum / c2s.delayed + s2c.delaySum / s2c.delayed,
    };
  } finally {
    await browser.close();
    relay.close();
  }
}

try {
  // The floor first: the same road through the relay with nothing dropped or delayed.
  const base = await runOnce({ loss: 0, delay: 0, jitter: 0 });
  const run = await runOnce({ loss: lossShare, delay: delayMs, jitter: jitterMs });
  const s = run.stats;
  const row = (name, page, relayValue, unit, goal) =>
    console.log(`${name.padEnd(24)} page ${page.toFixed(3).padStart(8)} ${unit}   relay ${relayValue.toFixed(3).padStart(8)} ${unit}   diff ${(page - relayValue).toFixed(3).padStart(7)} ${unit}   (target: within ${goal})`);
  console.log(`client-accuracy: target ${target === 'server' ? 'development server' : 'libwebrtc echo peer'}, ${run.count} packets at ${interval} ms, seed ${opt.seed}`);
  console.log(`relay: drops ${opt.loss} % of data datagrams each way, delays ${delayMs} ms ± ${jitterMs} ms each way`);
  console.log(`floor (relay passing everything at once): page RTT ${base.rtt.toFixed(3)} ms, relay's own ${base.addedRtt.toFixed(3)} ms`);
  console.log(`relay counted: c2s ${run.c2s.dropped}/${run.c2s.data} dropped, s2c ${run.s2c.dropped}/${run.s2c.data} dropped`);
  console.log(`page: sent ${s.sent}, server count ${s.serverRxCount}, received ${s.received}, c2sLost ${s.c2sLost}, s2cLost ${s.s2cLost}`);
  row('loss client->server', s.c2sLossPercent, run.relayC2S, '%', '0.5 pp');
  row('loss server->client', s.s2cLossPercent, run.relayS2C, '%', '0.5 pp');
  row('RTT above the floor', run.rtt - base.rtt, run.addedRtt - base.addedRtt, 'ms', '2 ms');
  console.log(`jitter: page ${run.jitter.toFixed(3)} ms (floor ${base.jitter.toFixed(3)} ms); relay ±${jitterMs} ms uniform each way`);
} finally {
  peer?.close();
  await pageServer?.close();
  if (target === 'server') await stopDevServer();
}
