// The test engine over a simulated network: what it reports must equal what the
// formulas give for the pattern the network injected.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';

import { TestEngine } from '../src/engine/test-engine.js';
import { makePadding } from '../src/engine/measure.js';
import { VirtualClock, SimNetwork, record, ALL_EVENTS } from './sim.mjs';

let clock = null;
afterEach(() => {
  clock?.uninstall();
  clock = null;
  delete globalThis.STUN_CONFIG;
  delete globalThis.SERVER_CONFIG;
});

function setup(options = {}) {
  clock = new VirtualClock().install();
  const net = new SimNetwork(options);
  const engine = new TestEngine({ RTCPeerConnection: net.RTCPeerConnection, fetch: net.fetch });
  const events = record(engine, ALL_EVENTS);
  return { net, engine, events };
}

const close = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

/** The metrics tick of this very moment. */
function tickNow(events) {
  const tick = events.of('metrics:update').at(-1);
  assert.equal(tick.at, Date.now(), 'a metrics tick at this moment');
  return tick;
}

/**
 * The figures of a finished cumulative test from what the client saw of the network:
 * every packet of the test, the bootstrap's included.
 */
function expectedCumulative(dc) {
  const sent = dc.sent.length;
  const rx = dc.maxDeliveredSrx;
  const recv = dc.deliveredSeqs.size;
  const c2s = Math.max(0, sent - rx);
  const s2c = Math.max(0, rx - recv);
  return {
    c2sLost: c2s,
    s2cLost: s2c,
    c2sLossPercent: (100 * c2s) / sent,
    s2cLossPercent: (100 * s2c) / rx,
    currentLoss: (100 * (c2s + s2c)) / sent,
  };
}

/** What the network really did to one finished test: losses each way. */
function networkTruth(dc) {
  return { c2sLost: dc.sent.length - dc.sRx, s2cLost: dc.sRx - dc.deliveredSeqs.size };
}

test('loss each way equals the formulas for the injected pattern', async (t) => {
  const patterns = [
    { name: 'no loss', c2s: () => undefined, s2c: () => undefined },
    {
      name: 'every 10th out, every 25th back, none in the bootstrap',
      c2s: (i) => (i >= 40 && i % 10 === 3 ? { drop: true } : undefined),
      s2c: (i) => (i >= 40 && i % 25 === 7 ? { drop: true } : undefined),
    },
    {
      name: 'losses in the bootstrap too',
      c2s: (i) => (i % 7 === 2 ? { drop: true } : undefined),
      s2c: (i) => (i % 9 === 4 ? { drop: true } : undefined),
    },
    {
      name: 'duplicates and reordering (a duplicate out inflates s_rx)',
      duplicates: true,
      c2s: (i) => (i % 11 === 0 ? { dup: true } : undefined),
      s2c: (i) => (i % 13 === 5 ? { delay: 25 } : i % 17 === 0 ? { dup: true } : undefined),
    },
  ];
  for (const p of patterns) {
    await t.test(p.name, async () => {
      const { net, engine, events } = setup({ c2s: p.c2s, s2c: p.s2c, delayMs: 5 });
      engine.startTest(300, 10, 'both', null, 100);
      await clock.advance(12_000);
      const completed = events.of('test:completed');
      assert.equal(completed.length, 1);
      const stats = completed[0].payload;
      const dc = net.peerConnections[0].channels[0];
      assert.equal(stats.sent, 300);
      assert.equal(stats.sent, dc.sent.length);
      assert.equal(stats.received, dc.deliveredSeqs.size);
      assert.equal(stats.serverRxCount, dc.maxDeliveredSrx);
      assert.equal(events.of('loss-tracking:ready').length, 1);
      const want = expectedCumulative(dc);
      for (const [key, value] of Object.entries(want)) {
        assert.ok(close(stats[key], value), `${key}: ${stats[key]} != ${value}`);
      }
      // Without duplicates (which the server counts twice) that is what really happened,
      // except that echoes lost after the last one to arrive look like packets lost on the
      // way out: no later server count tells that those packets arrived.
      const truth = networkTruth(dc);
      const tail = dc.sRx - dc.maxDeliveredSrx;
      if (!p.duplicates) {
        assert.deepEqual(
          { c2sLost: stats.c2sLost, s2cLost: stats.s2cLost },
          { c2sLost: truth.c2sLost + tail, s2cLost: truth.s2cLost - tail },
        );
      }
      assert.equal(stats.lost, stats.c2sLost + stats.s2cLost);
      assert.equal(events.of('test:error').length, 0);
      assert.equal(clock.pending(), 0, 'no timer outlives the test');
    });
  }
});

test('losses are exact however many packets are in flight when tracking starts', async (t) => {
  // 300 packets 10 ms apart. With 40 ms each way, eight packets and eight echoes are on
  // the wire at any moment, the 10th echo's included: none of them may vanish from the
  // figures, nor be counted twice.
  const drops = {
    'after the 40th': {
      c2s: (i) => (i >= 40 && i % 13 === 0 ? { drop: true } : undefined),
      s2c: (i) => (i >= 40 && i % 26 === 1 ? { drop: true } : undefined),
    },
    'from the first': {
      c2s: (i) => (i % 13 === 2 ? { drop: true } : undefined),
      s2c: (i) => (i % 11 === 4 ? { drop: true } : undefined),
    },
  };
  for (const delayMs of [5, 40]) {
    for (const [name, pattern] of Object.entries(drops)) {
      await t.test(`${delayMs} ms each way, drops ${name}`, async () => {
        const { net, engine, events } = setup({ ...pattern, delayMs });
        let inFlightAtBaseline = 0;
        engine.on('loss-tracking:ready', () => {
          inFlightAtBaseline = engine.stats.sent - engine.serverRxSent;
        });
        engine.startTest(300, 10);
        await clock.advance(12_000);
        const stats = events.of('test:completed')[0].payload;
        const dc = net.peerConnections[0].channels[0];
        const truth = networkTruth(dc);
        assert.ok(truth.c2sLost > 15 && truth.s2cLost > 5);
        if (delayMs === 40) assert.ok(inFlightAtBaseline >= 7, `in flight at the baseline: ${inFlightAtBaseline}`);
        assert.equal(stats.c2sLost, truth.c2sLost);
        assert.equal(stats.s2cLost, truth.s2cLost);
        assert.ok(close(stats.c2sLossPercent, (100 * truth.c2sLost) / 300));
        assert.ok(close(stats.s2cLossPercent, (100 * truth.s2cLost) / dc.sRx));
      });
    }
  }
});

test('out-of-order echoes are counted once each', async () => {
  // Every 20th echo is held back 25 ms: with 10 ms spacing the next one overtakes it.
  const { net, engine, events } = setup({ s2c: (i) => (i % 20 === 10 ? { delay: 25 } : undefined) });
  engine.startTest(Infinity, 10, 'both', 10);
  // Packet k leaves at 160 + 10k; a held echo lands at 195 + 10k. The tick at 3,150 ms is
  // the last event of that moment.
  await clock.advance(3150);
  const tick = tickNow(events);
  const held = [...Array(300).keys()].filter((i) => i % 20 === 10 && 195 + 10 * i <= 3150).length;
  assert.equal(held, 15);
  assert.equal(tick.payload.outOfOrder, held);
  assert.ok(close(tick.payload.outOfOrderPercent, (100 * held) / tick.payload.received));
  assert.equal(engine.lastReceivedSeq, Math.max(...net.peerConnections[0].channels[0].deliveredSeqs));
  engine.cleanup();
});

test('a packet in flight is not lost until its time-out', async (t) => {
  // 20 ms between packets, 10 ms round trip. Packet 30 leaves at 760 ms; the time-out is
  // then 1,000 ms. The figures are read 390 ms and 1,190 ms after it left.
  const cases = [
    // Nothing gets through from packet 30 on: all in flight, until 30 to 39 are older
    // than the time-out.
    ['out: the link stalls', { c2s: (i) => (i >= 30 ? { delay: 100_000 } : undefined) }, [[0, 0], [10, 0]]],
    // Overtaken on the way: a later echo's count shows the server never got it.
    ['out: overtaken', { c2s: (i) => (i === 30 ? { delay: 100_000 } : undefined) }, [[1, 0], [1, 0]]],
    // The server count already shows it, so it is lost on the way back until it arrives.
    ['back', { s2c: (i) => (i === 30 ? { delay: 100_000 } : undefined) }, [[0, 1], [0, 1]]],
  ];
  for (const [name, options, [early, later]] of cases) {
    await t.test(name, async () => {
      const { engine, events } = setup(options);
      engine.startTest(Infinity, 20, 'both', 60);
      const figures = () => {
        const { c2sLost, s2cLost, lost } = tickNow(events).payload;
        assert.equal(lost, c2sLost + s2cLost);
        return [c2sLost, s2cLost];
      };
      await clock.advance(1150);
      assert.deepEqual(figures(), early, 'early');
      await clock.advance(800);
      assert.deepEqual(figures(), later, 'later');
      engine.cleanup();
      clock.uninstall();
    });
  }
});

test('round trips are read to the fraction of a millisecond, from send to arrival', async (t) => {
  // On a timer at whole milliseconds a 0.8 ms round trip crosses no boundary of the wall
  // clock's millisecond (whole milliseconds read 0) and a 2.6 ms one crosses two (read 2);
  // at 15.625 ms the timer walks through the millisecond and whole milliseconds average
  // 2.5 for 2.6. A blob echo that takes 4 ms to read arrived when its message did.
  const cases = [
    { interval: 15, delayMs: 0.4 },
    { interval: 15, delayMs: 1.3 },
    { interval: 15.625, delayMs: 1.3 },
    { interval: 15.625, delayMs: 1.3, binaryAs: 'blob', blobReadMs: 4 },
  ];
  for (const c of cases) {
    await t.test(`${2 * c.delayMs} ms, sent every ${c.interval} ms${c.binaryAs ? `, a ${c.binaryAs} read in ${c.blobReadMs} ms` : ''}`, async () => {
      const { engine, events } = setup({ delayMs: c.delayMs, binaryAs: c.binaryAs, blobReadMs: c.blobReadMs });
      engine.startTest(100, c.interval, 'both', null, 100);
      await clock.advance(5000);
      assert.equal(events.of('test:completed').length, 1);
      const last = events.of('metrics:update').at(-1).payload;
      assert.ok(close(last.rtt, 2 * c.delayMs, 1e-3), `rtt ${last.rtt}`);
      assert.ok(close(last.jitter, 0, 1e-3), `jitter ${last.jitter}`);
      clock.uninstall();
    });
  }
});

test('an overtaken echo counts back as lost only until it arrives', async () => {
  const { engine, events } = setup({ s2c: (i) => (i === 30 ? { delay: 300 } : undefined) });
  engine.startTest(Infinity, 20, 'both', 60);
  await clock.advance(950);
  assert.equal(tickNow(events).payload.s2cLost, 1);
  await clock.advance(200);
  assert.equal(tickNow(events).payload.s2cLost, 0);
  assert.equal(tickNow(events).payload.outOfOrder, 1);
  engine.cleanup();
});

test('start: order of events, channel, peer connection and the offer', async () => {
  globalThis.location = { origin: 'http://192.168.1.20:4000' };
  try {
    const { net, engine, events } = setup({ gatherMs: 5000, srflxAt: 300 });
    engine.startTest(100, 10, 'c2s', 30, 200, false, 'realtime', 5);
    assert.deepEqual(events.map((e) => e.name), ['test:started', 'metrics:update']);
    assert.deepEqual(events[0].payload, {
      count: 100, interval: 10, direction: 'c2s', duration: 30, packetSize: 200,
      calculationMode: 'realtime', realtimeWindow: 5,
    });
    assert.equal(events[1].payload.interval, 10);
    assert.equal(events[1].payload.rtt, 0);
    assert.equal(net.peerConnections.length, 0, 'nothing before the 100 ms pause');
    await clock.advance(100);
    const pc = net.peerConnections[0];
    assert.deepEqual(pc.config, {
      iceServers: [{ urls: 'stun:192.168.1.20:3478' }], iceTransportPolicy: 'all', iceCandidatePoolSize: 0,
    });
    const dc = pc.channels[0];
    assert.equal(dc.label, 'udp-test');
    assert.deepEqual(dc.options, { ordered: false, maxRetransmits: 0 });
    await clock.advance(299);
    assert.equal(net.offers.length, 0);
    await clock.advance(1);
    assert.equal(net.offers.length, 1, 'posted as soon as a server-reflexive candidate appears');
    const offer = net.offers[0];
    assert.equal(offer.url, '/webrtc/offer');
    assert.equal(offer.init.method, 'POST');
    assert.equal(offer.init.headers['Content-Type'], 'application/json');
    assert.equal(offer.init.body, JSON.stringify({ sdp: { type: 'offer', sdp: `offer ${pc.id}` } }));
    await clock.advance(100);
    assert.equal(dc.readyState, 'open');
    const first = JSON.parse(dc.sent[0]);
    assert.equal(first.seq, 0, 'ticks before the channel opened used no number');
    assert.equal(first.data, makePadding(200));
    engine.cleanup();
  } finally {
    delete globalThis.location;
  }
});

test('start: no server-reflexive candidate waits 2,000 ms; STUN off gives no ICE server', async () => {
  globalThis.STUN_CONFIG = { enabled: false };
  globalThis.SERVER_CONFIG = { baseUrl: 'http://10.9.9.9:4000/' };
  const { net, engine } = setup({ gatherMs: 60_000 });
  engine.startTest(100, 10);
  await clock.advance(100 + 1999);
  assert.equal(net.offers.length, 0);
  await clock.advance(1);
  assert.equal(net.offers.length, 1);
  assert.equal(net.offers[0].url, 'http://10.9.9.9:4000/webrtc/offer');
  assert.deepEqual(net.peerConnections[0].config.iceServers, []);
  engine.cleanup();
});

test('startTest while a test runs does nothing', async () => {
  const { net, engine, events } = setup();
  engine.startTest(100, 10);
  await clock.advance(500);
  const before = events.length;
  await engine.startTest(5, 5);
  assert.equal(events.length, before);
  assert.equal(net.peerConnections.length, 1);
  engine.cleanup();
});

test('a rejected offer ends the test with exactly one error', async () => {
  const { engine, events, net } = setup({ offerHandler: () => ({ status: 503, ok: false, json: async () => ({}) }) });
  engine.startTest(100, 10);
  await clock.advance(60_000);
  assert.deepEqual(events.of('test:error').map((e) => e.payload.message), [
    'Failed to start: Server rejected offer: 503',
  ]);
  assert.equal(net.peerConnections[0].closed, true);
  assert.equal(clock.pending(), 0);
});

test('a server that never answers: time-out at 30 s, and the late failure adds nothing', async () => {
  let failLater;
  const { engine, events } = setup({
    offerHandler: () => new Promise((_, reject) => { failLater = reject; }),
  });
  engine.startTest(100, 10);
  await clock.advance(100 + 29_999);
  assert.equal(events.of('test:error').length, 0);
  await clock.advance(1);
  assert.deepEqual(events.of('test:error').map((e) => [e.at - clock.now, e.payload.message]), [
    [0, 'Connection timeout - please check your network and firewall settings'],
  ]);
  failLater(new TypeError('Failed to fetch'));
  await clock.advance(10);
  assert.equal(events.of('test:error').length, 1);
});

test('connection states: disconnected then connected survives; failed ends', async () => {
  const { net, engine, events } = setup();
  engine.startTest(1000, 10);
  await clock.advance(1000);
  const pc = net.peerConnections[0];
  pc.setState('disconnected');
  await clock.advance(500);
  pc.setState('connected');
  await clock.advance(500);
  assert.equal(events.of('test:error').length, 0);
  assert.equal(engine.testRunning, true);
  pc.fail();
  await clock.advance(10);
  assert.deepEqual(events.of('test:error').map((e) => e.payload.message), ['Connection failed']);
  assert.equal(clock.pending(), 0);
});

test('data channel close and error end a test', async (t) => {
  const cases = [
    ['close', (dc) => dc.remoteClose(), 'Data channel closed'],
    ['error', (dc) => dc.dispatch('error', { error: { message: 'SCTP failure' } }), 'Data channel error: SCTP failure'],
    ['error without detail', (dc) => dc.dispatch('error', {}), 'Data channel error: unknown error'],
  ];
  for (const [name, act, message] of cases) {
    await t.test(name, async () => {
      const { net, engine, events } = setup();
      engine.startTest(1000, 10);
      await clock.advance(1000);
      act(net.peerConnections[0].channels[0]);
      await clock.advance(10);
      assert.deepEqual(events.of('test:error').map((e) => e.payload.message), [message]);
      clock.uninstall();
    });
  }
});

test('cleanup with no test is harmless and silent', () => {
  const { engine, events } = setup();
  engine.cleanup();
  engine.cleanup();
  assert.equal(events.length, 0);
});

test('finite test: sending-complete after the last packet, completed 3,000 ms later', async () => {
  const { engine, events } = setup();
  engine.startTest(1920, 15.625);
  await clock.advance(45_000);
  const done = events.of('test:sending-complete');
  assert.deepEqual(done.map((e) => e.payload), [{ count: 1920 }]);
  const completed = events.of('test:completed');
  assert.equal(completed.length, 1);
  assert.equal(completed[0].at - done[0].at, 3000);
  assert.equal(completed[0].payload.sent, 1920);
  assert.equal(completed[0].payload.received, 1920);
  assert.equal(completed[0].payload.lost, 0);
  // The last metrics:update comes right before completion and carries rtt and interval.
  const idx = events.findIndex((e) => e.name === 'test:completed');
  assert.equal(events[idx - 1].name, 'metrics:update');
  assert.equal(events[idx - 1].payload.interval, 15.625);
  assert.ok(!('rtt' in completed[0].payload));
  assert.equal(clock.pending(), 0);
});

test('metrics: rates freeze once a finite test has sent everything; tick every 200 ms', async () => {
  const { engine, events } = setup();
  engine.startTest(500, 10);
  await clock.advance(100 + 40 + 5010);
  const last = events.of('metrics:update').at(-1).payload;
  assert.ok(Math.abs(last.sentPPS - 100) <= 5, `sentPPS ${last.sentPPS}`);
  const ppsAtEnd = last.sentPPS;
  await clock.advance(2000);
  const updates = events.of('metrics:update').filter((e) => e.at > clock.now - 2000);
  assert.equal(updates.length, 10, 'ticks go on every 200 ms until completion');
  assert.ok(updates.every((e) => e.payload.sentPPS === ppsAtEnd));
  engine.cleanup();
});

test('automatic interval: srtt 100 ms gives 50 ms and the fallback ends the test', async () => {
  const { engine, events, net } = setup({ delayMs: 50 });
  engine.startTest(1920, 15.625, 'both', 30, 100, true);
  await clock.advance(50_000);
  const adjusted = events.of('interval:adjusted');
  assert.deepEqual(adjusted.map((e) => e.payload), [{ oldInterval: 15.625, newInterval: 50, rtt: 100 }]);
  const completed = events.of('test:completed');
  assert.equal(completed.length, 1);
  assert.ok(completed[0].payload.sent < 1920);
  assert.equal(events.of('test:sending-complete').length, 0);
  // The channel opened at 100 + 20 (gathering) + 30 (connecting) ms after the start.
  assert.equal(completed[0].at - events[0].at, 150 + 35_000);
  void net;
});

test('automatic interval: srtt 2 ms is within 20 % of 15.625 and changes nothing', async () => {
  const { engine, events } = setup({ delayMs: 1 });
  engine.startTest(200, 15.625, 'both', null, 100, true);
  await clock.advance(8000);
  assert.equal(events.of('interval:adjusted').length, 0);
  assert.equal(events.of('loss-tracking:ready').length, 1);
  assert.equal(events.of('test:completed').length, 1);
});

test('back-pressure: pending sends, cap, ordered drain and consecutive numbers', async () => {
  const { net, engine, events } = setup();
  engine.startTest(1500, 10);
  await clock.advance(150 + 50);
  const dc = net.peerConnections[0].channels[0];
  const before = dc.sent.length;
  dc.bufferedAmount = 16 * 1024 * 1024;
  await clock.advance(12_000); // 1,200 ticks while paused
  assert.equal(dc.sent.length, before);
  assert.equal(engine.sendQueue.length, 1000);
  dc.bufferedAmount = 8 * 1024 * 1024; // not below the low watermark yet
  await clock.advance(10);
  assert.equal(dc.sent.length, before);
  dc.bufferedAmount = 8 * 1024 * 1024 - 1;
  await clock.advance(10);
  assert.equal(dc.sent.length, before + 1001);
  const seqs = dc.sent.map((s) => JSON.parse(s).seq);
  assert.deepEqual(seqs, [...Array(seqs.length).keys()]);
  await clock.advance(10_000);
  assert.equal(events.of('test:sending-complete').length, 1);
  assert.deepEqual(events.of('test:sending-complete')[0].payload, { count: 1500 });
  engine.cleanup();
});

test('a refused send is not counted; a duplicate echo counts once; non-JSON is ignored', async () => {
  const { net, engine, events } = setup({ s2c: (i) => (i === 3 ? { dup: true } : undefined) });
  engine.startTest(50, 10);
  await clock.advance(200);
  const dc = net.peerConnections[0].channels[0];
  dc.dispatch('message', { data: 'hello' });
  dc.dispatch('message', { data: new ArrayBuffer(0) });
  dc.throwOnSend = true;
  await clock.advance(50);
  dc.throwOnSend = false;
  await clock.advance(5000);
  const stats = events.of('test:completed')[0].payload;
  assert.equal(stats.sent, 50);
  assert.equal(stats.received, 50);
  assert.equal(events.of('packet:received').length, 50);
  const sentCounts = events.of('packet:sent').reduce((n, e) => n + e.payload.count, 0);
  assert.equal(sentCounts, 50);
});

test('blob echoes are read like the others', async () => {
  const { engine, events } = setup({ binaryAs: 'blob' });
  engine.startTest(40, 10);
  await clock.advance(5000);
  assert.equal(events.of('test:completed')[0].payload.received, 40);
});

test('unlimited test: an echo later than time-out + 5 s finds no record', async () => {
  const { net, engine, events } = setup({ s2c: (i) => (i === 20 ? { delay: 6_500 } : undefined) });
  engine.startTest(Infinity, 20, 'both', Infinity);
  await clock.advance(10_000);
  assert.ok(engine.packets.size < 10, 'answered records are deleted at once');
  const dc = net.peerConnections[0].channels[0];
  assert.ok(dc.deliveredSeqs.has(20), 'the late echo did arrive');
  assert.equal(engine.stats.received, dc.deliveredSeqs.size - 1, 'but matched nothing');
  assert.equal(events.of('packet:received').length, engine.stats.received);
  engine.cleanup();
  await clock.advance(100); // what the network still carries
  assert.equal(clock.pending(), 0);
});

test('a finite cumulative test still matches a late echo', async () => {
  const { engine, events } = setup({ s2c: (i) => (i === 20 ? { delay: 4_000 } : undefined) });
  engine.startTest(100, 20);
  await clock.advance(10_000);
  const stats = events.of('test:completed')[0].payload;
  assert.equal(stats.received, 100);
  assert.equal(stats.lost, 0);
});

test('realtime: a burst of losses leaves the window, the totals stay', async () => {
  const { engine, events } = setup({
    c2s: (i) => (i >= 200 && i < 250 ? { drop: true } : undefined),
  });
  engine.startTest(Infinity, 20, 'both', 120, 100, false, 'realtime', 10);
  await clock.advance(100 + 50 + 250 * 20 + 1500);
  const during = events.of('metrics:update').at(-1).payload;
  assert.ok(during.c2sLossPercent > 10, `window shows the burst: ${during.c2sLossPercent}`);
  assert.equal(during.c2sLost, 50);
  await clock.advance(12_000);
  const after = events.of('metrics:update').at(-1).payload;
  assert.equal(after.c2sLossPercent, 0);
  assert.equal(after.currentLoss, 0);
  assert.equal(after.windowLost, 0);
  assert.equal(after.c2sLost, 50);
  assert.equal(after.lost, 50);
  const snapshots = engine.statsHistory.length;
  assert.ok(snapshots >= 50 && snapshots <= 52, `snapshots in a 10 s window: ${snapshots}`);
  engine.cleanup();
});

test('realtime: the window leaves out what is in flight at both ends', async () => {
  // Every 20th packet lost out (5 %), every 25th echo lost back (4 %); 40 ms each way at
  // 20 ms spacing keeps two packets and two echoes on the wire at every snapshot.
  const { engine, events } = setup({
    delayMs: 40,
    c2s: (i) => (i % 20 === 7 ? { drop: true } : undefined),
    s2c: (i) => (i % 25 === 11 ? { drop: true } : undefined),
  });
  engine.startTest(Infinity, 20, 'both', 120, 100, false, 'realtime', 10);
  await clock.advance(12_000);
  for (let i = 0; i < 10; i++) {
    await clock.advance(730);
    const { c2sLossPercent, s2cLossPercent, windowSent } = events.of('metrics:update').at(-1).payload;
    assert.ok(windowSent > 480, `window of ${windowSent}`);
    assert.ok(Math.abs(c2sLossPercent - 5) < 0.3, `out ${c2sLossPercent}`);
    assert.ok(Math.abs(s2cLossPercent - 4) < 0.3, `back ${s2cLossPercent}`);
  }
  engine.cleanup();
});

test('realtime: window reordering and the gap rule', async () => {
  const { net, engine, events } = setup();
  engine.startTest(Infinity, 20, 'both', 120, 100, false, 'realtime', 10);
  await clock.advance(2000);
  const dc = net.peerConnections[0].channels[0];
  const seqNow = engine.lastReceivedSeq;
  const before = engine.stats.outOfOrder;
  // A stray echo of a long-gone packet (gap > 1,000) is not counted in realtime mode.
  engine.lastReceivedSeq = seqNow + 2000;
  engine.packets.set(seqNow + 1, { sent: Date.now(), received: false });
  dc.dispatch('message', { data: JSON.stringify({ seq: seqNow + 1, timestamp: 0, s_rx: 1 }) });
  assert.equal(engine.stats.outOfOrder, before);
  engine.cleanup();
  void events;
});

function outageSetup() {
  const s = setup();
  s.serverUp = true;
  s.net.offerHandler = (request, net) =>
    s.serverUp ? net.accept(request) : Promise.reject(new TypeError('Failed to fetch'));
  return s;
}

test('unlimited realtime: outage, back-off table, then give up', async () => {
  const s = outageSetup();
  s.engine.startTest(Infinity, 20, 'both', Infinity, 100, false, 'realtime', 10);
  await clock.advance(3000);
  s.serverUp = false;
  const pc = s.net.peerConnections[0];
  const lostAt = Date.now();
  pc.fail(); // state failed and the channel closes: one outage
  await clock.advance(1);
  assert.equal(s.events.of('test:disconnected').length, 1);
  await clock.advance(200_000);
  const retries = s.net.offers.slice(1);
  assert.equal(retries.length, 10);
  assert.equal(s.events.of('test:disconnected').length, 1);
  assert.deepEqual(s.events.of('test:error').map((e) => e.payload.message), [
    'Connection lost. Failed to reconnect after 10 attempts.',
  ]);
  // Each attempt posts after its back-off plus the candidate wait (20 ms here).
  const gaps = retries.map((o, i) => o.at - (i === 0 ? lostAt : retries[i - 1].at));
  assert.deepEqual(gaps, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000].map((d) => d + 20));
  assert.equal(clock.pending(), 0);
});

test('unlimited realtime: the server comes back, totals are kept and s_rx starts again', async () => {
  const s = outageSetup();
  s.net.c2s = (i) => (i >= 50 && i < 60 ? { drop: true } : undefined);
  s.engine.startTest(Infinity, 20, 'both', Infinity, 100, false, 'realtime', 10);
  await clock.advance(3015); // between two round trips: nothing in flight
  const before = { ...s.engine.stats };
  assert.equal(before.c2sLost, 10);
  s.serverUp = false;
  s.net.peerConnections[0].fail();
  await clock.advance(1 + 1000 + 2000 + 100); // attempts 1 and 2 fail
  s.serverUp = true;
  await clock.advance(4000 + 100); // attempt 3 succeeds
  const reconnected = s.events.of('test:reconnected');
  assert.equal(reconnected.length, 1);
  assert.deepEqual(reconnected[0].payload, {
    sent: before.sent, lost: before.lost, c2sLost: before.c2sLost, s2cLost: before.s2cLost,
  });
  assert.equal(s.events.of('loss-tracking:ready').length, 2);
  await clock.advance(3000);
  const newDc = s.net.peerConnections.at(-1).channels[0];
  const first = JSON.parse(newDc.sent[0]);
  assert.equal(first.seq, before.sent, 'numbering goes on');
  assert.ok(newDc.sent.length - newDc.sRx <= 1, 'the new channel counts from 1');
  assert.equal(s.engine.serverRxCount, newDc.maxDeliveredSrx);
  const now = s.events.of('metrics:update').at(-1).payload;
  assert.equal(now.c2sLost, 10);
  assert.equal(now.sent, before.sent + newDc.sent.length);
  assert.equal(s.events.of('test:error').length, 0);
  s.engine.cleanup();
});

test('an unlimited cumulative test does not reconnect', async () => {
  const { net, engine, events } = setup();
  engine.startTest(Infinity, 20, 'both', Infinity, 100, false, 'cumulative');
  await clock.advance(2000);
  net.peerConnections[0].fail();
  await clock.advance(10);
  assert.equal(events.of('test:disconnected').length, 0);
  assert.deepEqual(events.of('test:error').map((e) => e.payload.message), ['Connection failed']);
});

// ---- mended faults ---------------------------------------------------------------------

test('a late offer answer of an earlier test never touches the current one', async () => {
  let answerFirst;
  let calls = 0;
  const { net, engine, events } = setup({
    offerHandler: (request, n) => {
      calls += 1;
      if (calls === 1) return new Promise((resolve) => { answerFirst = () => resolve(n.accept(request)); });
      return n.accept(request);
    },
  });
  engine.startTest(100, 10);
  await clock.advance(100 + 30_000); // first test times out with its POST hanging
  assert.equal(events.of('test:error').length, 1);
  engine.startTest(3000, 10);
  await clock.advance(1000);
  const second = net.peerConnections[1];
  const remoteBefore = second.remoteDescription;
  answerFirst();
  await clock.advance(1000);
  assert.equal(second.remoteDescription, remoteBefore);
  assert.equal(net.peerConnections[0].remoteDescription, null, 'the old connection is left alone');
  assert.equal(events.of('test:error').length, 1, 'no second error');
  assert.equal(engine.testRunning, true);
  engine.cleanup();
});

test("an earlier channel's close never ends the next test", async () => {
  const { net, engine, events } = setup();
  // The page starts the next test straight from the completion of the first.
  let restarted = false;
  engine.on('test:completed', () => {
    if (!restarted) {
      restarted = true;
      engine.startTest(2000, 10);
    }
  });
  engine.startTest(20, 10);
  await clock.advance(4000);
  assert.equal(events.of('test:completed').length, 1);
  await clock.advance(2000);
  assert.deepEqual(events.of('test:error'), []);
  assert.equal(engine.testRunning, true);
  assert.equal(net.peerConnections.length, 2);
  engine.cleanup();
});

test("old events are ignored: an old peer connection's failure, an old channel's messages", async () => {
  const { net, engine, events } = setup();
  engine.startTest(20, 10);
  await clock.advance(4000);
  engine.startTest(2000, 10);
  await clock.advance(1000);
  const [oldPc, newPc] = net.peerConnections;
  const oldDc = oldPc.channels[0];
  // Whatever an old object still delivers, through any handler it kept.
  oldPc.onconnectionstatechange?.();
  oldPc.connectionState = 'failed';
  oldPc.dispatch('connectionstatechange');
  oldDc.readyState = 'open';
  oldDc.dispatch('message', { data: JSON.stringify({ seq: 5, timestamp: 0, s_rx: 999 }) });
  assert.equal(engine.serverRxCount <= newPc.channels[0].sRx, true);
  assert.deepEqual(events.of('test:error'), []);
  engine.cleanup();
});

test('a failing listener does not skip completion or cleanup', async () => {
  const { net, engine, events } = setup();
  const original = console.error;
  const logged = [];
  console.error = (...args) => logged.push(args);
  try {
    engine.on('test:completed', () => { throw new Error('view bug'); });
    engine.on('metrics:update', () => { throw new Error('view bug'); });
    engine.startTest(30, 10);
    await clock.advance(6000);
  } finally {
    console.error = original;
  }
  assert.equal(events.of('test:completed').length, 1, 'later listeners still run');
  assert.equal(engine.isCleanedUp, true);
  assert.equal(net.peerConnections[0].closed, true);
  assert.equal(clock.pending(), 0);
  assert.ok(logged.length > 0);
});

test('a hung reconnection request counts as a failed attempt', async () => {
  const s = setup();
  let hang = false;
  s.net.offerHandler = (request, net) => (hang ? new Promise(() => {}) : net.accept(request));
  s.engine.startTest(Infinity, 20, 'both', Infinity, 100, false, 'realtime', 10);
  await clock.advance(3000);
  hang = true;
  s.net.peerConnections[0].fail();
  await clock.advance(600_000);
  assert.equal(s.net.offers.length, 11, 'all ten attempts were made');
  assert.deepEqual(s.events.of('test:error').map((e) => e.payload.message), [
    'Connection lost. Failed to reconnect after 10 attempts.',
  ]);
});

test('a finished test whose loss tracking never started reports its real loss', async (t) => {
  const cases = [
    {
      name: 'nothing comes back',
      options: { c2s: () => ({ drop: true }) },
      want: { c2sLossPercent: 100, s2cLossPercent: 100, currentLoss: 100, c2sLost: 8, s2cLost: 0, lost: 8 },
    },
    {
      name: 'the server gets 6, 3 echoes return',
      options: {
        c2s: (i) => (i === 2 || i === 5 ? { drop: true } : undefined),
        s2c: (i) => (i < 3 ? { drop: true } : undefined),
      },
      want: { c2sLossPercent: 25, s2cLossPercent: 50, currentLoss: 62.5, c2sLost: 2, s2cLost: 3, lost: 5 },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { engine, events } = setup(c.options);
      engine.startTest(8, 10);
      await clock.advance(5000);
      const stats = events.of('test:completed')[0].payload;
      assert.equal(stats.sent, 8);
      assert.equal(events.of('loss-tracking:ready').length, 0);
      for (const [key, value] of Object.entries(c.want)) assert.equal(stats[key], value, key);
      clock.uninstall();
    });
  }
});
