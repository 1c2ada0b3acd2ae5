import { test } from 'node:test';
import assert from 'node:assert/strict';

import { getServerUrl, stunUrlFor, PUBLIC_STUN_URL } from '../src/engine/addresses.js';
import {
  adaptiveTimeout,
  applyRttSample,
  buildPacket,
  calculateSMA,
  intervalChange,
  lossBetween,
  makePadding,
  messageText,
  optimalInterval,
  pairedCounts,
  parseEcho,
  reconnectDelay,
  trimHistory,
  wholeTestLoss,
} from '../src/engine/measure.js';

test('server address', () => {
  const cases = [
    [undefined, '/webrtc/offer'],
    [{}, '/webrtc/offer'],
    [{ baseUrl: '' }, '/webrtc/offer'],
    [{ baseUrl: 'http://10.0.0.2:4000' }, 'http://10.0.0.2:4000/webrtc/offer'],
    [{ baseUrl: 'http://10.0.0.2:4000/' }, 'http://10.0.0.2:4000/webrtc/offer'],
    [{ baseUrl: 'http://h/api//' }, 'http://h/api//webrtc/offer'],
  ];
  for (const [config, expected] of cases) {
    assert.equal(getServerUrl('/webrtc/offer', config), expected, JSON.stringify(config));
  }
});

test('STUN address', () => {
  const cases = [
    // [SERVER_CONFIG, STUN_CONFIG, origin, expected]
    [undefined, undefined, 'http://192.168.1.20:4000', 'stun:192.168.1.20:3478'],
    [undefined, undefined, 'http://192.168.1.20', 'stun:192.168.1.20:3478'],
    [undefined, { enabled: false, url: 'stun:x:1' }, 'http://192.168.1.20', null],
    [undefined, { enabled: true, url: 'stun:stun.example:9' }, 'http://a', 'stun:stun.example:9'],
    [undefined, { url: '' }, 'http://a:1', 'stun:a:3478'],
    [{ baseUrl: 'https://server.example:8443/' }, undefined, 'http://page', 'stun:server.example:3478'],
    [undefined, undefined, 'null', PUBLIC_STUN_URL],
    [{ baseUrl: '/relative' }, undefined, 'http://page', PUBLIC_STUN_URL],
    [undefined, undefined, 'file:///tmp/x.html', PUBLIC_STUN_URL],
  ];
  for (const [server, stun, origin, expected] of cases) {
    assert.equal(stunUrlFor(server, stun, origin), expected, `${JSON.stringify([server, stun, origin])}`);
  }
  assert.match(PUBLIC_STUN_URL, /^stun:[^:]+:19302$/);
});

test('packets: filler and length', () => {
  assert.equal(makePadding(100), 'x'.repeat(70));
  for (const size of [30, 10, 0, -5]) assert.equal(makePadding(size), null);
  assert.equal(makePadding(31), 'x');

  const ts = 1_700_000_000_123;
  assert.equal(buildPacket(0, ts, null), '{"seq":0,"timestamp":1700000000123}');
  assert.equal(buildPacket(0, ts, makePadding(100)).length, 115);
  assert.equal(buildPacket(12345, ts, makePadding(9000)).length, 9019);
  const cases = [
    [100, 7],
    [1500, 99999],
    [576, 1],
  ];
  for (const [size, seq] of cases) {
    const text = buildPacket(seq, ts, makePadding(size));
    assert.equal(text.length, size + 14 + String(seq).length);
    assert.deepEqual(Object.keys(JSON.parse(text)), ['seq', 'timestamp', 'data']);
  }
});

test('echo text in its three forms', async () => {
  const echo = '{"seq":3,"timestamp":1,"s_rx":4,"data":"xx"}';
  assert.equal(messageText(echo), echo);
  const bytes = new TextEncoder().encode(echo);
  assert.equal(messageText(bytes.buffer), echo);
  const fromBlob = messageText(new Blob([echo]));
  assert.ok(fromBlob instanceof Promise);
  assert.equal(await fromBlob, echo);
  assert.equal(messageText(''), null);
  assert.equal(messageText(new ArrayBuffer(0)), null);
  assert.equal(await messageText(new Blob([])), null);
  assert.equal(messageText(42), null);
  assert.equal(messageText(undefined), null);
  assert.equal(messageText(bytes), null, 'a typed array is not one of the forms');
});

test('echo parsing', () => {
  const cases = [
    ['{"seq":3,"timestamp":1,"s_rx":4}', { seq: 3, sRx: 4 }],
    ['{"seq":0,"timestamp":1}', { seq: 0, sRx: null }],
    ['{"s_rx":9}', { seq: null, sRx: 9 }],
    ['{"seq":"3","s_rx":2.5}', { seq: null, sRx: null }],
    ['not json', null],
    ['[1,2]', null],
    ['null', null],
    ['7', null],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseEcho(text), expected, text);
});

function samples(values) {
  const state = { rttSampleCount: 0, lastRTT: null, jitter: 0, smoothedRTT: null, rttVariance: 0 };
  const trace = [];
  for (const v of values) {
    applyRttSample(state, v);
    trace.push({ ...state, timeout: adaptiveTimeout(state.rttSampleCount, state.smoothedRTT, state.rttVariance) });
  }
  return trace;
}

test('RTT, jitter and time-out arithmetic', () => {
  const ten = samples(Array(10).fill(20));
  assert.ok(ten.every((s) => s.smoothedRTT === 20));
  assert.deepEqual(ten.slice(0, 3).map((s) => s.rttVariance), [10, 7.5, 5.625]);
  assert.ok(Math.abs(ten[9].rttVariance - 10 * 0.75 ** 9) < 1e-12);
  assert.ok(Math.abs(ten[9].rttVariance - 0.75) < 0.01);
  assert.deepEqual(ten.slice(0, 9).map((s) => s.timeout), Array(9).fill(5000));
  assert.equal(ten[9].timeout, 1000);

  assert.equal(samples([10, 14])[1].jitter, 0.25);
  assert.equal(samples([10])[0].jitter, 0, 'jitter needs two samples');
  const two = samples([10, 30])[1];
  assert.equal(two.smoothedRTT, 12.5);
  assert.equal(two.rttVariance, 8.75);

  // Time-out after the bootstrap: srtt + 4 x deviation, clamped to 1..5 s.
  const cases = [
    [10, 20, 0.75, 1000],
    [10, 600, 200, 1400],
    [12, 3000, 1000, 5000],
    [9, 600, 200, 5000],
  ];
  for (const [n, srtt, variance, expected] of cases) assert.equal(adaptiveTimeout(n, srtt, variance), expected);
});

test('moving averages', () => {
  assert.equal(calculateSMA([], true), 0);
  assert.equal(calculateSMA([1, 2], false), 1.5);
  assert.equal(calculateSMA([1, 2], true), 2);
  assert.equal(calculateSMA([64, 65, 64, 64], true), 64);
  assert.deepEqual(trimHistory([1, 2, 3, 4, 5, 6, 7], 5), [3, 4, 5, 6, 7]);
});

/**
 * A channel as the client sees it at time t: packet k leaves at k x interval, reaches the
 * server after `oneWay` ms (plus `holdOut[k]`) unless in `dropOut`, and its echo comes back
 * as long again (plus `holdBack[k]`) unless the echo is in `dropBack` (by packet number).
 * The server numbers what it receives in arrival order (s_rx).
 */
function channelAt(t, { count, interval = 10, oneWay = 25, dropOut = [], dropBack = [], holdOut = {}, holdBack = {} }) {
  const atServer = [];
  for (let k = 0; k < count; k++) {
    if (!dropOut.includes(k)) atServer.push({ k, at: k * interval + oneWay + (holdOut[k] ?? 0) });
  }
  atServer.sort((a, b) => a.at - b.at || a.k - b.k);
  const packets = new Map();
  let sent = 0;
  for (let k = 0; k < count && k * interval <= t; k++) {
    packets.set(k, { sent: k * interval, received: false });
    sent += 1;
  }
  let serverRxCount = 0;
  let serverRxSent = 0;
  let received = 0;
  const echoes = atServer
    .map((p, i) => ({ ...p, sRx: i + 1, back: p.at + oneWay + (holdBack[p.k] ?? 0) }))
    .filter((e) => !dropBack.includes(e.k) && e.back <= t)
    .sort((a, b) => a.back - b.back);
  for (const e of echoes) {
    packets.get(e.k).received = true;
    received += 1;
    if (e.sRx > serverRxCount) {
      serverRxCount = e.sRx;
      serverRxSent = e.k + 1;
    }
  }
  return pairedCounts({ sent, serverRxCount, serverRxSent, received, packets, now: t, timeout: 1000 });
}

const ZERO = { sent: 0, serverRxCount: 0, received: 0 };

test('paired counts: a baseline taken with packets in flight', () => {
  // 10 ms apart, 25 ms each way: five packets and five echoes are on the wire at any time.
  const net = { count: 40, dropOut: [3, 12, 17], dropBack: [8, 20] };
  // At 105 ms packets 0 to 10 have left; the echo of 5 came back last, carrying s_rx 5
  // (3 was lost): it speaks for packets 0 to 5, and 6 to 10 are still in flight.
  assert.deepEqual(channelAt(105, net), { sent: 6, serverRxCount: 5, received: 5 });
  const cases = [
    // [from, to, c2s, s2c]: the packets between the two moments and their fate
    [105, 1500, 2, 2], // 12 and 17 out, 8 and 20 back
    [0, 1500, 3, 2],
    [0, 105, 1, 0],
    [85, 95, 1, 0], // the echo of 4, at 90 ms, shows the server never got 3
    [175, 185, 1, 0], // the echo of 13, at 180 ms, shows the server never got 12
    [125, 1500, 2, 2],
  ];
  for (const [from, to, c2s, s2c] of cases) {
    const r = lossBetween(channelAt(from, net), channelAt(to, net));
    assert.deepEqual([r.c2s, r.s2c], [c2s, s2c], `${from} to ${to} ms`);
  }
  const whole = lossBetween(ZERO, channelAt(1500, net));
  assert.ok(Math.abs(whole.c2sLossPercent - 7.5) < 1e-9);
  assert.ok(Math.abs(whole.s2cLossPercent - (100 * 2) / 37) < 1e-9);
  assert.ok(Math.abs(whole.currentLoss - 12.5) < 1e-9);
});

test('paired counts: overtaken on the way, and a link that loses everything', () => {
  // [what, network, moments [t, c2s, s2c] of the figures from the start]
  const cases = [
    // The echo of 20 comes 25 ms late, after those of 21 and 22: it counts as lost on the
    // way back until it arrives, and never on the way out.
    ['echo overtaken', { count: 40, holdBack: { 20: 25 } }, [[255, 0, 0], [265, 0, 1], [270, 0, 1], [275, 0, 0], [1500, 0, 0]]],
    // Packet 20 reaches the server after 21 and 22: lost on the way out until its echo
    // (with the higher count) shows it arrived.
    ['packet overtaken', { count: 40, holdOut: { 20: 25 } }, [[255, 0, 0], [260, 1, 0], [270, 1, 0], [275, 0, 0], [1500, 0, 0]]],
    // From 100 ms on nothing gets through: in flight until the time-out, then lost.
    ['link dies', { count: 40, dropOut: [...Array(30).keys()].map((k) => k + 10) }, [[500, 0, 0], [1150, 6, 0], [1500, 30, 0]]],
  ];
  for (const [name, net, moments] of cases) {
    for (const [t, c2s, s2c] of moments) {
      const r = lossBetween(ZERO, channelAt(t, net));
      assert.deepEqual([r.c2s, r.s2c], [c2s, s2c], `${name} at ${t} ms`);
    }
  }
  const lostAll = lossBetween(ZERO, channelAt(2000, { count: 40, dropOut: [...Array(40).keys()] }));
  assert.deepEqual(
    [lostAll.c2s, lostAll.s2c, lostAll.c2sLossPercent, lostAll.s2cLossPercent, lostAll.currentLoss],
    [40, 0, 100, 0, 100],
  );
  // Without a single echo nothing tells that the packets arrived: all count as lost out.
  const lostBack = lossBetween(ZERO, channelAt(2000, { count: 40, dropBack: [...Array(40).keys()] }));
  assert.deepEqual([lostBack.c2s, lostBack.s2c, lostBack.s2cLossPercent, lostBack.currentLoss], [40, 0, 0, 100]);
});

test('paired counts: nothing sent, nothing answered', () => {
  assert.deepEqual(channelAt(1000, { count: 0 }), ZERO);
  assert.deepEqual(lossBetween(ZERO, ZERO), {
    dSent: 0, dRx: 0, c2s: 0, s2c: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0,
  });
  // Sent, but all still in flight.
  assert.deepEqual(channelAt(20, { count: 3 }), ZERO);
});

test('loss over a whole test that never had a baseline', () => {
  const cases = [
    [{ sent: 8, serverRx: 0, received: 0 }, { c2sLost: 8, s2cLost: 0, c2sLossPercent: 100, s2cLossPercent: 100, currentLoss: 100 }],
    [{ sent: 8, serverRx: 6, received: 3 }, { c2sLost: 2, s2cLost: 3, c2sLossPercent: 25, s2cLossPercent: 50, currentLoss: 62.5 }],
    [{ sent: 5, serverRx: 5, received: 5 }, { c2sLost: 0, s2cLost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 }],
    [{ sent: 0, serverRx: 0, received: 0 }, { c2sLost: 0, s2cLost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(wholeTestLoss(input), { ...expected, lost: expected.c2sLost + expected.s2cLost });
  }
});

test('optimal interval and its change', () => {
  const cases = [
    [null, 15.625, 15.625],
    [0, 20, 20],
    [100, 15.625, 50],
    [2, 15.625, 15],
    [31, 15.625, 16],
    [33, 15.625, 17],
    [5000, 15.625, 500],
  ];
  for (const [srtt, current, expected] of cases) assert.equal(optimalInterval(srtt, current), expected, String(srtt));
  assert.equal(intervalChange(50, 15.625), 2.2);
  assert.ok(intervalChange(15, 15.625) < 0.2);
});

test('reconnection back-off', () => {
  const delays = Array.from({ length: 10 }, (_, i) => reconnectDelay(i + 1));
  assert.deepEqual(delays, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000]);
});
