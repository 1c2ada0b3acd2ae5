// Pure arithmetic of the test engine: packets, echoes, RTT and jitter, time-outs,
// loss, the automatic interval and the reconnection back-off. The engine class calls
// these with its own state, so every formula can be checked on its own.

export const FILLER_BASE = 30;
export const SMA_WINDOW_SIZE = 5;
export const BOOTSTRAP_PACKETS = 10;
export const BOOTSTRAP_TIMEOUT = 5000;
export const MIN_TIMEOUT = 1000;
export const MIN_INTERVAL = 15;
export const MAX_INTERVAL = 500;
export const RTT_MULTIPLIER = 0.5;
export const INTERVAL_CHANGE_THRESHOLD = 0.2;
export const MAX_RECONNECT_DELAY_MS = 30000;

const JITTER_GAIN = 1 / 16;
const ALPHA = 0.125;
const BETA = 0.25;

/** The filler text of a test packet, or null when the packet needs none. */
export function makePadding(packetSize) {
  const length = Math.max(0, packetSize - FILLER_BASE);
  return length > 0 ? 'x'.repeat(length) : null;
}

/** One test packet as compact JSON, members in wire order. */
export function buildPacket(seq, timestamp, padding) {
  const packet = { seq, timestamp };
  if (padding) packet.data = padding;
  return JSON.stringify(packet);
}

const utf8 = new TextDecoder('utf-8');

/**
 * The text of a data-channel message: a string as is, an ArrayBuffer decoded as UTF-8,
 * a Blob as a promise of its text; null for any other form or for empty text.
 */
export function messageText(data) {
  if (typeof data === 'string') return data.length > 0 ? data : null;
  if (data instanceof ArrayBuffer) {
    const text = utf8.decode(data);
    return text.length > 0 ? text : null;
  }
  if (typeof Blob !== 'undefined' && data instanceof Blob) {
    return data.text().then((text) => (text.length > 0 ? text : null));
  }
  return null;
}

/** The members of an echo that the engine reads, or null when the text is no echo. */
export function parseEcho(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return {
    seq: Number.isInteger(value.seq) ? value.seq : null,
    sRx: Number.isInteger(value.s_rx) ? value.s_rx : null,
  };
}

/** Mean of a history; rounded (halves upwards) when asked. */
export function calculateSMA(history, round) {
  if (history.length === 0) return 0;
  const mean = history.reduce((sum, v) => sum + v, 0) / history.length;
  return round ? Math.round(mean) : mean;
}

/** Drops the oldest entries beyond the maximum length, in place. */
export function trimHistory(history, maxLength) {
  while (history.length > maxLength) history.shift();
  return history;
}

/**
 * One RTT sample applied to {smoothedRTT, rttVariance, lastRTT, jitter, rttSampleCount}
 * (jitter gain 1/16; smoothed RTT and deviation with the gains and order of RFC 6298).
 * Changes the state in place.
 */
export function applyRttSample(state, sample) {
  state.rttSampleCount += 1;
  if (state.lastRTT !== null) {
    state.jitter += (Math.abs(sample - state.lastRTT) - state.jitter) * JITTER_GAIN;
  }
  state.lastRTT = sample;
  if (state.smoothedRTT === null) {
    state.smoothedRTT = sample;
    state.rttVariance = sample / 2;
  } else {
    state.rttVariance = (1 - BETA) * state.rttVariance + BETA * Math.abs(sample - state.smoothedRTT);
    state.smoothedRTT = (1 - ALPHA) * state.smoothedRTT + ALPHA * sample;
  }
  return state;
}

/** The per-packet time-out: fixed during the bootstrap, then srtt + 4 x deviation, clamped. */
export function adaptiveTimeout(rttSampleCount, smoothedRTT, rttVariance) {
  if (rttSampleCount < BOOTSTRAP_PACKETS || smoothedRTT === null) return BOOTSTRAP_TIMEOUT;
  return Math.min(BOOTSTRAP_TIMEOUT, Math.max(MIN_TIMEOUT, smoothedRTT + 4 * rttVariance));
}

/**
 * The counts of one moment, paired so that each covers the same packets: the server's
 * count comes with the newest echo that raised it, so it speaks for the packets sent up to
 * and including that echo's packet (`serverRxSent`), not for those sent since. Of the
 * later ones, those unanswered and younger than the time-out are still in flight and left
 * out; the older ones count as sent and so, until a later echo shows otherwise, as lost
 * on the way out.
 * `packets` maps sequence numbers to records {sent: time, received}.
 */
export function pairedCounts({ sent, serverRxCount, serverRxSent, received, packets, now, timeout }) {
  let inFlight = 0;
  for (const [seq, record] of packets) {
    if (seq >= serverRxSent && !record.received && now - record.sent < timeout) inFlight += 1;
  }
  return { sent: sent - inFlight, serverRxCount, received };
}

/**
 * Loss between two paired counts {sent, serverRxCount, received}: client-to-server losses and
 * the total against the packets sent, server-to-client losses against those that reached
 * the server.
 */
export function lossBetween(from, to) {
  const dSent = to.sent - from.sent;
  const dRx = to.serverRxCount - from.serverRxCount;
  const dRecv = to.received - from.received;
  const c2s = Math.max(0, dSent - dRx);
  const s2c = Math.max(0, dRx - dRecv);
  let c2sRate = 0;
  let s2cRate = 0;
  if (dSent > 0) {
    c2sRate = c2s / dSent;
    s2cRate = dRx > 0 ? s2c / dRx : 0;
  }
  return {
    dSent,
    dRx,
    c2s,
    s2c,
    c2sLossPercent: Math.min(100, 100 * c2sRate),
    s2cLossPercent: Math.min(100, 100 * s2cRate),
    currentLoss: dSent > 0 ? Math.min(100, (100 * (c2s + s2c)) / dSent) : 0,
  };
}

/**
 * Loss over a whole test whose tracking never started (too few echoes for a baseline):
 * every packet still unanswered counts as lost, 100 % each way when nothing came back.
 */
export function wholeTestLoss({ sent, serverRx, received }) {
  const r = lossBetween({ sent: 0, serverRxCount: 0, received: 0 }, { sent, serverRxCount: serverRx, received });
  return {
    c2sLost: r.c2s,
    s2cLost: r.s2c,
    lost: r.c2s + r.s2c,
    c2sLossPercent: r.c2sLossPercent,
    s2cLossPercent: sent > 0 && serverRx === 0 ? 100 : r.s2cLossPercent,
    currentLoss: r.currentLoss,
  };
}

/** Half the smoothed RTT, clamped; the current interval while there is no RTT. */
export function optimalInterval(smoothedRTT, currentInterval) {
  if (smoothedRTT === null || smoothedRTT === undefined || smoothedRTT === 0) return currentInterval;
  return Math.min(MAX_INTERVAL, Math.max(MIN_INTERVAL, Math.round(RTT_MULTIPLIER * smoothedRTT)));
}

/** Relative change from the current interval to the optimum. */
export function intervalChange(optimal, current) {
  return Math.abs(optimal - current) / current;
}

/** Delay before reconnection attempt n (from 1). */
export function reconnectDelay(attempt) {
  return Math.min(1000 * 2 ** (attempt - 1), MAX_RECONNECT_DELAY_MS);
}
