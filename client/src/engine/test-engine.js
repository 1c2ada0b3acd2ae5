// The browser side of the packet-loss test: one peer connection to the test server with
// one unordered, never-retransmitting data channel; numbered packets out, the server's
// echoes (with its received count s_rx) back; loss each way, RTT, jitter, rates and
// reordering computed from them. Touches no page element: everything leaves as events.
//
// TestEngine runs the test: its start, completion, errors, the automatic interval and
// the reconnection of an unlimited realtime test. The connection and signalling are in
// connection.js, the sending and echo reading in sender.js, the figures in
// measurements.js (their arithmetic in measure.js).
//
// Every continuation, timer and handler belongs to one test (the `currentTest` token) and
// to one connection and channel, and does nothing once they are no longer current, so a
// late answer, an old channel's close or an old timer can never reach the next test.

import { getServerUrl } from './addresses.js';
import { Connection, CONNECTION_TIMEOUT_MS, STALE, errorMessage } from './connection.js';
import {
  BOOTSTRAP_PACKETS,
  BOOTSTRAP_TIMEOUT,
  INTERVAL_CHANGE_THRESHOLD,
  intervalChange,
  makePadding,
  optimalInterval,
  reconnectDelay,
} from './measure.js';
import { Measurements } from './measurements.js';
import { Sender } from './sender.js';

export { getServerUrl, CONNECTION_TIMEOUT_MS };
export { BUFFER_THRESHOLD, BUFFER_LOW_WATERMARK, MAX_QUEUE_SIZE, GRACE_PERIOD_MS } from './sender.js';

const START_PAUSE_MS = 100;
const METRICS_TICK_MS = 200;
export const MAX_RECONNECT_ATTEMPTS = 10;

// The state of the engine's parts, readable (and for tests settable) on the engine itself.
const SENDER_FIELDS = [
  'packets', 'serverRxCount', 'serverRxSent', 'packetPadding', 'sendQueue', 'isSendingPaused', 'sendInterval',
  'sendingComplete',
];
const MEASUREMENT_FIELDS = [
  'stats', 'smoothedRTT', 'rttVariance', 'rttSampleCount', 'lastRTT', 'rttHistory', 'jitterHistory', 'displayRTT',
  'displayJitter', 'ppsHistory', 'lastReceivedSeq', 'lossTrackingReady', 'baselineStats', 'statsHistory',
  'outOfOrderHistory',
];

export class TestEngine {
  /**
   * deps: optional stand-ins for the browser's RTCPeerConnection and fetch (tests);
   * by default the page's own, looked up when used.
   */
  constructor(deps = {}) {
    this.eventListeners = new Map();
    this.testRunning = false;
    this.isCleanedUp = false;
    this.connectionTimeoutId = null;
    this.testConfig = null;
    this.currentTest = null;
    this.pendingTimers = new Set();
    this.metricsInterval = null;

    this.connection = new Connection(this, deps);
    this.sender = new Sender(this);
    this.measurements = new Measurements(this);

    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 0;
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    this.reconnectTimer = null;
  }

  get pc() {
    return this.connection.pc;
  }

  get dataChannel() {
    return this.connection.dataChannel;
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

  // ---- start, connection events and endings ---------------------------------------------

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
    this.sender.packetPadding = makePadding(packetSize);
    this.sender.reset();
    this.measurements.reset();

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

      this.connection.setupPeerConnection();
      this.connection.setupDataChannel(count, interval, duration);
      this.restartSendingWithInterval(interval);
      await this.connection.exchangeOffer(test, 'start');
    } catch (error) {
      if (error === STALE || !this.isCurrent(test)) return;
      this.endWithError(`Failed to start: ${errorMessage(error)}`);
    }
  }

  onConnected() {
    clearTimeout(this.connectionTimeoutId);
    this.connectionTimeoutId = null;
  }

  onChannelOpen(count, interval, duration) {
    if (!this.testRunning || this.isCleanedUp) return;
    this.startMetricsTick();
    const seconds = duration === null || duration === undefined ? (count * interval) / 1000 : duration;
    if (Number.isFinite(seconds)) {
      this.later(seconds * 1000 + BOOTSTRAP_TIMEOUT, () => {
        if (this.testRunning && !this.isCleanedUp) this.completeTest();
      });
    }
  }

  handleMessage(event) {
    this.sender.handleMessage(event);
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

    this.sender.packetPadding = null;
    this.testConfig = null;
    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 0;
    this.measurements.statsHistory = [];
    this.sender.sendQueue = [];
    this.sender.isSendingPaused = false;

    this.connection.close();
  }

  // ---- sending and figures ------------------------------------------------------------

  stopSendTimer() {
    this.sender.stopTimer();
  }

  restartSendingWithInterval(interval) {
    this.sender.restart(interval);
  }

  metricsPayload() {
    return this.measurements.metricsPayload();
  }

  getAdaptiveTimeout() {
    return this.measurements.getAdaptiveTimeout();
  }

  enableLossTracking() {
    this.measurements.enableLossTracking();
  }

  calculateLossStats() {
    this.measurements.calculateLossStats();
  }

  startMetricsTick() {
    clearInterval(this.metricsInterval);
    const id = setInterval(() => {
      if (!this.testRunning || this.metricsInterval !== id) {
        clearInterval(id);
        if (this.metricsInterval === id) this.metricsInterval = null;
        return;
      }
      const m = this.measurements;
      m.calculateLossStats();
      m.calculatePPS();
      m.calculateOutOfOrderStats();
      this.emit('metrics:update', this.metricsPayload());
    }, METRICS_TICK_MS);
    this.metricsInterval = id;
  }

  // ---- automatic interval --------------------------------------------------------------

  /** The 10th RTT sample: the interval check when it is automatic, then loss tracking. */
  onBootstrapDone() {
    if (this.autoIntervalEnabled && !this.autoIntervalAdjusted) this.adjustPacketInterval();
    else this.enableLossTracking();
  }

  getOptimalInterval() {
    return optimalInterval(this.measurements.smoothedRTT, this.baseInterval);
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
    this.emit('interval:adjusted', { oldInterval: current, newInterval: optimal, rtt: this.measurements.smoothedRTT });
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
    this.emit('interval:adjusted', { oldInterval: current, newInterval: optimal, rtt: this.measurements.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.measurements.rebaseline();
    this.lastIntervalAdjustmentTime = Date.now();
  }

  // ---- completion ------------------------------------------------------------------

  completeTest() {
    if (!this.testRunning || this.isCleanedUp) return;
    this.testRunning = false;
    this.measurements.calculateFinalStats();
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
    this.connection.close();

    const stats = this.stats;
    this.sender.newChannel(stats.sent);
    this.measurements.newChannel();

    const { count, interval, duration } = this.testConfig;
    this.connection.setupPeerConnection();
    this.connection.setupDataChannel(count, interval, duration);
    await this.connection.exchangeOffer(test, 'reconnect');

    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const m = this.measurements;
    if (m.smoothedRTT !== null && m.rttSampleCount >= BOOTSTRAP_PACKETS) {
      m.lossTrackingReady = true;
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

for (const [part, fields] of [['sender', SENDER_FIELDS], ['measurements', MEASUREMENT_FIELDS]]) {
  for (const field of fields) {
    Object.defineProperty(TestEngine.prototype, field, {
      get() {
        return this[part][field];
      },
      set(value) {
        this[part][field] = value;
      },
    });
  }
}
