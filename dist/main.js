// client/src/engine/addresses.js
var STUN_PORT = 3478;
var PUBLIC_STUN_URL = "stun:stun.l.google.com:19302";
function configuredBase(serverConfig) {
  const base = serverConfig && serverConfig.baseUrl;
  return typeof base === "string" && base.length > 0 ? base : "";
}
function getServerUrl(path, serverConfig = globalThis.SERVER_CONFIG) {
  const base = configuredBase(serverConfig);
  if (base === "") return path;
  return (base.endsWith("/") ? base.slice(0, -1) : base) + path;
}
function stunUrlFor(serverConfig, stunConfig, origin) {
  if (stunConfig && stunConfig.enabled === false) return null;
  if (stunConfig && typeof stunConfig.url === "string" && stunConfig.url.length > 0) {
    return stunConfig.url;
  }
  const base = configuredBase(serverConfig) || origin;
  try {
    const url = new URL(base);
    if (url.hostname === "") throw new TypeError("no host");
    return `stun:${url.hostname}:${STUN_PORT}`;
  } catch {
    return PUBLIC_STUN_URL;
  }
}

// client/src/engine/measure.js
var FILLER_BASE = 30;
var SMA_WINDOW_SIZE = 5;
var BOOTSTRAP_PACKETS = 10;
var BOOTSTRAP_TIMEOUT = 5e3;
var MIN_TIMEOUT = 1e3;
var MIN_INTERVAL = 15;
var MAX_INTERVAL = 500;
var RTT_MULTIPLIER = 0.5;
var INTERVAL_CHANGE_THRESHOLD = 0.2;
var MAX_RECONNECT_DELAY_MS = 3e4;
var JITTER_GAIN = 1 / 16;
var ALPHA = 0.125;
var BETA = 0.25;
function makePadding(packetSize) {
  const length = Math.max(0, packetSize - FILLER_BASE);
  return length > 0 ? "x".repeat(length) : null;
}
function buildPacket(seq, timestamp, padding) {
  const packet = { seq, timestamp };
  if (padding) packet.data = padding;
  return JSON.stringify(packet);
}
var utf8 = new TextDecoder("utf-8");
function messageText(data) {
  if (typeof data === "string") return data.length > 0 ? data : null;
  if (data instanceof ArrayBuffer) {
    const text = utf8.decode(data);
    return text.length > 0 ? text : null;
  }
  if (typeof Blob !== "undefined" && data instanceof Blob) {
    return data.text().then((text) => text.length > 0 ? text : null);
  }
  return null;
}
function parseEcho(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  return {
    seq: Number.isInteger(value.seq) ? value.seq : null,
    sRx: Number.isInteger(value.s_rx) ? value.s_rx : null
  };
}
function calculateSMA(history, round) {
  if (history.length === 0) return 0;
  const mean = history.reduce((sum, v) => sum + v, 0) / history.length;
  return round ? Math.round(mean) : mean;
}
function trimHistory(history, maxLength) {
  while (history.length > maxLength) history.shift();
  return history;
}
function applyRttSample(state, sample) {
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
function adaptiveTimeout(rttSampleCount, smoothedRTT, rttVariance) {
  if (rttSampleCount < BOOTSTRAP_PACKETS || smoothedRTT === null) return BOOTSTRAP_TIMEOUT;
  return Math.min(BOOTSTRAP_TIMEOUT, Math.max(MIN_TIMEOUT, smoothedRTT + 4 * rttVariance));
}
function cumulativeLoss({ dSent, dRx, dRecv, inFlight, baselineSent, baselineRx }) {
  const c2s = Math.max(0, dSent - dRx - inFlight);
  const s2c = Math.max(0, dRx - dRecv);
  let c2sRate = 0;
  let s2cRate = 0;
  if (dSent > 0) {
    c2sRate = c2s / dSent;
    s2cRate = dRx > 0 ? s2c / dRx : 0;
  }
  const c2sLost = c2s + Math.round(baselineSent * c2sRate);
  const s2cLost = s2c + Math.round(baselineRx * s2cRate);
  return {
    c2sLost,
    s2cLost,
    lost: c2sLost + s2cLost,
    c2sLossPercent: Math.min(100, 100 * c2sRate),
    s2cLossPercent: Math.min(100, 100 * s2cRate),
    currentLoss: dSent > 0 ? Math.min(100, 100 * (c2s + s2c) / dSent) : 0
  };
}
function wholeTestLoss({ sent, serverRx, received }) {
  const c2sLost = Math.max(0, sent - serverRx);
  const s2cLost = Math.max(0, serverRx - received);
  let c2sLossPercent = 0;
  let s2cLossPercent = 0;
  if (sent > 0) {
    c2sLossPercent = Math.min(100, 100 * c2sLost / sent);
    s2cLossPercent = serverRx > 0 ? Math.min(100, 100 * s2cLost / serverRx) : 100;
  }
  return {
    c2sLost,
    s2cLost,
    lost: c2sLost + s2cLost,
    c2sLossPercent,
    s2cLossPercent,
    currentLoss: sent > 0 ? Math.min(100, 100 * (c2sLost + s2cLost) / sent) : 0
  };
}
function windowLoss({ dSent, dRx, dRecv, inFlight }) {
  const wC2S = Math.max(0, dSent - dRx - inFlight);
  const wS2C = Math.max(0, dRx - dRecv);
  let c2sRate = 0;
  let s2cRate = 0;
  if (dSent > 0) {
    c2sRate = wC2S / dSent;
    s2cRate = dRx > 0 ? wS2C / dRx : 0;
  }
  return {
    wC2S,
    wS2C,
    c2sLossPercent: Math.min(100, 100 * c2sRate),
    s2cLossPercent: Math.min(100, 100 * s2cRate),
    currentLoss: dSent > 0 ? Math.min(100, 100 * (wC2S + wS2C) / dSent) : 0
  };
}
function optimalInterval(smoothedRTT, currentInterval) {
  if (smoothedRTT === null || smoothedRTT === void 0 || smoothedRTT === 0) return currentInterval;
  return Math.min(MAX_INTERVAL, Math.max(MIN_INTERVAL, Math.round(RTT_MULTIPLIER * smoothedRTT)));
}
function intervalChange(optimal, current) {
  return Math.abs(optimal - current) / current;
}
function reconnectDelay(attempt) {
  return Math.min(1e3 * 2 ** (attempt - 1), MAX_RECONNECT_DELAY_MS);
}

// client/src/engine/test-engine.js
var CONNECTION_TIMEOUT_MS = 3e4;
var START_PAUSE_MS = 100;
var ICE_WAIT_START_MS = 2e3;
var ICE_WAIT_RECONNECT_MS = 5e3;
var CHANNEL_LABEL = "udp-test";
var CHANNEL_OPTIONS = { ordered: false, maxRetransmits: 0 };
var BUFFER_THRESHOLD = 16 * 1024 * 1024;
var BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
var MAX_QUEUE_SIZE = 1e3;
var UNLIMITED_RECORD_GRACE_MS = 5e3;
var PPS_WINDOW_MS = 1e3;
var METRICS_TICK_MS = 200;
var MAX_OUT_OF_ORDER_GAP = 1e3;
var GRACE_PERIOD_MS = 3e3;
var MAX_RECONNECT_ATTEMPTS = 10;
var STALE = /* @__PURE__ */ Symbol("stale");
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
    outOfOrderPercent: 0
  };
}
function errorMessage(error) {
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
var TestEngine = class {
  /**
   * deps: optional stand-ins for the browser's RTCPeerConnection and fetch (tests);
   * by default the page's own, looked up when used.
   */
  constructor(deps = {}) {
    this.deps = deps;
    this.eventListeners = /* @__PURE__ */ new Map();
    this.pc = null;
    this.dataChannel = null;
    this.testRunning = false;
    this.isCleanedUp = false;
    this.connectionTimeoutId = null;
    this.testConfig = null;
    this.currentTest = null;
    this.packets = /* @__PURE__ */ new Map();
    this.serverRxCount = 0;
    this.packetPadding = null;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.sendInterval = null;
    this.sendingComplete = false;
    this.pendingTimers = /* @__PURE__ */ new Set();
    this.stats = emptyStats();
    this.metricsInterval = null;
    this.resetMeasurements();
    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.calculationMode = "cumulative";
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
    return this.testConfig !== null && this.testConfig.calculationMode === "realtime" && this.testConfig.duration === Infinity;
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
    const origin = globalThis.location ? globalThis.location.origin : "null";
    return stunUrlFor(globalThis.SERVER_CONFIG, globalThis.STUN_CONFIG, origin);
  }
  setupPeerConnection() {
    const PeerConnection = this.deps.RTCPeerConnection || globalThis.RTCPeerConnection;
    const stun = this.getStunUrl();
    const pc = new PeerConnection({
      iceServers: stun ? [{ urls: stun }] : [],
      iceTransportPolicy: "all",
      iceCandidatePoolSize: 2
    });
    this.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === "connected") {
        clearTimeout(this.connectionTimeoutId);
        this.connectionTimeoutId = null;
      } else if (state === "failed" || state === "closed") {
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
      const seconds = duration === null || duration === void 0 ? count * interval / 1e3 : duration;
      if (Number.isFinite(seconds)) {
        this.later(seconds * 1e3 + BOOTSTRAP_TIMEOUT, () => {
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
      this.handleConnectionLoss("Data channel closed");
    };
    dc.onerror = (event) => {
      if (dc !== this.dataChannel) return;
      const detail = event && event.error ? errorMessage(event.error) : "unknown error";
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
    this.emit("test:error", { message });
    if (this.currentTest === test) this.cleanup();
  }
  async startTest(count, interval, direction = "both", duration = null, packetSize = 100, autoInterval = false, calculationMode = "cumulative", realtimeWindow = 10) {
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
      realtimeWindow
    };
    this.baseInterval = interval;
    this.autoIntervalEnabled = Boolean(autoInterval);
    this.autoIntervalAdjusted = false;
    this.calculationMode = calculationMode;
    this.realtimeWindowMs = realtimeWindow * 1e3;
    this.packetPadding = makePadding(packetSize);
    this.resetSending();
    this.resetMeasurements();
    this.emit("test:started", { ...this.testConfig });
    this.emit("metrics:update", this.metricsPayload());
    await new Promise((resolve) => setTimeout(resolve, START_PAUSE_MS));
    if (!this.isCurrent(test)) return;
    try {
      this.connectionTimeoutId = setTimeout(() => {
        this.connectionTimeoutId = null;
        if (!this.isCurrent(test)) return;
        this.endWithError("Connection timeout - please check your network and firewall settings");
      }, CONNECTION_TIMEOUT_MS);
      this.setupPeerConnection();
      this.setupDataChannel(count, interval, duration);
      this.restartSendingWithInterval(interval);
      await this.exchangeOffer(test, "start");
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
    const reconnecting = variant === "reconnect";
    const check = () => {
      if (!this.isCurrent(test) || this.pc !== pc) throw STALE;
      if (reconnecting && !this.wasDisconnected) throw STALE;
    };
    const offer = await pc.createOffer();
    check();
    await pc.setLocalDescription(offer);
    check();
    if (pc.iceGatheringState !== "complete") {
      await this.waitForCandidates(pc, reconnecting ? ICE_WAIT_RECONNECT_MS : ICE_WAIT_START_MS, !reconnecting);
      check();
    }
    const fetchFn = this.deps.fetch || globalThis.fetch;
    const post = async (signal) => {
      const response = await fetchFn(getServerUrl("/webrtc/offer"), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ sdp: pc.localDescription }),
        signal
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
        pc.removeEventListener("icegatheringstatechange", onState);
        pc.removeEventListener("icecandidate", onCandidate);
        resolve();
      };
      const onState = () => {
        if (pc.iceGatheringState === "complete") done();
      };
      const onCandidate = (event) => {
        const text = event && event.candidate && event.candidate.candidate;
        if (untilServerReflexive && typeof text === "string" && text.includes("srflx")) done();
      };
      pc.addEventListener("icegatheringstatechange", onState);
      pc.addEventListener("icecandidate", onCandidate);
      timer = setTimeout(done, waitMs);
    });
  }
  /** Runs request(signal); rejects and aborts it when it takes longer than ms. */
  withTimeout(request, ms) {
    const controller = typeof AbortController === "function" ? new AbortController() : null;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (controller) controller.abort();
        reject(new Error("Offer request timed out"));
      }, ms);
      request(controller ? controller.signal : void 0).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error) => {
          clearTimeout(timer);
          reject(error);
        }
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
      }
    }
    if (pc) {
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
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
    this.calculationMode = "cumulative";
    this.realtimeWindowMs = 0;
    this.statsHistory = [];
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.closeConnection();
  }
  // ---- sending --------------------------------------------------------------------
  resetSending() {
    this.packets = /* @__PURE__ */ new Map();
    this.serverRxCount = 0;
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
    if (!dc || dc.readyState !== "open") return;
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
      this.emit("test:sending-complete", { count });
      this.later(GRACE_PERIOD_MS, () => {
        if (this.testRunning && !this.isCleanedUp) this.completeTest();
      });
    }
    this.emit("metrics:update", this.metricsPayload());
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
    if (typeof text === "string") {
      this.processEcho(text);
      return;
    }
    const test = this.currentTest;
    const dc = this.dataChannel;
    text.then(
      (value) => {
        if (value === null || this.isCleanedUp || this.currentTest !== test) return;
        if (this.dataChannel !== dc) return;
        this.processEcho(value);
      },
      () => {
      }
    );
  }
  processEcho(text) {
    const echo = parseEcho(text);
    if (echo === null) return;
    if (echo.sRx !== null && echo.sRx > this.serverRxCount) {
      const count = echo.sRx - this.serverRxCount;
      this.serverRxCount = echo.sRx;
      if (this.testRunning) this.emit("packet:sent", { count, type: "c2s" });
    }
    if (echo.seq === null) return;
    const record = this.packets.get(echo.seq);
    if (!record || record.received) return;
    record.received = true;
    this.stats.received += 1;
    this.updateRTT(Math.max(0, Date.now() - record.sent));
    this.applyOutOfOrder(echo.seq);
    if (this.testConfig && this.testConfig.count === Infinity) this.packets.delete(echo.seq);
    if (this.testRunning) this.emit("packet:received", { count: 1, type: "s2c" });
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
      rttVariance: this.rttVariance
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
    this.baselineStats = {
      sent: this.stats.sent,
      received: this.stats.received,
      serverRxCount: this.serverRxCount,
      priorC2SLost: 0,
      priorS2CLost: 0
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.emit("loss-tracking:ready");
  }
  isRealtime() {
    return this.calculationMode === "realtime";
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
  countInFlight(now, minSeq) {
    const timeout = this.getAdaptiveTimeout();
    let inFlight = 0;
    for (const [seq, record] of this.packets) {
      if (seq >= minSeq && !record.received && now - record.sent < timeout) inFlight += 1;
    }
    return inFlight;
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
    const result = cumulativeLoss({
      dSent: stats.sent - base.sent,
      dRx: this.serverRxCount - base.serverRxCount,
      dRecv: stats.received - base.received,
      inFlight: this.countInFlight(Date.now(), base.sent),
      baselineSent: base.sent,
      baselineRx: base.serverRxCount
    });
    Object.assign(stats, result);
    stats.serverRxCount = this.serverRxCount;
  }
  calculatePPS() {
    if (this.ratesFrozen()) return;
    const now = Date.now();
    const dt = now - this.lastPPSUpdate;
    if (dt < PPS_WINDOW_MS) return;
    const stats = this.stats;
    this.ppsHistory.sent.push(Math.round(1e3 * (stats.sent - this.lastSentCount) / dt));
    this.ppsHistory.received.push(Math.round(1e3 * (stats.received - this.lastReceivedCount) / dt));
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
    return span === 0 ? 0 : 100 * this.stats.outOfOrder / span;
  }
  calculateOutOfOrderStats() {
    if (this.ratesFrozen()) return;
    const stats = this.stats;
    if (this.isRealtime()) {
      stats.outOfOrderPercent = this.windowOutOfOrderPercent();
    } else {
      stats.outOfOrderPercent = stats.received === 0 ? 0 : 100 * stats.outOfOrder / stats.received;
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
      this.emit("metrics:update", this.metricsPayload());
    }, METRICS_TICK_MS);
    this.metricsInterval = id;
  }
  // ---- realtime window and automatic interval ----------------------------------------
  calculateRealtimeLoss() {
    const stats = this.stats;
    const base = this.baselineStats;
    const now = Date.now();
    const windowStart = now - this.realtimeWindowMs;
    this.statsHistory.push({
      timestamp: now,
      sent: stats.sent - base.sent,
      received: stats.received - base.received,
      serverRxCount: this.serverRxCount - base.serverRxCount
    });
    this.statsHistory = this.statsHistory.filter((s) => s.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((e) => e.timestamp >= windowStart);
    stats.outOfOrder = this.outOfOrderHistory.length;
    if (!this.ratesFrozen()) stats.outOfOrderPercent = this.windowOutOfOrderPercent();
    if (this.autoIntervalEnabled && this.smoothedRTT && now - this.lastIntervalAdjustmentTime >= this.realtimeWindowMs) {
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
    const oldest = history[0];
    const newest = history[history.length - 1];
    const dSent = newest.sent - oldest.sent;
    const dRx = newest.serverRxCount - oldest.serverRxCount;
    const dRecv = newest.received - oldest.received;
    const timeout = this.getAdaptiveTimeout();
    let inFlight = 0;
    for (const [seq, record] of this.packets) {
      if (record.sent < windowStart) this.packets.delete(seq);
      else if (!record.received && now - record.sent < timeout) inFlight += 1;
    }
    const w = windowLoss({ dSent, dRx, dRecv, inFlight });
    const tSent = stats.sent - this.baselineStats.sent;
    const tRx = this.serverRxCount - this.baselineStats.serverRxCount;
    const tRecv = stats.received - this.baselineStats.received;
    const totalC2S = Math.max(0, tSent - tRx - inFlight) + this.baselineStats.priorC2SLost;
    const totalS2C = Math.max(0, tRx - tRecv) + this.baselineStats.priorS2CLost;
    stats.c2sLost = Math.max(stats.c2sLost, totalC2S);
    stats.s2cLost = Math.max(stats.s2cLost, totalS2C);
    stats.lost = stats.c2sLost + stats.s2cLost;
    stats.windowSent = dSent;
    stats.windowServerRx = dRx;
    stats.serverRxCount = this.serverRxCount;
    stats.windowLost = w.wC2S + w.wS2C;
    stats.windowC2SLost = w.wC2S;
    stats.windowS2CLost = w.wS2C;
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
    this.emit("interval:adjusted", { oldInterval: current, newInterval: optimal, rtt: this.smoothedRTT });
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
    this.emit("interval:adjusted", { oldInterval: current, newInterval: optimal, rtt: this.smoothedRTT });
    this.restartSendingWithInterval(optimal);
    this.baselineStats = {
      sent: this.stats.sent,
      received: this.stats.received,
      serverRxCount: this.serverRxCount,
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost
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
      Object.assign(
        this.stats,
        wholeTestLoss({
          sent: this.stats.sent,
          serverRx: this.serverRxCount,
          received: this.stats.received
        })
      );
      this.stats.serverRxCount = this.serverRxCount;
    }
    const test = this.currentTest;
    this.emit("metrics:update", this.metricsPayload());
    this.emit("test:completed", this.stats);
    if (this.currentTest === test) this.cleanup();
  }
  // ---- reconnection of an unlimited realtime test ----------------------------------------
  handleDisconnectionForRealtimeMax() {
    if (this.wasDisconnected) return;
    this.wasDisconnected = true;
    this.reconnectAttempt = 0;
    this.stopSendTimer();
    this.emit("test:disconnected", { sent: this.stats.sent, lost: this.stats.lost });
    this.attemptReconnection();
  }
  attemptReconnection() {
    if (!this.wasDisconnected || !this.testRunning) return;
    this.reconnectAttempt += 1;
    if (this.reconnectAttempt > MAX_RECONNECT_ATTEMPTS) {
      this.endWithError(
        `Connection lost. Failed to reconnect after ${MAX_RECONNECT_ATTEMPTS} attempts.`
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
    this.packets = /* @__PURE__ */ new Map();
    this.serverRxCount = 0;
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
      priorS2CLost: stats.s2cLost
    };
    const { count, interval, duration } = this.testConfig;
    this.setupPeerConnection();
    this.setupDataChannel(count, interval, duration);
    await this.exchangeOffer(test, "reconnect");
    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    if (this.smoothedRTT !== null && this.rttSampleCount >= BOOTSTRAP_PACKETS) {
      this.lossTrackingReady = true;
      this.emit("loss-tracking:ready");
    }
    this.emit("test:reconnected", {
      sent: stats.sent,
      lost: stats.lost,
      c2sLost: stats.c2sLost,
      s2cLost: stats.s2cLost
    });
  }
};

// client/src/main.js
var testEngine = new TestEngine();
window.addEventListener("pagehide", () => testEngine.cleanup());
