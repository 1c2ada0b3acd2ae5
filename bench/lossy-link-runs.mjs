// Lossy-link runs: does the server keep a healthy test on a lossy link, and do the page's
// figures match what the link did? Chromium runs the test engine against the headless
// server through the native seeded relay, many runs per setting, each with its own seed.
//
//   scripts/netns-run --two -- node bench/lossy-link-runs.mjs [--runs 20]
//       [--settings 5/3,20/20] [--seconds 40] [--delay 20] [--jitter 5] [--seed 1]
//       [--parallel 3] [--stun-loss yes|no] [--server-log FILE]
//
// A setting is the loss client->server/server->client in percent, of the data-carrying
// datagrams and (unless --stun-loss no) of the STUN ones: ICE checks and their answers,
// consent's among them, which a real lossy link loses as well. DTLS handshakes and SCTP
// control alone pass. Every datagram is delayed by --delay +/- --jitter ms each way. Run i
// of setting k uses seed --seed + 1000 k + i, so the same command gives the same losses.
//
// A run counts as dropped when, while its test ran, the server logged its connection
// disconnected or failed (or "peer connection failed"), or the page lost the connection,
// reconnected or ended with an error. Each run prints the page's final loss each way,
// the relay's own counts and the difference in points; the summary gives the dropped runs
// and the largest |page - relay| per setting, over the runs that were not dropped.
//
// The relay counts what it saw: a packet that Chromium never put on the wire (it holds
// back data while its own checks go unanswered) is lost for the page, not for the relay;
// the last packets' echoes lost leave the page no later count of the server's to tell
// up from down, so it counts them lost up.
//
// Datagrams the kernel dropped at a socket (UDP receive or send buffer errors) in either
// namespace while a run went are noted beside it: they are losses the relay did not make.
//
// --parallel runs go at once, each in a Chromium of its own with a relay of its own,
// against the one server; offers go one at a time so that each run knows its connection's
// id in the server's log. Only inside the namespace runner (the server binds 0.0.0.0).
import { parseArgs } from 'node:util';
import { readFile, readlink, writeFile } from 'node:fs/promises';
import { contentType, headlessProgram, keepToOrigin, launchBrowser, testFile } from '../client/tests/browser/support.mjs';
import { headlessOutput, startHeadless, stopHeadless } from '../client/tests/browser/headless.mjs';
import { routeOffersThroughRelay, serverOffer } from '../client/tests/browser/relay.mjs';
import { NativeRelay, relayProgram } from '../tests/relay/native-relay.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '20' },
    settings: { type: 'string', default: '5/3,20/20' },
    seconds: { type: 'string', default: '40' },
    delay: { type: 'string', default: '20' },
    jitter: { type: 'string', default: '5' },
    seed: { type: 'string', default: '1' },
    parallel: { type: 'string', default: '3' },
    interval: { type: 'string', default: '15.625' },
    'stun-loss': { type: 'string', default: 'yes' },
    'server-log': { type: 'string' },
  },
});
const runs = Number(opt.runs);
const settings = opt.settings.split(',').filter(Boolean).map((s) => {
  const [up, down] = s.split('/').map(Number);
  return { up, down: down ?? up };
});
const seconds = Number(opt.seconds);
const delayMs = Number(opt.delay);
const jitterMs = Number(opt.jitter);
const seedBase = Number(opt.seed);
const parallel = Math.max(1, Number(opt.parallel));
const interval = Number(opt.interval);
const stunLoss = opt['stun-loss'] !== 'no';
const HOST = '10.201.0.1';
const twoNamespaces = Boolean(process.env.QUARVELIN_PEER_NETNS_PID);

const outer = process.env.QUARVELIN_OUTER_NETNS;
if (!outer || outer === (await readlink('/proc/self/ns/net'))) {
  console.log('lossy-link-runs: run it inside the namespace runner: scripts/netns-run --two -- node bench/lossy-link-runs.mjs');
  process.exit(2);
}
const program = headlessProgram();
if (!program) {
  console.log('lossy-link-runs: the headless server program is not built (QUARVELIN_HEADLESS)');
  process.exit(2);
}
if (!relayProgram()) {
  console.log('lossy-link-runs: the native relay is not built (QUARVELIN_RELAY; cmake --build build --target impairment_relay)');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The kernel's UDP error counters of this namespace and of the server's.
const namespaces = { here: '/proc/self/net/snmp', server: twoNamespaces ? `/proc/${process.env.QUARVELIN_PEER_NETNS_PID}/net/snmp` : null };
const UDP_ERRORS = ['InErrors', 'RcvbufErrors', 'SndbufErrors', 'MemErrors'];
async function udpErrors() {
  const out = {};
  for (const [name, file] of Object.entries(namespaces)) {
    if (!file) continue;
    const [head, values] = (await readFile(file, 'utf8')).split('\n').filter((l) => l.startsWith('Udp:')).map((l) => l.split(/\s+/));
    for (const key of UDP_ERRORS) out[`${name} ${key}`] = Number(values[head.indexOf(key)]);
  }
  return out;
}
const grown = (from, to) => Object.keys(to).filter((k) => to[k] > from[k]).map((k) => `${k} +${to[k] - from[k]}`);

// Offers one at a time: the server names each new connection in its log before it answers.
let offerQueue = Promise.resolve();
function offerOneAtATime(upstream, ids) {
  return (body) => {
    const turn = offerQueue.then(async () => {
      const from = headlessOutput().length;
      const answer = await upstream(body);
      for (let waited = 0; waited < 2000; waited += 20) {
        const m = headlessOutput().slice(from).match(/New PeerConnection created: (\S+)/);
        if (m) {
          ids().push(m[1]);
          break;
        }
        await sleep(20);
      }
      return answer;
    });
    offerQueue = turn.catch(() => {});
    return turn;
  };
}

/** What the server logged of these connections' loss in this slice of its log. */
function serverDrops(log, ids) {
  const out = [];
  const lines = log.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const state = lines[i].match(/Peer Connection State \((\S+)\): (disconnected|failed)/);
    if (state && ids.includes(state[1])) out.push(state[2]);
    const failed = lines[i].match(/peer connection failed: (.*)$/);
    if (!failed) continue;
    // That line has no id: the state line that follows it names the connection.
    const next = lines.slice(i + 1).map((l) => l.match(/Peer Connection State \((\S+)\): failed/)).find(Boolean);
    if (!next || ids.includes(next[1])) out.push(`failed: ${failed[1].trim()}`);
  }
  return out;
}

const origin = await startHeadless(program, { peerNamespace: twoNamespaces });
const upstream = serverOffer(origin);

async function makeSlot() {
  const slot = { relay: null, ids: [] };
  slot.browser = await launchBrowser({ mdns: false, routedPages: true });
  const { context } = slot.browser;
  slot.foreign = await keepToOrigin(context, origin);
  await context.route(`${origin}/__*/**`, async (route) => {
    const file = await testFile(new URL(route.request().url()).pathname);
    if (!file) return route.fallback();
    return route.fulfill({ status: 200, contentType: contentType(file), body: await readFile(file) });
  });
  await routeOffersThroughRelay(context, origin, () => slot.relay, offerOneAtATime(upstream, () => slot.ids));
  return slot;
}

async function runOnce(slot, { up, down, seed }) {
  const relay = await new NativeRelay({
    host: HOST, seed, realtime: true, loss: { c2s: up / 100, s2c: down / 100 }, delay: delayMs, jitter: jitterMs, stunLoss,
  }).start();
  slot.relay = relay;
  slot.ids = [];
  const page = await slot.browser.context.newPage();
  try {
    await page.goto(`${origin}/__test__/harness.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    const count = Math.round((seconds * 1000) / interval);
    const from = headlessOutput().length;
    const errorsBefore = await udpErrors();
    // A run that never ends is reported, not waited for.
    let guard;
    const result = await Promise.race([
      page.evaluate((args) => window.runEngineTest(args), [count, interval, 'both', seconds, 100, false, 'cumulative', 10]),
      new Promise((_, reject) => {
        guard = setTimeout(() => reject(new Error(`no result within ${seconds + 90} s`)), (seconds + 90) * 1000);
      }),
    ]).finally(() => clearTimeout(guard));
    // Only what the server logged while the test ran: the page's goodbye comes after.
    const log = headlessOutput().slice(from);
    const truth = await relay.truth();
    const kernel = grown(errorsBefore, await udpErrors());
    const page_ = [];
    if (result.errors.length) page_.push(`error: ${result.errors.join('; ')}`);
    for (const name of ['test:disconnected', 'test:reconnected']) {
      if (result.counts[name]) page_.push(`${name} x${result.counts[name]}`);
    }
    if (slot.ids.length > 1) page_.push(`${slot.ids.length} offers`);
    return { ids: [...slot.ids], server: serverDrops(log, slot.ids), page: page_, stats: result.completed, truth, kernel };
  } finally {
    await page.close();
    await relay.close();
  }
}

const f = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '-');
const pad = (v, n) => String(v).padStart(n);

const queue = [];
settings.forEach((s, k) => {
  for (let i = 0; i < runs; i += 1) queue.push({ ...s, k, run: i + 1, seed: seedBase + 1000 * k + i });
});
const results = settings.map(() => []);

console.log(`lossy-link-runs: development server ${program}${twoNamespaces ? ' in the second namespace' : ''}`);
console.log(`${runs} runs per setting of ${seconds} s at ${f(1000 / interval, 0)} pps, ` +
  `delay ${delayMs} +/- ${jitterMs} ms each way, ${parallel} at a time, native relay, ` +
  `${stunLoss ? 'STUN lost at the same rates' : 'STUN never lost'}`);
console.log('');
console.log(' up% down%  run  seed | dropped |  up: relay(lost/msgs)   page   diff | down: relay(lost/msgs)   page   diff | notes');

const slots = [];
try {
  const errorsAtStart = await udpErrors();
  for (let i = 0; i < Math.min(parallel, queue.length); i += 1) slots.push(await makeSlot());
  let next = 0;
  await Promise.all(slots.map(async (slot) => {
    while (next < queue.length) {
      const job = queue[next++];
      let r;
      try {
        r = await runOnce(slot, job);
      } catch (error) {
        r = { ids: [...slot.ids], server: [], page: [`run failed: ${error.message.split('\n')[0]}`], stats: null, truth: null };
      }
      const dropped = r.server.length > 0 || r.page.length > 0;
      const s = r.stats;
      const t = r.truth;
      const dUp = s && t ? s.c2sLossPercent - t.c2sLossPercent : NaN;
      const dDown = s && t ? s.s2cLossPercent - t.s2cLossPercent : NaN;
      results[job.k].push({ dropped, dUp, dDown });
      const notes = [...r.server.map((x) => `server ${x}`), ...r.page.map((x) => `page ${x}`)];
      if (s && t && t.c2sData !== s.sent) notes.push(`relay saw ${t.c2sData} messages up for ${s.sent} packets`);
      // What reached the server by the page's figures against what the relay let through.
      if (s && t && s.sent - s.c2sLost !== t.c2sData - t.c2sLost) {
        notes.push(`reached the server by the page ${s.sent - s.c2sLost}, relay forwarded ${t.c2sData - t.c2sLost}`);
      }
      if (t && t.sendFailed.c2s + t.sendFailed.s2c > 0) notes.push(`relay's sends refused: ${t.sendFailed.c2s} up, ${t.sendFailed.s2c} down`);
      if (r.kernel?.length) notes.push(`kernel dropped: ${r.kernel.join(', ')}`);
      if (t && stunLoss) notes.push(`STUN dropped ${t.c2sStunLost} up, ${t.s2cStunLost} down`);
      const relayWay = (lost, data, pct) => (t ? `${f(pct)} (${lost}/${data})` : '-');
      console.log(`${pad(job.up, 4)} ${pad(job.down, 4)} ${pad(job.run, 4)} ${pad(job.seed, 5)} |` +
        ` ${pad(dropped ? 'YES' : 'no', 7)} |` +
        ` ${pad(relayWay(t?.c2sLost, t?.c2sData, t?.c2sLossPercent), 20)} ${pad(f(s?.c2sLossPercent), 6)} ${pad(f(dUp), 6)} |` +
        ` ${pad(relayWay(t?.s2cLost, t?.s2cData, t?.s2cLossPercent), 22)} ${pad(f(s?.s2cLossPercent), 6)} ${pad(f(dDown), 6)} |` +
        ` ${r.ids.join(',')}${notes.length ? ` ${notes.join('; ')}` : ''}`);
    }
  }));
  console.log('');
  settings.forEach((s, k) => {
    const rs = results[k];
    const kept = rs.filter((r) => !r.dropped && Number.isFinite(r.dUp));
    const worst = (key, list) => (list.length ? Math.max(...list.map((r) => Math.abs(r[key]))) : NaN);
    const measured = rs.filter((r) => Number.isFinite(r.dUp));
    console.log(`setting ${s.up}%/${s.down}%: dropped ${rs.filter((r) => r.dropped).length} of ${rs.length}; ` +
      `max |page - relay| where kept: up ${f(worst('dUp', kept))} pp, down ${f(worst('dDown', kept))} pp; ` +
      `over all completed runs: up ${f(worst('dUp', measured))} pp, down ${f(worst('dDown', measured))} pp (goal 0.1 pp)`);
  });
  const kernel = grown(errorsAtStart, await udpErrors());
  console.log(`UDP datagrams the kernel dropped during the bench: ${kernel.length ? kernel.join(', ') : 'none'}`);
  const foreign = slots.flatMap((s) => s.foreign);
  if (foreign.length) console.log(`requests outside the origin: ${foreign.join(' ')}`);
} finally {
  for (const slot of slots) await slot.browser.close();
  if (opt['server-log']) await writeFile(opt['server-log'], headlessOutput());
  await stopHeadless();
}
