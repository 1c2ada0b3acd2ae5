// The test engine's measurements: RTT and jitter, the adaptive time-out, the start of
// loss tracking after the bootstrap, loss each way (cumulative or over the realtime
// window), rates and reordering, all in the statistics record that "metrics:update"
// carries. The arithmetic is in measure.js; this keeps the state it works on.

import {
  BOOTSTRAP_PACKETS,
  SMA_WINDOW_SIZE,
  adaptiveTimeout,
  applyRttSample,
  calculateSMA,
  lossBetween,
  pairedCounts,
  trimHistory,
  wholeTestLoss,
} from './measure.js';

const PPS_WINDOW_MS = 1000;
const MAX_OUT_OF_ORDER_GAP = 1000;

function emptyStats() {
  return {
    sent: 0,
    received: 0,
    lost: 0,
    currentLoss: 0,
    c2sLost: 0,
    s2cLost: 0,
    c2sLossPercent: 0,
    s2cLossPercent: 0,
    jitter: 0,
    sentPPS: 0,
    receivedPPS: 0,
    outOfOrder: 0,
    outOfOrderPercent: 0,
  };
}

export class Measurements {
  /** engine: the TestEngine (test state, events, the sender's records and counts). */
  constructor(engine) {
    this.engine = engine;
    this.reset();
  }

  /** The measurement state of a new test. */
  reset() {
    this.stats = emptyStats();
    this.smoothedRTT = null;
    this.rttVariance = 0;
    this.rttSampleCount = 0;
    this.lastRTT = null;
    this.rttHistory = [];
    this.jitterHistory = [];
    this.displayRTT = 0;
    this.displayJitter = 0;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = 0;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    this.lastReceivedSeq = -1;
    this.lossTrackingReady = false;
    this.baselineStats = null;
    this.statsHistory = [];
    this.outOfOrderHistory = [];
  }

  /** A new channel of the same test: its counts start again, the totals and RTT stay. */
  newChannel() {
    const stats = this.stats;
    stats.received = 0;
    stats.c2sLossPercent = 0;
    stats.s2cLossPercent = 0;
    stats.currentLoss = 0;
    stats.outOfOrder = 0;
    stats.outOfOrderPercent = 0;
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.lastReceivedSeq = -1;
    this.lastPPSUpdate = Date.now();
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = 0;
    this.ppsHistory = { sent: [], received: [] };
    stats.sentPPS = 0;
    stats.receivedPPS = 0;
    this.baselineStats = {
      sent: stats.sent,
      received: 0,
      serverRxCount: 0,
      priorC2SLost: stats.c2sLost,
      priorS2CLost: stats.s2cLost,
    };
  }

  metricsPayload() {
    const payload = { ...this.stats };
    payload.rtt = this.displayRTT || 0;
    payload.interval = this.engine.baseInterval || 0;
    payload.jitter = this.displayJitter || 0;
    return payload;
  }

  updateRTT(sample) {
    const state = {
      rttSampleCount: this.rttSampleCount,
      lastRTT: this.lastRTT,
      jitter: this.stats.jitter,
      smoothedRTT: this.smoothedRTT,
      rttVariance: this.rttVariance,
    };
    applyRttSample(state, sample);
    this.rttSampleCount = state.rttSampleCount;
    this.lastRTT = state.lastRTT;
    this.stats.jitter = state.jitter;
    this.smoothedRTT = state.smoothedRTT;
    this.rttVariance = state.rttVariance;

    this.rttHistory.push(this.smoothedRTT);
    trimHistory(this.rttHistory, SMA_WINDOW_SIZE);
    this.jitterHistory.push(this.stats.jitter);
    trimHistory(this.jitterHistory, SMA_WINDOW_SIZE);
    this.displayRTT = calculateSMA(this.rttHistory, false);
    this.displayJitter = calculateSMA(this.jitterHistory, false);

    if (this.rttSampleCount === BOOTSTRAP_PACKETS) this.engine.onBootstrapDone();
  }

  getAdaptiveTimeout() {
    return adaptiveTimeout(this.rttSampleCount, this.smoothedRTT, this.rttVariance);
  }

  enableLossTracking() {
    if (this.lossTrackingReady) return;
    this.lossTrackingReady = true;
    // The channel's start is the one moment with nothing in flight, so its counts pair
    // exactly, and the bootstrap's losses are counted rather than estimated.
    this.baselineStats = {
      sent: this.engine.sender.channelStartSent,
      received: 0,
      serverRxCount: 0,
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.engine.emit('loss-tracking:ready');
  }

  /** Loss counts from this moment on (the realtime re-check after an interval change). */
  rebaseline() {
    this.baselineStats = {
      ...this.countsNow(Date.now()),
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
  }

  isRealtime() {
    return this.engine.calculationMode === 'realtime';
  }

  applyOutOfOrder(seq) {
    if (seq < this.lastReceivedSeq) {
      if (this.isRealtime() && this.lastReceivedSeq - seq > MAX_OUT_OF_ORDER_GAP) return;
      this.stats.outOfOrder += 1;
      if (this.isRealtime()) this.outOfOrderHistory.push({ timestamp: Date.now(), seq });
    } else {
      this.lastReceivedSeq = seq;
    }
  }

  /** Rates and reordering stop once a finite test has sent everything, or has ended. */
  ratesFrozen() {
    const engine = this.engine;
    if (!engine.testRunning) return true;
    const count = engine.testConfig ? engine.testConfig.count : Infinity;
    return Number.isFinite(count) && this.stats.sent >= count;
  }

  /** This moment's counts, paired (packets still in flight left out). */
  countsNow(now) {
    const sender = this.engine.sender;
    return pairedCounts({
      sent: this.stats.sent,
      serverRxCount: sender.serverRxCount,
      serverRxSent: sender.serverRxSent,
      received: this.stats.received,
      packets: sender.packets,
      now,
      timeout: this.getAdaptiveTimeout(),
    });
  }

  calculateLossStats() {
    const stats = this.stats;
    if (!this.lossTrackingReady) {
      stats.c2sLost = 0;
      stats.s2cLost = 0;
      stats.lost = 0;
      stats.c2sLossPercent = 0;
      stats.s2cLossPercent = 0;
      stats.currentLoss = 0;
      return;
    }
    if (this.isRealtime()) {
      this.calculateRealtimeLoss();
      return;
    }
    const base = this.baselineStats;
    const r = lossBetween(base, this.countsNow(Date.now()));
    stats.c2sLost = base.priorC2SLost + r.c2s;
    stats.s2cLost = base.priorS2CLost + r.s2c;
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.c2sLossPercent = r.c2sLossPercent;
    stats.s2cLossPercent = r.s2cLossPercent;
    stats.currentLoss = r.currentLoss;
    stats.serverRxCount = this.engine.sender.serverRxCount;
  }

  /** The figures of a test that has ended. */
  calculateFinalStats() {
    if (this.lossTrackingReady) {
      this.calculateLossStats();
      return;
    }
    // Too few echoes for a baseline: judge the whole test rather than report no loss.
    const serverRx = this.engine.sender.serverRxCount;
    Object.assign(this.stats, wholeTestLoss({ sent: this.stats.sent, serverRx, received: this.stats.received }));
    this.stats.serverRxCount = serverRx;
  }

  calculatePPS() {
    if (this.ratesFrozen()) return;
    const now = Date.now();
    const dt = now - this.lastPPSUpdate;
    if (dt < PPS_WINDOW_MS) return;
    const stats = this.stats;
    this.ppsHistory.sent.push(Math.round((1000 * (stats.sent - this.lastSentCount)) / dt));
    this.ppsHistory.received.push(Math.round((1000 * (stats.received - this.lastReceivedCount)) / dt));
    trimHistory(this.ppsHistory.sent, SMA_WINDOW_SIZE);
    trimHistory(this.ppsHistory.received, SMA_WINDOW_SIZE);
    stats.sentPPS = calculateSMA(this.ppsHistory.sent, true);
    stats.receivedPPS = calculateSMA(this.ppsHistory.received, true);
    this.lastPPSUpdate = now;
    this.lastSentCount = stats.sent;
    this.lastReceivedCount = stats.received;
  }

  windowOutOfOrderPercent() {
    const history = this.statsHistory;
    if (history.length < 2) return 0;
    const span = history[history.length - 1].received - history[0].received;
    return span === 0 ? 0 : (100 * this.stats.outOfOrder) / span;
  }

  calculateOutOfOrderStats() {
    if (this.ratesFrozen()) return;
    const stats = this.stats;
    if (this.isRealtime()) {
      stats.outOfOrderPercent = this.windowOutOfOrderPercent();
    } else {
      stats.outOfOrderPercent = stats.received === 0 ? 0 : (100 * stats.outOfOrder) / stats.received;
    }
  }

  calculateRealtimeLoss() {
    const engine = this.engine;
    const stats = this.stats;
    const base = this.baselineStats;
    const now = Date.now();
    const windowStart = now - engine.realtimeWindowMs;

    // Snapshots hold paired counts, so that both ends of the window leave out what was in
    // flight at their moment.
    const counts = this.countsNow(now);
    this.statsHistory.push({
      timestamp: now,
      sent: counts.sent - base.sent,
      received: counts.received - base.received,
      serverRxCount: counts.serverRxCount - base.serverRxCount,
    });
    this.statsHistory = this.statsHistory.filter((s) => s.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((e) => e.timestamp >= windowStart);
    stats.outOfOrder = this.outOfOrderHistory.length;
    if (!this.ratesFrozen()) stats.outOfOrderPercent = this.windowOutOfOrderPercent();

    if (
      engine.autoIntervalEnabled &&
      this.smoothedRTT &&
      now - engine.lastIntervalAdjustmentTime >= engine.realtimeWindowMs
    ) {
      engine.recheckAndAdjustInterval();
    }

    const history = this.statsHistory;
    if (history.length < 2) {
      stats.c2sLossPercent = 0;
      stats.s2cLossPercent = 0;
      stats.currentLoss = 0;
      stats.windowSent = 0;
      stats.windowServerRx = 0;
      stats.windowLost = 0;
      stats.windowC2SLost = 0;
      stats.windowS2CLost = 0;
      return;
    }
    const packets = engine.sender.packets;
    for (const [seq, record] of packets) {
      if (record.sent < windowStart) packets.delete(seq);
    }

    const w = lossBetween(history[0], history[history.length - 1]);
    const total = lossBetween(base, counts);
    stats.c2sLost = Math.max(stats.c2sLost, total.c2s + base.priorC2SLost);
    stats.s2cLost = Math.max(stats.s2cLost, total.s2c + base.priorS2CLost);
    stats.lost = stats.c2sLost + stats.s2cLost;

    stats.windowSent = w.dSent;
    stats.windowServerRx = w.dRx;
    stats.serverRxCount = engine.sender.serverRxCount;
    stats.windowLost = w.c2s + w.s2c;
    stats.windowC2SLost = w.c2s;
    stats.windowS2CLost = w.s2c;
    stats.c2sLossPercent = w.c2sLossPercent;
    stats.s2cLossPercent = w.s2cLossPercent;
    stats.currentLoss = w.currentLoss;
  }
}
