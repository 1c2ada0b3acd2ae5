import { test } from 'node:test';
import assert from 'node:assert/strict';

import { getServerUrl, stunUrlFor, PUBLIC_STUN_URL } from '../src/engine/addresses.js';
import {
  adaptiveTimeout,
  applyRttSample,
  buildPacket,
  calculateSMA,
  cumulativeLoss,
  intervalChange,
  makePadding,
  messageText,
  optimalInterval,
  parseEcho,
  reconnectDelay,
  trimHistory,
  wholeTestLoss,
  windowLoss,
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

test('cumulative loss with warm-up extrapolation and the in-flight rule', () => {
  const cases = [
    // 12 bootstrap packets, 10 % measured c2s loss: the warm-up adds round(1.2) = 1.
    [{ dSent: 100, dRx: 90, dRecv: 90, inFlight: 0, baselineSent: 12, baselineRx: 12 },
      { c2sLost: 11, s2cLost: 0, c2sLossPercent: 10, s2cLossPercent: 0, currentLoss: 10 }],
    // s2c counted against what reached the server; in-flight packets are not c2s losses.
    [{ dSent: 100, dRx: 80, dRecv: 60, inFlight: 10, baselineSent: 10, baselineRx: 10 },
      { c2sLost: 10 + 1, s2cLost: 20 + 3, c2sLossPercent: 10, s2cLossPercent: 25, currentLoss: 30 }],
    [{ dSent: 0, dRx: 0, dRecv: 0, inFlight: 0, baselineSent: 10, baselineRx: 10 },
      { c2sLost: 0, s2cLost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 }],
    [{ dSent: 10, dRx: 0, dRecv: 0, inFlight: 0, baselineSent: 10, baselineRx: 10 },
      { c2sLost: 20, s2cLost: 0, c2sLossPercent: 100, s2cLossPercent: 0, currentLoss: 100 }],
    // More in flight than missing never goes negative.
    [{ dSent: 10, dRx: 9, dRecv: 9, inFlight: 5, baselineSent: 10, baselineRx: 10 },
      { c2sLost: 0, s2cLost: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0 }],
  ];
  for (const [input, expected] of cases) {
    const got = cumulativeLoss(input);
    for (const [key, value] of Object.entries(expected)) {
      assert.ok(Math.abs(got[key] - value) < 1e-9, `${key}: ${got[key]} != ${value} for ${JSON.stringify(input)}`);
    }
    assert.equal(got.lost, got.c2sLost + got.s2cLost);
  }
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

test('window loss', () => {
  assert.deepEqual(windowLoss({ dSent: 50, dRx: 45, dRecv: 40, inFlight: 2 }), {
    wC2S: 3, wS2C: 5, c2sLossPercent: 6, s2cLossPercent: (100 * 5) / 45, currentLoss: 16,
  });
  assert.deepEqual(windowLoss({ dSent: 0, dRx: 0, dRecv: 0, inFlight: 0 }), {
    wC2S: 0, wS2C: 0, c2sLossPercent: 0, s2cLossPercent: 0, currentLoss: 0,
  });
  assert.equal(windowLoss({ dSent: 10, dRx: 0, dRecv: 0, inFlight: 0 }).s2cLossPercent, 0);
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
