// The view's rules as plain functions: layouts, how many lost test packets one shown loss
// stands for, the loss samples, the graph's axis, grid labels and path, and the texts of
// the statistics panel. The scene code writes what these answer into the SVG.

export const LAYOUTS = {
  HORIZONTAL: {
    viewBox: '0 0 710 320',
    clientPos: { x: 60, y: 160 },
    serverPos: { x: 650, y: 160 },
    pathC2S: 'M 100 200 L 610 200',
    pathS2C: 'M 610 120 L 100 120',
    graphPos: { x: 130, y: 60 },
    graphSize: { width: 450, height: 200 },
    statsPos: { x: 130, y: 10 },
    statsSize: { width: 450, height: 40 },
    packetStartC2S: { x: 130, y: 200 },
    packetEndC2S: { x: 580, y: 200 },
    packetStartS2C: { x: 580, y: 120 },
    packetEndS2C: { x: 140, y: 120 },
    vertical: false,
  },
  VERTICAL: {
    viewBox: '0 0 360 380',
    clientPos: { x: 180, y: 80 },
    serverPos: { x: 180, y: 330 },
    pathC2S: 'M 140 100 L 140 310',
    pathS2C: 'M 220 310 L 220 100',
    graphPos: { x: 50, y: 150 },
    graphSize: { width: 280, height: 120 },
    statsPos: { x: 30, y: 10 },
    statsSize: { width: 300, height: 40 },
    packetStartC2S: { x: 140, y: 150 },
    packetEndC2S: { x: 140, y: 270 },
    packetStartS2C: { x: 220, y: 270 },
    packetEndS2C: { x: 220, y: 150 },
    vertical: true,
  },
};

export const CONFIG = {
  packetSpeed: 2,
  graphUpdateInterval: 200,
  maxGraphPoints: 40,
  yScale: 1,
  smaWindowSize: 25,
};

const MIN_SENT_FOR_LOSS = 20;

/** Lost test packets that one shown loss stands for. */
export function realPacketsPerVisual(interval) {
  return Math.max(1, Math.ceil(300 / interval));
}

/** Rounds to the nearest whole number, halves away from zero (-2.5 gives -3). */
export function roundHalfAwayFromZero(x) {
  const r = Math.sign(x) * Math.round(Math.abs(x));
  return r === 0 ? 0 : r;
}

/** The c2s and s2c samples of a record: 0 while fewer than 20 packets were sent. */
export function directionSamples(record) {
  const enough = (record.sent || 0) >= MIN_SENT_FOR_LOSS;
  return {
    c2s: enough ? record.c2sLossPercent || 0 : 0,
    s2c: enough ? record.s2cLossPercent || 0 : 0,
  };
}

/** The raw loss of a record for the test's direction and calculation mode. */
export function getDirectionalLoss(record, direction, calculationMode) {
  if ((record.sent || 0) < MIN_SENT_FOR_LOSS) return 0;
  if (direction === 'c2s') return record.c2sLossPercent || 0;
  if (direction === 's2c') return record.s2cLossPercent || 0;
  if (calculationMode === 'realtime') return record.currentLoss || 0;
  return ((record.lost || 0) / record.sent) * 100;
}

/** Mean of a history, 0 when empty; a mean below 0.01 counts as 0. */
export function meanOf(history) {
  if (history.length === 0) return 0;
  const mean = history.reduce((sum, v) => sum + v, 0) / history.length;
  return mean < 0.01 ? 0 : mean;
}

/** The graph's axis range for its points. */
export function axisRange(points) {
  const m = Math.max(...points);
  if (m <= 2) return { min: -5, max: 5 };
  const steps = [[5, 10], [10, 15], [15, 20], [20, 30], [30, 40], [50, 60]];
  for (const [limit, max] of steps) if (m <= limit) return { min: 0, max };
  return { min: 0, max: 100 };
}

/** The grid's lines (y) and axis labels, bottom to top. */
export function gridLines(min, max, width, height, vertical) {
  const lines = [];
  for (let i = 0; i <= 4; i++) {
    const y = height - (i * height) / 4;
    const labelled = !vertical || i % 2 === 0;
    const label = labelled ? `${roundHalfAwayFromZero(min + (i * (max - min)) / 4)}%` : null;
    lines.push({ y, width, label });
  }
  return { lines, yScale: height / (max - min) };
}

/** The d texts of the graph line and its filled area. */
export function graphPaths(points, min, yScale, width, height) {
  const step = width / (points.length - 1);
  const coords = points.map((value, i) => `${(i * step).toFixed(1)} ${(height - (value - min) * yScale).toFixed(1)} `);
  const line = `M ${coords.join('L ')}`;
  const lastX = ((points.length - 1) * step).toFixed(1);
  return { line, area: `${line}L ${lastX} ${height} L 0 ${height} Z` };
}

/** Geometry of the three stat boxes of a layout. */
export function statBoxes(layout) {
  const width = (layout.statsSize.width - 20) / 3;
  const height = layout.statsSize.height;
  const boxes = [
    { id: 'sent', label: 'Sent', color: '#4fc3f7', background: 'rgba(79, 195, 247, 0.1)', initial: '0' },
    { id: 'loss', label: 'Total Loss', color: '#64ffda', background: 'rgba(100, 255, 218, 0.1)', initial: '0%' },
    { id: 'lost', label: 'Lost', color: '#ff5252', background: 'rgba(255, 82, 82, 0.1)', initial: '0' },
  ];
  return boxes.map((box, i) => ({
    ...box,
    x: layout.statsPos.x + i * (width + 10),
    y: layout.statsPos.y,
    width,
    height,
  }));
}

/** The Total Loss text and colour. */
export function lossValue(currentLoss, completed) {
  const v = !completed && currentLoss < 0.01 ? 0 : currentLoss;
  return { text: `${Number(v.toFixed(1))}%`, fill: v > 20 ? 'var(--loss-color)' : 'var(--text-color)' };
}

/** A direction label's text and colour. */
export function directionLabel(arrow, value, completed, normalFill) {
  const v = !completed && value < 0.01 ? 0 : value;
  return { text: `${arrow} ${v.toFixed(1)}%`, fill: v > 20 ? '#ff5252' : normalFill };
}

/** The six network-metric label texts. */
export function networkLabelTexts(rtt, interval, jitter, stats) {
  return {
    'rtt-label': `RTT: ${rtt > 0 ? Math.round(rtt) : 0}ms`,
    'interval-label': `Interval: ${interval > 0 ? Number(interval.toFixed(1)) : 0}ms`,
    'jitter-label': `Jitter: ${jitter > 0 ? jitter.toFixed(1) : '0.0'}ms`,
    'sent-pps-label': `Sent: ${stats.sentPPS || 0} pps`,
    'received-pps-label': `Received: ${stats.receivedPPS || 0} pps`,
    'out-of-order-label': `Out-of-Order: ${(stats.outOfOrderPercent || 0).toFixed(1)}%`,
  };
}

/** The out-of-order label's colour for its share. */
export function outOfOrderLook(percent) {
  if (percent >= 5) return { fill: '#ef4444', opacity: 0.9 };
  if (percent >= 1) return { fill: '#f59e0b', opacity: 0.8 };
  return { fill: '#9ca3af', opacity: 0.6 };
}

/**
 * One direction of the loss step: the new losses since the last total join the
 * accumulator, and every whole realPacketsPerVisual of it becomes one shown loss while
 * a sprite can be marked. Answers the new accumulator and total.
 */
export function lossStep({ total, lastTotal, accumulator, perVisual, mark }) {
  const fresh = (total || 0) - lastTotal;
  if (fresh <= 0) return { accumulator, lastTotal };
  let acc = accumulator + fresh;
  while (acc >= perVisual) {
    if (!mark()) break;
    acc -= perVisual;
  }
  return { accumulator: acc, lastTotal: total || 0 };
}
