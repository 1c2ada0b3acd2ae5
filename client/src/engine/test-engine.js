// The browser side of the packet-loss test: one peer connection to the test server with
// one unordered, never-retransmitting data channel; numbered packets out, the server's
// echoes (with its received count s_rx) back; loss each way, RTT, jitter, rates and
// reordering computed from them. Touches no page element: everything leaves as events.
//
// Every continuation, timer and handler belongs to one test (the `currentTest` token) and
// to one connection and channel, and does nothing once they are no longer current, so a
// late answer, an old channel's close or an old timer can never reach the next test.

import { getServerUrl, stunUrlFor } from './addresses.js';
import {
  BOOTSTRAP_PACKETS,
  BOOTSTRAP_TIMEOUT,
  SMA_WINDOW_SIZE,
  adaptiveTimeout,
  applyRttSample,
  buildPacket,
  calculateSMA,
  intervalChange,
  INTERVAL_CHANGE_THRESHOLD,
  lossBetween,
  makePadding,
  messageText,
  optimalInterval,
  pairedCounts,
  parseEcho,
  reconnectDelay,
  trimHistory,
  wholeTestLoss,
} from './measure.js';

export { getServerUrl };

export const CONNECTION_TIMEOUT_MS = 30000;
const START_PAUSE_MS = 100;
const ICE_WAIT_START_MS = 2000;
const ICE_WAIT_RECONNECT_MS = 5000;
const CHANNEL_LABEL = 'udp-test';
const CHANNEL_OPTIONS = { ordered: false, maxRetransmits: 0 };

export const BUFFER_THRESHOLD = 16 * 1024 * 1024;
export const BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
export const MAX_QUEUE_SIZE = 1000;
const UNLIMITED_RECORD_GRACE_MS = 5000;

const PPS_WINDOW_MS = 1000;
const METRICS_TICK_MS = 200;
const MAX_OUT_OF_ORDER_GAP = 1000;

export const GRACE_PERIOD_MS = 3000;
export const MAX_RECONNECT_ATTEMPTS = 10;

// Thrown inside a sequence whose test or connection is no longer current: it stops there.
const STALE = Symbol('stale');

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

function errorMessage(error) {
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export class TestEngine {
  /**
   * deps: optional stand-ins for the browser's RTCPeerConnection and fetch (tests);
   * by default the page's own, looked up when used.
   */
  constructor(deps = {}) {
    this.deps = deps;
    this.eventListeners = new Map();
    this.pc = null;
    this.dataChannel = null;
    this.testRunning = false;
    this.isCleanedUp = false;
    this.connectionTimeoutId = null;
    this.testConfig = null;
    this.currentTest = null;

    this.packets = new Map();
    this.serverRxCount = 0;
    this.serverRxSent = 0;
    this.channelStartSent = 0;
    this.packetPadding = null;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.sendInterval = null;
    this.sendingComplete = false;
    this.pendingTimers = new Set();

    this.stats = emptyStats();
    this.metricsInterval = null;
    this.resetMeasurements();

    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 0;
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    this.reconnectTimer = null;
  }

  // ---- events -------------------------------------------------------------------

  on(event, callback) {
    if (!this.eventListeners.has(event)) this.eventListeners.set(event, []);
    this.eventListeners.get(event).push(callback);
  }

  emit(event, payload) {
    const callbacks = this.eventListeners.get(event);
    if (!callbacks) return;
    for (const callback of [...callbacks]) {
      // A failing listener must not cut short the engine's own work (completion, cleanup).
      try {
        callback(payload);
      } catch (error) {
        console.error(`Listener of "${event}" failed:`, error);
      }
    }
  }

  // ---- test identity --------------------------------------------------------------

  isCurrent(test) {
    return test !== null && this.currentTest === test && this.testRunning && !this.isCleanedUp;
  }

  isUnlimitedRealtime() {
    return (
      this.testConfig !== null &&
      this.testConfig.calculationMode === 'realtime' &&
      this.testConfig.duration === Infinity
    );
  }

  /** A one-shot timer of the current test; cleanup cancels it. */
  later(ms, callback) {
    const test = this.currentTest;
    const id = setTimeout(() => {
      this.pendingTimers.delete(id);
      if (this.currentTest !== test || this.isCleanedUp) return;
      callback();
    }, ms);
    this.pendingTimers.add(id);
    return id;
  }

  // ---- connection and signalling ------------------------------------------------------

  getStunUrl() {
    const origin = globalThis.location ? globalThis.location.origin : 'null';
    return stunUrlFor(globalThis.SERVER_CONFIG, globalThis.STUN_CONFIG, origin);
  }

  setupPeerConnection() {
    const PeerConnection = this.deps.RTCPeerConnection || globalThis.RTCPeerConnection;
    const stun = this.getStunUrl();
    const pc = new PeerConnection({
      iceServers: stun ? [{ urls: stun }] : [],
      iceTransportPolicy: 'all',
      iceCandidatePoolSize: 2,
    });
    this.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === 'connected') {
        clearTimeout(this.connectionTimeoutId);
        this.connectionTimeoutId = null;
      } else if (state === 'failed' || state === 'closed') {
        this.handleConnectionLoss(`Connection ${state}`);
      }
    };
    return pc;
  }

  setupDataChannel(count, interval, duration) {
    const dc = this.pc.createDataChannel(CHANNEL_LABEL, { ...CHANNEL_OPTIONS });
    this.dataChannel = dc;
    dc.onopen = () => {
      if (dc !== this.dataChannel || !this.testRunning || this.isCleanedUp) return;
      this.startMetricsTick();
      const seconds =
        duration === null || duration === undefined ? (count * interval) / 1000 : duration;
      if (Number.isFinite(seconds)) {
        this.later(seconds * 1000 + BOOTSTRAP_TIMEOUT, () => {
          if (this.testRunning && !this.isCleanedUp) this.completeTest();
        });
      }
    };
    dc.onmessage = (event) => {
      if (dc !== this.dataChannel) return;
      this.handleMessage(event);
    };
    dc.onclose = () => {
      if (dc !== this.dataChannel) return;
      this.handleConnectionLoss('Data channel closed');
    };
    dc.onerror = (event) => {
      if (dc !== this.dataChannel) return;
      const detail = event && event.error ? errorMessage(event.error) : 'unknown error';
      this.handleConnectionLoss(`Data channel error: ${detail}`);
    };
    return dc;
  }

  handleConnectionLoss(message) {
    if (!this.testRunning || this.isCleanedUp) return;
    if (this.isUnlimitedRealtime()) {
      this.handleDisconnectionForRealtimeMax();
      return;
    }
    this.endWithError(message);
  }

  endWithError(message) {
    const test = this.currentTest;
    this.testRunning = false;
    this.emit('test:error', { message });
    // A listener may already have started the next test; leave that one alone.
    if (this.currentTest === test) this.cleanup();
  }

  async startTest(
    count,
    interval,
    direction = 'both',
    duration = null,
    packetSize = 100,
    autoInterval = false,
    calculationMode = 'cumulative',
    realtimeWindow = 10,
  ) {
    if (this.testRunning) return;
    this.cleanup();

    const test = {};
    this.currentTest = test;
    this.isCleanedUp = false;
    this.testRunning = true;
    this.testConfig = {
      count,
      interval,
      direction,
      duration,
      packetSize,
      calculationMode,
      realtimeWindow,
    };
    this.baseInterval = interval;
    this.autoIntervalEnabled = Boolean(autoInterval);
    this.autoIntervalAdjusted = false;
    this.calculationMode = calculationMode;
    this.realtimeWindowMs = realtimeWindow * 1000;
    this.packetPadding = makePadding(packetSize);
    this.resetSending();
    this.resetMeasurements();

    this.emit('test:started', { ...this.testConfig });
    this.emit('metrics:update', this.metricsPayload());

    await new Promise((resolve) => setTimeout(resolve, START_PAUSE_MS));
    if (!this.isCurrent(test)) return;

    try {
      this.connectionTimeoutId = setTimeout(() => {
        this.connectionTimeoutId = null;
        if (!this.isCurrent(test)) return;
        this.endWithError('Connection timeout - please check your network and firewall settings');
      }, CONNECTION_TIMEOUT_MS);

      this.setupPeerConnection();
      this.setupDataChannel(count, interval, duration);
      this.restartSendingWithInterval(interval);
      await this.exchangeOffer(test, 'start');
    } catch (error) {
      if (error === STALE || !this.isCurrent(test)) return;
      this.endWithError(`Failed to start: ${errorMessage(error)}`);
    }
  }

  /**
   * The offer/answer exchange on the current peer connection. The reconnection variant
   * waits longer for candidates and bounds the request, so that a hung server counts as
   * a failed attempt.
   */
  async exchangeOffer(test, variant) {
    const pc = this.pc;
    const reconnecting = variant === 'reconnect';
    const check = () => {
      if (!this.isCurrent(test) || this.pc !== pc) throw STALE;
      if (reconnecting && !this.wasDisconnected) throw STALE;
    };

    const offer = await pc.createOffer();
    check();
    await pc.setLocalDescription(offer);
    check();
    if (pc.iceGatheringState !== 'complete') {
      await this.waitForCandidates(pc, reconnecting ? ICE_WAIT_RECONNECT_MS : ICE_WAIT_START_MS, !reconnecting);
      check();
    }

    const fetchFn = this.deps.fetch || globalThis.fetch;
    const post = async (signal) => {
      const response = await fetchFn(getServerUrl('/webrtc/offer'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sdp: pc.localDescription }),
        signal,
      });
      check();
      if (response.status < 200 || response.status > 299) {
        throw new Error(`Server rejected offer: ${response.status}`);
      }
      return response.json();
    };
    const answer = reconnecting ? await this.withTimeout(post, CONNECTION_TIMEOUT_MS) : await post();
    check();
    await pc.setRemoteDescription(answer.sdp);
    check();
  }

  waitForCandidates(pc, waitMs, untilServerReflexive) {
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', onState);
        pc.removeEventListener('icecandidate', onCandidate);
        resolve();
      };
      const onState = () => {
        if (pc.iceGatheringState === 'complete') done();
      };
      const onCandidate = (event) => {
        const text = event && event.candidate && event.candidate.candidate;
        if (untilServerReflexive && typeof text === 'string' && text.includes('srflx')) done();
      };
      pc.addEventListener('icegatheringstatechange', onState);
      pc.addEventListener('icecandidate', onCandidate);
      timer = setTimeout(done, waitMs);
    });
  }

  /** Runs request(signal); rejects and aborts it when it takes longer than ms. */
  withTimeout(request, ms) {
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (controller) controller.abort();
        reject(new Error('Offer request timed out'));
      }, ms);
      request(controller ? controller.signal : undefined).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error) => {
          clearTimeout(timer);
          reject(error);
        },
      );
    });
  }

  closeConnection() {
    const dc = this.dataChannel;
    const pc = this.pc;
    this.dataChannel = null;
    this.pc = null;
    if (dc) {
      dc.onopen = dc.onmessage = dc.onclose = dc.onerror = null;
      try {
        dc.close();
      } catch {
        // already closed
      }
    }
    if (pc) {
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
  }

  cleanup() {
    this.isCleanedUp = true;
    this.testRunning = false;
    this.currentTest = null;
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;

    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopSendTimer();
    clearInterval(this.metricsInterval);
    this.metricsInterval = null;
    clearTimeout(this.connectionTimeoutId);
    this.connectionTimeoutId = null;
    for (const id of this.pendingTimers) clearTimeout(id);
    this.pendingTimers.clear();

    this.packetPadding = null;
    this.testConfig = null;
    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 0;
    this.statsHistory = [];
    this.sendQueue = [];
    this.isSendingPaused = false;

    this.closeConnection();
  }

  // ---- sending --------------------------------------------------------------------

  resetSending() {
    this.packets = new Map();
    this.serverRxCount = 0;
    this.serverRxSent = 0;
    this.channelStartSent = 0;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.sendingComplete = false;
  }

  stopSendTimer() {
    clearInterval(this.sendInterval);
    this.sendInterval = null;
  }

  restartSendingWithInterval(interval) {
    if (!this.testRunning || !this.dataChannel) return;
    this.stopSendTimer();
    this.baseInterval = interval;
    const id = setInterval(() => {
      if (!this.testRunning || this.sendInterval !== id) {
        clearInterval(id);
        if (this.sendInterval === id) this.sendInterval = null;
        return;
      }
      const count = this.testConfig.count;
      if (Number.isFinite(count) && this.stats.sent >= count) {
        this.stopSendTimer();
        return;
      }
      this.sendPacket();
    }, interval);
    this.sendInterval = id;
  }

  checkBackpressure() {
    const dc = this.dataChannel;
    if (!dc) return false;
    const buffered = dc.bufferedAmount;
    if (!this.isSendingPaused && buffered >= BUFFER_THRESHOLD) {
      this.isSendingPaused = true;
    } else if (this.isSendingPaused && buffered < BUFFER_LOW_WATERMARK) {
      this.isSendingPaused = false;
      this.processSendQueue();
    }
    return this.isSendingPaused;
  }

  sendPacket() {
    if (this.checkBackpressure()) {
      this.sendQueue.push(true);
      if (this.sendQueue.length > MAX_QUEUE_SIZE) this.sendQueue.shift();
      return;
    }
    this.sendPacketDirect();
  }

  processSendQueue() {
    while (this.sendQueue.length > 0 && !this.checkBackpressure()) {
      this.sendQueue.shift();
      this.sendPacketDirect();
    }
  }

  sendPacketDirect() {
    const dc = this.dataChannel;
    if (!dc || dc.readyState !== 'open') return;
    const seq = this.stats.sent;
    const now = Date.now();
    try {
      dc.send(buildPacket(seq, now, this.packetPadding));
    } catch {
      return;
    }
    this.stats.sent += 1;
    const record = { sent: now, received: false };
    this.packets.set(seq, record);

    const count = this.testConfig.count;
    if (Number.isFinite(count) && this.stats.sent >= count && !this.sendingComplete) {
      this.sendingComplete = true;
      this.emit('test:sending-complete', { count });
      this.later(GRACE_PERIOD_MS, () => {
        if (this.testRunning && !this.isCleanedUp) this.completeTest();
      });
    }
    this.emit('metrics:update', this.metricsPayload());

    if (count === Infinity) {
      this.later(this.getAdaptiveTimeout(), () => {
        if (this.packets.get(seq) !== record) return;
        this.later(UNLIMITED_RECORD_GRACE_MS, () => {
          if (this.packets.get(seq) === record && !record.received) this.packets.delete(seq);
        });
      });
    }
  }

  // ---- echoes ----------------------------------------------------------------------

  handleMessage(event) {
    if (this.isCleanedUp) return;
    const text = messageText(event && event.data);
    if (text === null) return;
    if (typeof text === 'string') {
      this.processEcho(text);
      return;
    }
    // A blob: other handlers run while it is read, so look again afterwards.
    const test = this.currentTest;
    const dc = this.dataChannel;
    text.then(
      (value) => {
        if (value === null || this.isCleanedUp || this.currentTest !== test) return;
        if (this.dataChannel !== dc) return;
        this.processEcho(value);
      },
      () => {},
    );
  }

  processEcho(text) {
    const echo = parseEcho(text);
    if (echo === null) return;
    if (echo.sRx !== null && echo.sRx > this.serverRxCount) {
      const count = echo.sRx - this.serverRxCount;
      this.serverRxCount = echo.sRx;
      // The count speaks for the packets up to this echo's own, not for those sent since.
      if (echo.seq !== null) this.serverRxSent = echo.seq + 1;
      if (this.testRunning) this.emit('packet:sent', { count, type: 'c2s' });
    }
    if (echo.seq === null) return;
    const record = this.packets.get(echo.seq);
    if (!record || record.received) return;
    record.received = true;
    this.stats.received += 1;
    // A wall clock stepped backwards must not give a negative round trip.
    this.updateRTT(Math.max(0, Date.now() - record.sent));
    this.applyOutOfOrder(echo.seq);
    if (this.testConfig && this.testConfig.count === Infinity) this.packets.delete(echo.seq);
    if (this.testRunning) this.emit('packet:received', { count: 1, type: 's2c' });
  }

  // ---- measurements ----------------------------------------------------------------

  resetMeasurements() {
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

  metricsPayload() {
    const payload = { ...this.stats };
    payload.rtt = this.displayRTT || 0;
    payload.interval = this.baseInterval || 0;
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

    if (this.rttSampleCount === BOOTSTRAP_PACKETS) {
      if (this.autoIntervalEnabled && !this.autoIntervalAdjusted) this.adjustPacketInterval();
      else this.enableLossTracking();
    }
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
      sent: this.channelStartSent,
      received: 0,
      serverRxCount: 0,
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.emit('loss-tracking:ready');
  }

  isRealtime() {
    return this.calculationMode === 'realtime';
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
    if (!this.testRunning) return true;
    const count = this.testConfig ? this.testConfig.count : Infinity;
    return Number.isFinite(count) && this.stats.sent >= count;
  }

  /** This moment's counts, paired (packets still in flight left out). */
  countsNow(now) {
    return pairedCounts({
      sent: this.stats.sent,
      serverRxCount: this.serverRxCount,
      serverRxSent: this.serverRxSent,
      received: this.stats.received,
      packets: this.packets,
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
    stats.serverRxCount = this.serverRxCount;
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

  startMetricsTick() {
    clearInterval(this.metricsInterval);
    const id = setInterval(() => {
      if (!this.testRunning || this.metricsInterval !== id) {
        clearInterval(id);
        if (this.metricsInterval === id) this.metricsInterval = null;
        return;
      }
      this.calculateLossStats();
      this.calculatePPS();
      this.calculateOutOfOrderStats();
      this.emit('metrics:update', this.metricsPayload());
    }, METRICS_TICK_MS);
    this.metricsInterval = id;
  }

  // ---- realtime window and automatic interval ----------------------------------------

  calculateRealtimeLoss() {
    const stats = this.stats;
    const base = this.baselineStats;
    const now = Date.now();
    const windowStart = now - this.realtimeWindowMs;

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
      this.autoIntervalEnabled &&
      this.smoothedRTT &&
      now - this.lastIntervalAdjustmentTime >= this.realtimeWindowMs
    ) {
      this.recheckAndAdjustInterval();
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
    for (const [seq, record] of this.packets) {
      if (record.sent < windowStart) this.packets.delete(seq);
    }

    const w = lossBetween(history[0], history[history.length - 1]);
    const total = lossBetween(base, counts);
    stats.c2sLost = Math.max(stats.c2sLost, total.c2s + base.priorC2SLost);
    stats.s2cLost = Math.max(stats.s2cLost, total.s2c + base.priorS2CLost);
    stats.lost = stats.c2sLost + stats.s2cLost;

    stats.windowSent = w.dSent;
    stats.windowServerRx = w.dRx;
    stats.serverRxCount = this.serverRxCount;
    stats.windowLost = w.c2s + w.s2c;
    stats.windowC2SLost = w.c2s;
    stats.windowS2CLost = w.s2c;
    stats.c2sLossPercent = w.c2sLossPercent;
    stats.s2cLossPercent = w.s2cLossPercent;
    stats.currentLoss = w.currentLoss;
  }

  getOptimalInterval() {
    return optimalInterval(this.smoothedRTT, this.baseInterval);
  }

  adjustPacketInterval() {
    if (this.autoIntervalAdjusted || !this.testRunning) return;
    const current = this.baseInterval;
    const optimal = this.getOptimalInterval();
    if (intervalChange(optimal, current) < INTERVAL_CHANGE_THRESHOLD) {
      this.enableLossTracking();
      return;
    }
    this.autoIntervalAdjusted = true;
    this.lastIntervalAdjustmentTime = Date.now();
    this.stopSendTimer();
    this.emit('interval:adjusted', { oldInterval: current, newInterval: optimal, rtt: this.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.enableLossTracking();
  }

  recheckAndAdjustInterval() {
    if (!this.testRunning || !this.autoIntervalEnabled) return;
    const current = this.baseInterval;
    const optimal = this.getOptimalInterval();
    if (intervalChange(optimal, current) < INTERVAL_CHANGE_THRESHOLD) {
      this.lastIntervalAdjustmentTime = Date.now();
      return;
    }
    this.stopSendTimer();
    this.emit('interval:adjusted', { oldInterval: current, newInterval: optimal, rtt: this.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.baselineStats = {
      ...this.countsNow(Date.now()),
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost,
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.lastIntervalAdjustmentTime = Date.now();
  }

  // ---- completion ------------------------------------------------------------------

  completeTest() {
    if (!this.testRunning || this.isCleanedUp) return;
    this.testRunning = false;
    if (this.lossTrackingReady) {
      this.calculateLossStats();
    } else {
      // Too few echoes for a baseline: judge the whole test rather than report no loss.
      Object.assign(
        this.stats,
        wholeTestLoss({
          sent: this.stats.sent,
          serverRx: this.serverRxCount,
          received: this.stats.received,
        }),
      );
      this.stats.serverRxCount = this.serverRxCount;
    }
    const test = this.currentTest;
    this.emit('metrics:update', this.metricsPayload());
    this.emit('test:completed', this.stats);
    if (this.currentTest === test) this.cleanup();
  }

  // ---- reconnection of an unlimited realtime test ----------------------------------------

  handleDisconnectionForRealtimeMax() {
    if (this.wasDisconnected) return;
    this.wasDisconnected = true;
    this.reconnectAttempt = 0;
    this.stopSendTimer();
    this.emit('test:disconnected', { sent: this.stats.sent, lost: this.stats.lost });
    this.attemptReconnection();
  }

  attemptReconnection() {
    if (!this.wasDisconnected || !this.testRunning) return;
    this.reconnectAttempt += 1;
    if (this.reconnectAttempt > MAX_RECONNECT_ATTEMPTS) {
      this.endWithError(
        `Connection lost. Failed to reconnect after ${MAX_RECONNECT_ATTEMPTS} attempts.`,
      );
      return;
    }
    const test = this.currentTest;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (!this.isCurrent(test)) return;
      try {
        await this.resumeTestAfterReconnection();
      } catch (error) {
        if (this.isCurrent(test)) this.attemptReconnection();
      }
    }, reconnectDelay(this.reconnectAttempt));
  }

  async resumeTestAfterReconnection() {
    if (!this.wasDisconnected) return;
    const test = this.currentTest;
    this.closeConnection();

    const stats = this.stats;
    this.packets = new Map();
    this.serverRxCount = 0;
    this.serverRxSent = stats.sent;
    this.channelStartSent = stats.sent;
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

    const { count, interval, duration } = this.testConfig;
    this.setupPeerConnection();
    this.setupDataChannel(count, interval, duration);
    await this.exchangeOffer(test, 'reconnect');

    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    if (this.smoothedRTT !== null && this.rttSampleCount >= BOOTSTRAP_PACKETS) {
      this.lossTrackingReady = true;
      this.emit('loss-tracking:ready');
    }
    this.emit('test:reconnected', {
      sent: stats.sent,
      lost: stats.lost,
      c2sLost: stats.c2sLost,
      s2cLost: stats.s2cLost,
    });
  }
}
