// Accuracy of the page's figures: Chromium runs the test engine against the headless
// server through a seeded UDP relay of our own that drops a share of the data-carrying
// datagrams in each direction and delays every datagram; the page's final loss each way,
// its lost count and its RTT are printed beside what the relay actually did, for every
// combination asked for.
//
//   scripts/netns-run --two -- node bench/client-accuracy.mjs [--seconds 10,30]
//       [--loss 1,5,20] [--delay 20] [--jitter 5] [--reorder 2] [--seed 1]
//       [--link-delay 5] [--link-jitter 5] [--target auto|server|peer]
//
// Rows: each loss rate up only, down only and both ways, with the delay; then both ways
// with the delay and the reordering (a share of data datagrams held back 40 ms).
//
// The relay is the native one (tests/relay/impairment_relay, QUARVELIN_RELAY): it makes the
// same seeded decisions as the CI test's JavaScript relay, but keeps its time to the
// microsecond and measures each datagram's stay from the kernel's receive stamp. It pairs
// each echo with the datagram it answers, so it knows every round trip as seen from the
// browser's side: its own delays, the server's time and the path between. The RTT goal is
// what the page's own smoothing (measure.js) makes of those round trips, read as the
// harness reads the page (after each echo from the tenth on, then the median), plus the
// link's own round trip, which no relay sees: Chromium's own time from a send to the
// wire and from the wire to the message event. That is taken during the row itself, from
// the moments the page's channel returned from each send and fired each message event,
// recorded before the engine's code runs, under the same smoothing ("link"). Chromium's
// own time moves by half a millisecond from one run to the next, so the short runs just
// before and after the row ("around", their mean; "moved", how far it moved) only show
// that the row's link time is of the same size; the last column is the page against them.
// Those runs add a small delay with the row's jitter (--link-delay, --link-jitter), so
// that their round trips spread like the row's, yet far from the row's delay, so that a
// figure that follows the delay wrongly still shows.
//
// --target server uses the headless server program (QUARVELIN_HEADLESS, or the
// build's program), in the second namespace when run under --two; --target peer an
// independent libwebrtc echo peer in this process. Only inside the namespace runner.
import { parseArgs } from 'node:util';
import { readFile } from 'node:fs/promises';
import {
  headlessProgram, keepToOrigin, launchBrowser, makeEchoPeer, startServer, contentType, testFile,
} from '../client/tests/browser/support.mjs';
import { startHeadless, stopHeadless } from '../client/tests/browser/headless.mjs';
import { routeOffersThroughRelay, serverOffer } from '../client/tests/browser/relay.mjs';
import { NativeRelay, relayProgram } from '../tests/relay/native-relay.mjs';
import { BOOTSTRAP_PACKETS, SMA_WINDOW_SIZE, applyRttSample, calculateSMA, trimHistory } from '../client/src/engine/measure.js';

const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10,30' },
    loss: { type: 'string', default: '1,5,20' },
    delay: { type: 'string', default: '20' },
    jitter: { type: 'string', default: '5' },
    reorder: { type: 'string', default: '2' },
    seed: { type: 'string', default: '1' },
    target: { type: 'string', default: 'auto' },
    'link-delay': { type: 'string', default: '5' },
    'link-jitter': { type: 'string', default: '5' },
    interval: { type: 'string', default: '15.625' },
  },
});
const list = (text) => text.split(',').filter(Boolean).map(Number);
const durations = list(opt.seconds);
const losses = list(opt.loss);
const delayMs = Number(opt.delay);
const jitterMs = Number(opt.jitter);
const reorder = Number(opt.reorder) / 100;
const seed = Number(opt.seed);
const interval = Number(opt.interval);
const link = { delay: Number(opt['link-delay']), jitter: Number(opt['link-jitter']) };
const HOST = '10.201.0.1';
const twoNamespaces = Boolean(process.env.QUARVELIN_PEER_NETNS_PID);

const program = headlessProgram();
const target = opt.target === 'auto' ? (program ? 'server' : 'peer') : opt.target;
if (target === 'server' && !program) {
  console.log('client-accuracy: the headless server program is not built (QUARVELIN_HEADLESS); use --target peer');
  process.exit(2);
}
if (!relayProgram()) {
  console.log('client-accuracy: the native relay is not built (QUARVELIN_RELAY; cmake --build build --target impairment_relay)');
  process.exit(2);
}

const median = (values) => {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/**
 * The figure the page would show for these round trips (ms, in the order they reach the
 * page): its own smoothing, read after each echo from the tenth on, as the harness reads
 * the page, and the median of those readings.
 */
function shownFor(samples) {
  const state = { rttSampleCount: 0, lastRTT: null, jitter: 0, smoothedRTT: null, rttVariance: 0 };
  const history = [];
  const shown = [];
  for (const sample of samples) {
    applyRttSample(state, sample);
    history.push(state.smoothedRTT);
    trimHistory(history, SMA_WINDOW_SIZE);
    if (state.rttSampleCount >= BOOTSTRAP_PACKETS) shown.push(calculateSMA(history, false));
  }
  return median(shown);
}

/**
 * In the page, before its scripts: the moment each test packet's send returned and each
 * echo's message event began, on the page's clock but outside the engine's code. With the
 * relay's round trips they give Chromium's own time during the row itself.
 */
function recordChannelTimes() {
  const times = { sends: [], echoes: [] };
  window.channelTimes = times;
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...args) {
    const dc = create.apply(this, args);
    // Added before the engine's handler, so it runs first.
    dc.addEventListener('message', (event) => times.echoes.push([performance.now(), event.data]));
    return dc;
  };
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    const result = send.call(this, data);
    times.sends.push([performance.now(), data]);
    return result;
  };
  window.channelRoundTrips = () => {
    const seqOf = (data) => {
      try {
        return JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data)).seq;
      } catch {
        return undefined;
      }
    };
    const sent = new Map(times.sends.map(([t, data]) => [seqOf(data), t]));
    const seen = new Set();
    const out = [];
    for (const [t, data] of times.echoes) {
      const seq = seqOf(data);
      if (!sent.has(seq) || seen.has(seq)) continue;
      seen.add(seq);
      out.push(t - sent.get(seq));
    }
    return out;
  };
}

/** The relay's round trips (browser side, ms), in the order their echoes left for the page. */
const roundTrips = (truth) => truth.rounds.map(([from, to]) => to - from);

let origin;
let upstreamOffer;
let peer = null;
let pageServer = null;
if (target === 'server') {
  origin = await startHeadless(program, { peerNamespace: twoNamespaces });
  upstreamOffer = serverOffer(origin);
} else {
  peer = await makeEchoPeer();
  pageServer = await startServer({ host: HOST });
  origin = pageServer.origin;
  upstreamOffer = (body) => peer.offer(body);
}

let relay = null;
const browser = await launchBrowser({ mdns: false, routedPages: true });
const foreign = await keepToOrigin(browser.context, origin);
await browser.context.route(`${origin}/__*/**`, async (route) => {
  const file = await testFile(new URL(route.request().url()).pathname);
  if (!file) return route.fallback();
  return route.fulfill({ status: 200, contentType: contentType(file), body: await readFile(file) });
});
await routeOffersThroughRelay(browser.context, origin, () => relay, upstreamOffer);

async function runOnce(seconds, settings) {
  relay = await new NativeRelay({ host: HOST, seed, realtime: true, ...settings }).start();
  const page = await browser.context.newPage();
  try {
    await page.addInitScript(recordChannelTimes);
    await page.goto(`${origin}/__test__/harness.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    const count = Math.round((seconds * 1000) / interval);
    const result = await page.evaluate((args) => window.runEngineTest(args),
      [count, interval, 'both', seconds, 100, false, 'cumulative', 10]);
    if (result.errors.length) throw new Error(`test failed: ${result.errors.join('; ')}`);
    const truth = await relay.truth();
    const inPage = await page.evaluate(() => window.channelRoundTrips());
    return {
      stats: result.completed,
      rtt: median(result.rtts),
      truth,
      // What an exact page would show for the round trips outside the browser.
      exact: shownFor(roundTrips(truth)),
      // ... and for the round trips from send to message event, the browser's own time included.
      inPage: shownFor(inPage),
    };
  } finally {
    await page.close();
    await relay.close();
  }
}

const f = (v, d = 2) => v.toFixed(d);
const pad = (v, n) => String(v).padStart(n);
try {
  console.log(`client-accuracy: ${target === 'server' ? 'headless server' : 'libwebrtc echo peer'}` +
    `${twoNamespaces ? ' in the second namespace' : ''}, ${interval} ms interval, seed ${seed}`);
  console.log('relay (native): loss of data datagrams each way as given, delay ' +
    `${delayMs} ms ± ${jitterMs} ms each way; reordering holds back a share of data datagrams 40 ms; ` +
    `browser's own time from runs at ${link.delay} ms ± ${link.jitter} ms each way`);
  console.log('RTT columns (ms): added, the relay\'s added round trip (mean, measured); exact, the page\'s smoothing of');
  console.log('the relay\'s round trips; link, Chromium\'s own time during the row (from its channel\'s send and message');
  console.log('times); goal = exact + link; around, Chromium\'s own time in the runs around the row, how far it moved,');
  console.log('and the page against exact + around');
  console.log('');
  console.log('   s  up%  down% reord |  up: relay   page   diff | down: relay   page   diff |' +
    ' lost: relay page diff | RTT: added  exact   link   goal   page   diff | around moved   diff');
  const rows = [];
  for (const seconds of durations) {
    for (const loss of losses) {
      for (const [up, down] of [[loss, 0], [0, loss], [loss, loss]]) rows.push({ seconds, up, down, reorder: 0 });
    }
    if (reorder > 0) for (const loss of losses) rows.push({ seconds, up: loss, down: loss, reorder });
  }
  const worst = { up: 0, down: 0, lost: 0, rtt: 0 };
  const late = [];
  const realtime = new Set();
  for (const row of rows) {
    const before = await runOnce(4, link);
    const run = await runOnce(row.seconds, {
      loss: { c2s: row.up / 100, s2c: row.down / 100 }, delay: delayMs, jitter: jitterMs, reorder: row.reorder,
    });
    const after = await runOnce(4, link);
    const s = run.stats;
    const t = run.truth;
    const dUp = s.c2sLossPercent - t.c2sLossPercent;
    const dDown = s.s2cLossPercent - t.s2cLossPercent;
    const dLost = s.lost - t.lost;
    // Chromium's own time: what the page showed beyond the exact figure of the same run.
    const ownBefore = before.rtt - before.exact;
    const ownAfter = after.rtt - after.exact;
    const own = (ownBefore + ownAfter) / 2;
    const linkRtt = run.inPage - run.exact;
    const goal = run.exact + linkRtt;
    const dRtt = run.rtt - goal;
    const dAround = run.rtt - (run.exact + own);
    worst.around = Math.max(worst.around ?? 0, Math.abs(dAround));
    worst.drift = Math.max(worst.drift ?? 0, Math.abs(linkRtt - own));
    for (const r of [before, run, after]) {
      late.push(r.truth.late.c2s.mean, r.truth.late.s2c.mean);
      realtime.add(r.truth.realtime);
    }
    worst.up = Math.max(worst.up, Math.abs(dUp));
    worst.down = Math.max(worst.down, Math.abs(dDown));
    worst.lost = Math.max(worst.lost, Math.abs(dLost));
    worst.rtt = Math.max(worst.rtt, Math.abs(dRtt));
    console.log(`${pad(row.seconds, 4)} ${pad(row.up, 4)} ${pad(row.down, 5)} ${pad(row.reorder * 100, 5)} |` +
      `  ${pad(f(t.c2sLossPercent), 9)} ${pad(f(s.c2sLossPercent), 6)} ${pad(f(dUp), 6)} |` +
      `  ${pad(f(t.s2cLossPercent), 11)} ${pad(f(s.s2cLossPercent), 6)} ${pad(f(dDown), 6)} |` +
      `  ${pad(t.lost, 10)} ${pad(s.lost, 4)} ${pad(dLost, 4)} |` +
      `  ${pad(f(t.addedRtt), 9)} ${pad(f(run.exact), 6)} ${pad(f(linkRtt), 6)}` +
      ` ${pad(f(goal), 6)} ${pad(f(run.rtt), 6)} ${pad(f(dRtt), 6)} |` +
      ` ${pad(f(own), 6)} ${pad(f(ownAfter - ownBefore), 5)} ${pad(f(dAround), 6)}` +
      `${t.c2sData === s.sent ? '' : `   (relay saw ${t.c2sData} messages up for ${s.sent} packets)`}`);
  }
  console.log('');
  console.log(`relay's mean lateness per datagram against its configured delay, by run and way: ` +
    `${f(Math.min(...late), 3)} ... ${f(Math.max(...late), 3)} ms (measured, and in the goal); ` +
    `real-time scheduling: ${[...realtime].map((g) => (g ? 'granted' : 'refused')).join(' and ')}`);
  console.log(`Chromium's own time during a row against the runs around it: largest ${f(worst.drift)} ms apart; ` +
    `the page against exact + around: largest ${f(worst.around)} ms apart`);
  console.log(`largest differences: up ${f(worst.up)} pp, down ${f(worst.down)} pp, lost ${worst.lost} packets, ` +
    `RTT ${f(worst.rtt)} ms (goals: 0.1 pp, 0.1 pp, 1 packet, 0.5 ms)`);
  if (foreign.length) console.log(`requests outside the origin: ${foreign.join(' ')}`);
} finally {
  await browser.close();
  peer?.close();
  await pageServer?.close();
  if (target === 'server') await stopHeadless();
}
