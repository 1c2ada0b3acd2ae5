import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  LAYOUTS, axisRange, directionLabel, directionSamples, getDirectionalLoss, graphPaths, gridLines,
  lossStep, lossValue, meanOf, networkLabelTexts, outOfOrderLook, realPacketsPerVisual,
  roundHalfAwayFromZero, statBoxes,
} from '../src/view/figures.js';

test('lost test packets per shown loss', () => {
  const cases = [[15.625, 20], [20, 15], [50, 6], [100, 3], [300, 1], [1000, 1]];
  for (const [interval, n] of cases) assert.equal(realPacketsPerVisual(interval), n, String(interval));
});

test('loss step: shown losses in proportion, the rest waits', () => {
  let marks = 0;
  const canMark = () => (marks += 1, true);
  assert.deepEqual(lossStep({ total: 45, lastTotal: 0, accumulator: 0, perVisual: 20, mark: canMark }), { accumulator: 5, lastTotal: 45 });
  assert.equal(marks, 2);
  assert.deepEqual(lossStep({ total: 45, lastTotal: 45, accumulator: 5, perVisual: 20, mark: canMark }), { accumulator: 5, lastTotal: 45 });
  assert.deepEqual(lossStep({ total: 30, lastTotal: 45, accumulator: 5, perVisual: 20, mark: canMark }), { accumulator: 5, lastTotal: 45 });
  assert.deepEqual(lossStep({ total: 50, lastTotal: 45, accumulator: 5, perVisual: 1, mark: () => false }), { accumulator: 10, lastTotal: 50 });
});

test('samples and raw loss', () => {
  const record = { sent: 100, lost: 7, currentLoss: 4, c2sLossPercent: 3, s2cLossPercent: 2 };
  assert.deepEqual(directionSamples(record), { c2s: 3, s2c: 2 });
  assert.deepEqual(directionSamples({ ...record, sent: 19 }), { c2s: 0, s2c: 0 });
  const cases = [['c2s', 'cumulative', 3], ['s2c', 'realtime', 2], ['both', 'realtime', 4], ['both', 'cumulative', 7]];
  for (const [direction, mode, loss] of cases) assert.ok(Math.abs(getDirectionalLoss(record, direction, mode) - loss) < 1e-9);
  assert.equal(getDirectionalLoss({ ...record, sent: 19 }, 'both', 'cumulative'), 0);
  assert.equal(meanOf([]), 0);
  assert.equal(meanOf([0.001, 0.002]), 0);
  assert.equal(meanOf([1, 2]), 1.5);
});

test('axis range', () => {
  const cases = [[0, -5, 5], [2, -5, 5], [2.5, 0, 10], [5, 0, 10], [10, 0, 15], [15, 0, 20], [20, 0, 30], [30, 0, 40], [40, 0, 60], [50, 0, 60], [50.5, 0, 100]];
  for (const [m, min, max] of cases) {
    const points = Array(40).fill(0);
    points[17] = m;
    assert.deepEqual(axisRange(points), { min, max }, String(m));
  }
});

test('grid labels round halves away from zero', () => {
  assert.equal(roundHalfAwayFromZero(-2.5), -3);
  assert.equal(roundHalfAwayFromZero(2.5), 3);
  assert.equal(roundHalfAwayFromZero(-0.4), 0);
  const sets = [
    [-5, 5, ['-5%', '-3%', '0%', '3%', '5%']],
    [0, 10, ['0%', '3%', '5%', '8%', '10%']],
    [0, 15, ['0%', '4%', '8%', '11%', '15%']],
    [0, 20, ['0%', '5%', '10%', '15%', '20%']],
    [0, 30, ['0%', '8%', '15%', '23%', '30%']],
    [0, 40, ['0%', '10%', '20%', '30%', '40%']],
    [0, 60, ['0%', '15%', '30%', '45%', '60%']],
    [0, 100, ['0%', '25%', '50%', '75%', '100%']],
  ];
  for (const [min, max, labels] of sets) {
    const grid = gridLines(min, max, 450, 200, false);
    assert.deepEqual(grid.lines.map((l) => l.label), labels);
    assert.deepEqual(grid.lines.map((l) => l.y), [200, 150, 100, 50, 0]);
  }
  const vertical = gridLines(-5, 5, 280, 120, true);
  assert.deepEqual(vertical.lines.map((l) => l.label).filter(Boolean), ['-5%', '0%', '5%']);
  assert.equal(gridLines(-5, 5, 450, 200, false).yScale, 20);
});

test('a graph of zeros runs along the middle', () => {
  const { line, area } = graphPaths(Array(40).fill(0), -5, 20, 450, 200);
  assert.ok(line.startsWith('M 0.0 100.0 L 11.5 100.0 L 23.1 100.0 '), line.slice(0, 40));
  assert.ok(line.endsWith('450.0 100.0 '));
  assert.ok(area.endsWith('L 450.0 200 L 0 200 Z'));
});

test('stat boxes and panel texts', () => {
  const h = statBoxes(LAYOUTS.HORIZONTAL);
  assert.deepEqual(h.map((b) => Number(b.x.toFixed(2))), [130, 283.33, 436.67]);
  assert.equal(Number(h[0].width.toFixed(2)), 143.33);
  const v = statBoxes(LAYOUTS.VERTICAL);
  assert.deepEqual(v.map((b) => Number(b.x.toFixed(2))), [30, 133.33, 236.67]);
  assert.deepEqual(v.map((b) => [b.y, b.height]), [[10, 40], [10, 40], [10, 40]]);
  const values = [
    [12.5, false, '12.5%', 'var(--text-color)'], [3.0, false, '3%', 'var(--text-color)'], [0.005, false, '0%', 'var(--text-color)'],
    [20.0, false, '20%', 'var(--text-color)'], [20.04, false, '20%', 'var(--loss-color)'], [0.005, true, '0%', 'var(--text-color)'],
  ];
  for (const [loss, completed, text, fill] of values) assert.deepEqual(lossValue(loss, completed), { text, fill }, String(loss));
  assert.deepEqual(directionLabel('\u2191', 0.004, false, '#4fc3f7'), { text: '\u2191 0.0%', fill: '#4fc3f7' });
  assert.deepEqual(directionLabel('\u2193', 25, true, '#64ffda'), { text: '\u2193 25.0%', fill: '#ff5252' });
  assert.deepEqual(networkLabelTexts(12.6, 15.625, 0, { sentPPS: 64 }), {
    'rtt-label': 'RTT: 13ms', 'interval-label': 'Interval: 15.6ms', 'jitter-label': 'Jitter: 0.0ms',
    'sent-pps-label': 'Sent: 64 pps', 'received-pps-label': 'Received: 0 pps', 'out-of-order-label': 'Out-of-Order: 0.0%',
  });
  assert.equal(networkLabelTexts(0, 20, 1.25, {})['interval-label'], 'Interval: 20ms');
  assert.deepEqual(outOfOrderLook(1.0), { fill: '#f59e0b', opacity: 0.8 });
  assert.deepEqual(outOfOrderLook(5.0), { fill: '#ef4444', opacity: 0.9 });
  assert.deepEqual(outOfOrderLook(0.99), { fill: '#9ca3af', opacity: 0.6 });
});
