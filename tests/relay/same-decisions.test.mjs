// The native relay and the JavaScript one make the same decisions: the same traffic sent
// through each with the same seed loses the same datagrams, holds back the same ones and
// is counted the same, so a run's truth does not depend on which relay measured it. The
// traffic mixes what the relays must tell apart: STUN, DTLS handshake and alert records,
// SACK-sized and message-sized application records (sizes at each way's count steps too),
// records bundled in one datagram, a record cut short by the datagram's end, a tail too
// short for a record header, and each way's first message-sized record (the association's
// set-up, which counts as nothing). Sockets on loopback stand for the browser, the server
// and a second server candidate that never answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import { Relay } from '../../client/tests/browser/relay.mjs';
import { NativeRelay, relayProgram } from './native-relay.mjs';

const HOST = '127.0.0.1';
// Held datagrams show by being overtaken, which a stalled test process cannot fake.
const HOLD_MS = 1500;
const COUNT = 1200;
// STUN after the stream: never held (nor dropped unless STUN loss is asked for), so it
// overtakes every held datagram.
const TAIL = 20;
const UP = 0x01000000;
const DOWN = 0x02000000;
const skip = !relayProgram() && 'the native relay is not built (QUARVELIN_RELAY)';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function record(type, size, declared = size) {
  const b = Buffer.alloc(size, 0xab);
  b[0] = type;
  b[1] = 0xfe;
  b[2] = 0xfd;
  b.writeUInt16BE(declared - 13, 11);
  return b;
}

function stun(size) {
  const b = Buffer.alloc(size, 0x11);
  b[0] = 0x00;
  b[1] = 0x01;
  return b;
}

/** COUNT datagrams of one way and the tail, fixed by the salt; each carries its id at bytes 5-8. */
function traffic(salt, idBase) {
  let x = salt >>> 0;
  const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) / 4294967296;
  const int = (n) => Math.floor(next() * n);
  const out = [];
  for (let i = 0; i < COUNT; i += 1) {
    const r = i === 0 ? 0.5 : next();
    let parts;
    if (r < 0.05) parts = [stun(20 + int(80))];
    else if (r < 0.09) parts = [record(22, 60 + int(200))];
    else if (r < 0.1) parts = [record(21, 31)];
    else if (r < 0.27) parts = [record(23, 30 + int(104))];
    else if (r < 0.3) parts = [record(23, 16 + int(3) + [134, 144][int(2)] * (1 + int(2)))];
    else if (r < 0.82) parts = [record(23, 65 + 140 * (1 + int(3)) + int(121) - 60)];
    else if (r < 0.92) parts = [record(23, 150 + int(140)), record(23, 150 + int(300))];
    else if (r < 0.95) parts = [record(22, 80), record(23, 200 + int(20)), Buffer.alloc(5)];
    else if (r < 0.97) parts = [record(23, 40), record(23, 205)];
    else parts = [record(23, 200, 420)];
    const d = Buffer.concat(parts);
    d.writeUInt32BE(idBase + i, 5);
    out.push(d);
  }
  for (let i = 0; i < TAIL; i += 1) {
    const d = stun(24);
    d.writeUInt32BE(idBase + COUNT + i, 5);
    out.push(d);
  }
  return out;
}

// Datagrams the kernel dropped at a full socket buffer, in this network namespace: a busy
// machine can keep the test from reading for long enough, and what a relay sent then never
// arrives.
function rcvbufErrors() {
  const udp = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = udp[0].split(/\s+/);
  return Number(udp[1].split(/\s+/)[names.indexOf('RcvbufErrors')]);
}

async function socket() {
  // Room for a whole way's traffic where the machine allows it (net.core.rmem_max).
  const s = dgram.createSocket({ type: 'udp4', recvBufferSize: 4 << 20 });
  await new Promise((r) => s.bind(0, HOST, r));
  s.arrivals = [];
  s.on('message', (buf) => s.arrivals.push(buf.readUInt32BE(5)));
  return s;
}

/** The traffic through one relay: what arrived at each end, what came late, and the counts. */
async function through(relay, up, down) {
  await relay.start();
  const browser = await socket();
  const server = await socket();
  const silent = await socket();
  try {
    relay.upstream = [
      { address: HOST, port: server.address().port },
      { address: HOST, port: silent.address().port },
    ];
    await relay.truth(); // the native relay has read the candidates once it answers
    const hello = stun(20);
    hello.writeUInt32BE(0xf0000000, 5);
    const serverSide = new Promise((resolve) => server.once('message', (_, from) => resolve(from)));
    browser.send(hello, relay.port, HOST);
    const relayPort = (await serverSide).port;
    const reply = stun(20);
    reply.writeUInt32BE(0xf0000001, 5);
    server.send(reply, relayPort, HOST);
    while (browser.arrivals.length === 0) await sleep(5);

    for (let i = 0; i < up.length; i += 1) {
      browser.send(up[i], relay.port, HOST);
      server.send(down[i], relayPort, HOST);
      if (i % 4 === 3) await sleep(1);
    }
    // Until nothing more comes: the held ones arrive HOLD_MS late.
    let seen = -1;
    for (;;) {
      await sleep(HOLD_MS + 300);
      const now = browser.arrivals.length + server.arrivals.length;
      if (now === seen) break;
      seen = now;
    }
    // Held: overtaken by a datagram sent after it (ids rise in sending order).
    const way = (arrivals, idBase) => {
      const own = arrivals.filter((id) => id >= idBase && id < idBase + up.length);
      const held = [];
      let latest = -1;
      for (const id of own) {
        if (id < latest) held.push(id);
        latest = Math.max(latest, id);
      }
      return { delivered: own.sort((a, b) => a - b), held: held.sort((a, b) => a - b) };
    };
    const t = await relay.truth();
    return {
      up: way(server.arrivals, UP),
      down: way(browser.arrivals, DOWN),
      silent: silent.arrivals,
      counts: {
        c2sData: t.c2sData, s2cData: t.s2cData, c2sLost: t.c2sLost, s2cLost: t.s2cLost,
        c2sHeld: t.c2sHeld, s2cHeld: t.s2cHeld, bundled: t.bundled,
        c2sStunLost: t.c2sStunLost, s2cStunLost: t.s2cStunLost,
      },
    };
  } finally {
    await relay.close();
    for (const s of [browser, server, silent]) s.close();
  }
}

const differences = (a, b) => [...a.filter((x) => !b.includes(x)).map((x) => `+${x}`), ...b.filter((x) => !a.includes(x)).map((x) => `-${x}`)];

const cases = [
  { name: 'the CI test\'s rates', seed: 1, loss: { c2s: 0.05, s2c: 0.03 }, reorder: 0 },
  { name: 'heavy loss both ways with reordering', seed: 7, loss: { c2s: 0.2, s2c: 0.2 }, reorder: 0.1 },
  // The seed keeps the first STUN each way (the test's own handshake through the relay).
  { name: 'heavy loss, STUN lost too', seed: 4, loss: { c2s: 0.2, s2c: 0.2 }, reorder: 0, stunLoss: true },
];

for (const c of cases) {
  test(`both relays decide alike: ${c.name} (seed ${c.seed})`, { skip, timeout: 120_000 }, async () => {
    const up = traffic(c.seed * 31 + 1, UP);
    const down = traffic(c.seed * 31 + 2, DOWN);
    const settings = { host: HOST, seed: c.seed, loss: c.loss, reorder: c.reorder, holdMs: HOLD_MS, stunLoss: c.stunLoss };
    let js;
    let native;
    // Made again (at most 3 times) only when the relays disagree on what arrived while the
    // kernel dropped datagrams at a full buffer.
    for (let attempt = 1; ; attempt += 1) {
      const dropsBefore = rcvbufErrors();
      js = await through(new Relay(settings), up, down);
      native = await through(new NativeRelay(settings), up, down);
      const drops = rcvbufErrors() - dropsBefore;
      const arrivedAlike = ['up', 'down'].every(
        (w) => differences(native[w].delivered, js[w].delivered).length === 0 && differences(native[w].held, js[w].held).length === 0,
      );
      if (arrivedAlike || drops === 0 || attempt === 3) break;
      console.log(`# the kernel dropped ${drops} datagrams at a full socket buffer during attempt ${attempt}; again`);
    }

    // The traffic is one that judges: losses, holds and bundles each way.
    assert.ok(js.counts.c2sLost > 10 && js.counts.s2cLost > 10, JSON.stringify(js.counts));
    if (c.reorder > 0) assert.ok(js.counts.c2sHeld > 10 && js.counts.s2cHeld > 10, JSON.stringify(js.counts));
    assert.ok(js.counts.bundled > 50, JSON.stringify(js.counts));
    if (c.stunLoss) assert.ok(js.counts.c2sStunLost > 5 && js.counts.s2cStunLost > 5, JSON.stringify(js.counts));
    else assert.ok(js.counts.c2sStunLost === 0 && js.counts.s2cStunLost === 0, JSON.stringify(js.counts));
    // The candidate that never answered got only what came before the server's answer.
    assert.deepEqual(js.silent, [0xf0000000]);
    assert.deepEqual(native.silent, [0xf0000000]);

    assert.deepEqual(native.counts, js.counts);
    for (const w of ['up', 'down']) {
      assert.deepEqual(differences(native[w].delivered, js[w].delivered), [], `${w}: delivered by one relay only`);
      assert.deepEqual(differences(native[w].held, js[w].held), [], `${w}: held back by one relay only`);
    }
  });
}
