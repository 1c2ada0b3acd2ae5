// Accuracy of the page's figures: Chromium runs the test engine against the development
// server through a seeded UDP relay of our own (client/tests/browser/relay.mjs) that
// drops a share of the data-carrying datagrams in each direction and delays every
// datagram; the page's final loss each way, its lost count and its RTT are printed beside
// what the relay actually did, for every combination asked for.
//
//   scripts/netns-run --two -- node bench/client-accuracy.mjs [--seconds 10,30]
//       [--loss 1,5,20] [--delay 20] [--jitter 5] [--reorder 2] [--seed 1]
//       [--target auto|server|peer]
//
// Rows: each loss rate up only, down only and both ways, with the delay; then both ways
// with the delay and the reordering (a share of data datagrams held back 40 ms). The RTT
// goal is the relay's added round trip (the sum of its mean delay each way, its timers'
// lateness included) plus the link's own: the page's median RTT less the relay's own
// forwarding time in short runs with nothing added, just before and just after the row
// (their mean), since the link's own round trip follows the machine's load; "moved" is how
// far it moved from before to after, a measure of how finely the row can judge the RTT.
// --target server uses the development server program (QUARVELIN_DEV_SERVER, or the
// build's program), in the second namespace when run under --two; --target peer an
// independent libwebrtc echo peer in this process. Only inside the namespace runner.
import { parseArgs } from 'node:util';
import { readFile } from 'node:fs/promises';
import {
  devServerProgram, keepToOrigin, launchBrowser, makeEchoPeer, startServer, contentType, testFile,
} from '../client/tests/browser/support.mjs';
import { startDevServer, stopDevServer } from '../client/tests/browser/dev-server.mjs';
import { Relay, routeOffersThroughRelay, serverOffer } from '../client/tests/browser/relay.mjs';

const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10,30' },
    loss: { type: 'string', default: '1,5,20' },
    delay: { type: 'string', default: '20' },
    jitter: { type: 'string', default: '5' },
    reorder: { type: 'string', default: '2' },
    seed: { type: 'string', default: '1' },
    target: { type: 'string', default: 'auto' },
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
const HOST = '10.201.0.1';
const twoNamespaces = Boolean(process.env.QUARVELIN_PEER_NETNS_PID);

const program = devServerProgram();
const target = opt.target === 'auto' ? (program ? 'server' : 'peer') : opt.target;
if (target === 'server' && !program) {
  console.log('client-accuracy: the development server program is not built (QUARVELIN_DEV_SERVER); use --target peer');
  process.exit(2);
}

const median = (values) => {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

let origin;
let upstreamOffer;
let peer = null;
let pageServer = null;
if (target === 'server') {
  origin = await startDevServer(program, { peerNamespace: twoNamespaces });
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
  relay = await new Relay({ host: HOST, seed, ...settings }).start();
  const page = await browser.context.newPage();
  try {
    await page.goto(`${origin}/__test__/harness.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    const count = Math.round((seconds * 1000) / interval);
    const result = await page.evaluate((args) => window.runEngineTest(args),
      [count, interval, 'both', seconds, 100, false, 'cumulative', 10]);
    if (result.errors.length) throw new Error(`test failed: ${result.errors.join('; ')}`);
    return { stats: result.completed, rtt: median(result.rtts), truth: relay.truth() };
  } finally {
    await page.close();
    relay.close();
  }
}

const f = (v, d = 2) => v.toFixed(d);
const pad = (v, n) => String(v).padStart(n);
try {
  console.log(`client-accuracy: ${target === 'server' ? 'development server' : 'libwebrtc echo peer'}` +
    `${twoNamespaces ? ' in the second namespace' : ''}, ${interval} ms interval, seed ${seed}`);
  console.log('relay: loss of data datagrams each way as given, delay ' +
    `${delayMs} ms ± ${jitterMs} ms each way; reordering holds back a share of data datagrams 40 ms`);
  console.log('');
  console.log('   s  up%  down% reord |  up: relay   page   diff | down: relay   page   diff |' +
    ' lost: relay page diff | RTT: link  moved   goal   page   diff');
  const rows = [];
  for (const seconds of durations) {
    for (const loss of losses) {
      for (const [up, down] of [[loss, 0], [0, loss], [loss, loss]]) rows.push({ seconds, up, down, reorder: 0 });
    }
    if (reorder > 0) for (const loss of losses) rows.push({ seconds, up: loss, down: loss, reorder });
  }
  const worst = { up: 0, down: 0, lost: 0, rtt: 0 };
  for (const row of rows) {
    const before = await runOnce(4, {});
    const run = await runOnce(row.seconds, {
      loss: { c2s: row.up / 100, s2c: row.down / 100 }, delay: delayMs, jitter: jitterMs, reorder: row.reorder,
    });
    const after = await runOnce(4, {});
    const s = run.stats;
    const t = run.truth;
    const dUp = s.c2sLossPercent - t.c2sLossPercent;
    const dDown = s.s2cLossPercent - t.s2cLossPercent;
    const dLost = s.lost - t.lost;
    const linkBefore = before.rtt - before.truth.addedRtt;
    const linkAfter = after.rtt - after.truth.addedRtt;
    const link = (linkBefore + linkAfter) / 2;
    const goal = t.addedRtt + link;
    const dRtt = run.rtt - goal;
    worst.up = Math.max(worst.up, Math.abs(dUp));
    worst.down = Math.max(worst.down, Math.abs(dDown));
    worst.lost = Math.max(worst.lost, Math.abs(dLost));
    worst.rtt = Math.max(worst.rtt, Math.abs(dRtt));
    console.log(`${pad(row.seconds, 4)} ${pad(row.up, 4)} ${pad(row.down, 5)} ${pad(row.reorder * 100, 5)} |` +
      `  ${pad(f(t.c2sLossPercent), 9)} ${pad(f(s.c2sLossPercent), 6)} ${pad(f(dUp), 6)} |` +
      `  ${pad(f(t.s2cLossPercent), 11)} ${pad(f(s.s2cLossPercent), 6)} ${pad(f(dDown), 6)} |` +
      `  ${pad(t.lost, 10)} ${pad(s.lost, 4)} ${pad(dLost, 4)} |` +
      `  ${pad(f(link), 8)} ${pad(f(linkAfter - linkBefore), 6)} ${pad(f(goal), 6)} ${pad(f(run.rtt), 6)} ${pad(f(dRtt), 6)}` +
      `${t.c2sData === s.sent ? '' : `   (relay saw ${t.c2sData} messages up for ${s.sent} packets)`}`);
  }
  console.log('');
  console.log(`largest differences: up ${f(worst.up)} pp, down ${f(worst.down)} pp, lost ${worst.lost} packets, ` +
    `RTT ${f(worst.rtt)} ms (goals: 0.1 pp, 0.1 pp, 1 packet, 0.5 ms)`);
  if (foreign.length) console.log(`requests outside the origin: ${foreign.join(' ')}`);
} finally {
  await browser.close();
  peer?.close();
  await pageServer?.close();
  if (target === 'server') await stopDevServer();
}
