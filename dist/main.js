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

// client/src/engine/connection.js
var CONNECTION_TIMEOUT_MS = 3e4;
var ICE_WAIT_START_MS = 2e3;
var ICE_WAIT_RECONNECT_MS = 5e3;
var CHANNEL_LABEL = "udp-test";
var CHANNEL_OPTIONS = { ordered: false, maxRetransmits: 0 };
var STALE = /* @__PURE__ */ Symbol("stale");
function errorMessage(error) {
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
var Connection = class {
  /**
   * engine: the TestEngine, which gets onConnected, onChannelOpen, handleMessage and
   * handleConnectionLoss; deps: optional stand-ins for RTCPeerConnection and fetch.
   */
  constructor(engine, deps = {}) {
    this.engine = engine;
    this.deps = deps;
    this.pc = null;
    this.dataChannel = null;
  }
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
      iceCandidatePoolSize: 0
    });
    this.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === "connected") {
        this.engine.onConnected();
      } else if (state === "failed" || state === "closed") {
        this.engine.handleConnectionLoss(`Connection ${state}`);
      }
    };
    return pc;
  }
  setupDataChannel(count, interval, duration) {
    const dc = this.pc.createDataChannel(CHANNEL_LABEL, { ...CHANNEL_OPTIONS });
    this.dataChannel = dc;
    dc.onopen = () => {
      if (dc !== this.dataChannel) return;
      this.engine.onChannelOpen(count, interval, duration);
    };
    dc.onmessage = (event) => {
      if (dc !== this.dataChannel) return;
      this.engine.handleMessage(event);
    };
    dc.onclose = () => {
      if (dc !== this.dataChannel) return;
      this.engine.handleConnectionLoss("Data channel closed");
    };
    dc.onerror = (event) => {
      if (dc !== this.dataChannel) return;
      const detail = event && event.error ? errorMessage(event.error) : "unknown error";
      this.engine.handleConnectionLoss(`Data channel error: ${detail}`);
    };
    return dc;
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
      if (!this.engine.isCurrent(test) || this.pc !== pc) throw STALE;
      if (reconnecting && !this.engine.wasDisconnected) throw STALE;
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
  /** Closes the channel, then the peer connection, and forgets both and their events. */
  close() {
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
};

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
function pairedCounts({ sent, serverRxCount, serverRxSent, received, packets, now, timeout }) {
  let inFlight = 0;
  for (const [seq, record] of packets) {
    if (seq >= serverRxSent && !record.received && now - record.sent < timeout) inFlight += 1;
  }
  return { sent: sent - inFlight, serverRxCount, received };
}
function lossBetween(from, to) {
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
    currentLoss: dSent > 0 ? Math.min(100, 100 * (c2s + s2c) / dSent) : 0
  };
}
function wholeTestLoss({ sent, serverRx, received }) {
  const r = lossBetween({ sent: 0, serverRxCount: 0, received: 0 }, { sent, serverRxCount: serverRx, received });
  return {
    c2sLost: r.c2s,
    s2cLost: r.s2c,
    lost: r.c2s + r.s2c,
    c2sLossPercent: r.c2sLossPercent,
    s2cLossPercent: sent > 0 && serverRx === 0 ? 100 : r.s2cLossPercent,
    currentLoss: r.currentLoss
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

// client/src/engine/measurements.js
var PPS_WINDOW_MS = 1e3;
var MAX_OUT_OF_ORDER_GAP = 1e3;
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
var Measurements = class {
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
      priorS2CLost: stats.s2cLost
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
    if (this.rttSampleCount === BOOTSTRAP_PACKETS) this.engine.onBootstrapDone();
  }
  getAdaptiveTimeout() {
    return adaptiveTimeout(this.rttSampleCount, this.smoothedRTT, this.rttVariance);
  }
  enableLossTracking() {
    if (this.lossTrackingReady) return;
    this.lossTrackingReady = true;
    this.baselineStats = {
      sent: this.engine.sender.channelStartSent,
      received: 0,
      serverRxCount: 0,
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
    this.engine.emit("loss-tracking:ready");
  }
  /** Loss counts from this moment on (the realtime re-check after an interval change). */
  rebaseline() {
    this.baselineStats = {
      ...this.countsNow(Date.now()),
      priorC2SLost: this.stats.c2sLost,
      priorS2CLost: this.stats.s2cLost
    };
    this.statsHistory = [];
    this.outOfOrderHistory = [];
  }
  isRealtime() {
    return this.engine.calculationMode === "realtime";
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
      timeout: this.getAdaptiveTimeout()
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
  calculateRealtimeLoss() {
    const engine = this.engine;
    const stats = this.stats;
    const base = this.baselineStats;
    const now = Date.now();
    const windowStart = now - engine.realtimeWindowMs;
    const counts = this.countsNow(now);
    this.statsHistory.push({
      timestamp: now,
      sent: counts.sent - base.sent,
      received: counts.received - base.received,
      serverRxCount: counts.serverRxCount - base.serverRxCount
    });
    this.statsHistory = this.statsHistory.filter((s) => s.timestamp >= windowStart);
    this.outOfOrderHistory = this.outOfOrderHistory.filter((e) => e.timestamp >= windowStart);
    stats.outOfOrder = this.outOfOrderHistory.length;
    if (!this.ratesFrozen()) stats.outOfOrderPercent = this.windowOutOfOrderPercent();
    if (engine.autoIntervalEnabled && this.smoothedRTT && now - engine.lastIntervalAdjustmentTime >= engine.realtimeWindowMs) {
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
};

// client/src/engine/sender.js
var BUFFER_THRESHOLD = 16 * 1024 * 1024;
var BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
var MAX_QUEUE_SIZE = 1e3;
var GRACE_PERIOD_MS = 3e3;
var UNLIMITED_RECORD_GRACE_MS = 5e3;
var Sender = class {
  /** engine: the TestEngine (test state, events, timers, connection, measurements). */
  constructor(engine) {
    this.engine = engine;
    this.packetPadding = null;
    this.sendInterval = null;
    this.reset();
  }
  /** The sending state of a new test. */
  reset() {
    this.packets = /* @__PURE__ */ new Map();
    this.serverRxCount = 0;
    this.serverRxSent = 0;
    this.channelStartSent = 0;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.sendingComplete = false;
  }
  /** A new channel of the same test: its server count starts again, the numbering goes on. */
  newChannel(sent) {
    this.packets = /* @__PURE__ */ new Map();
    this.serverRxCount = 0;
    this.serverRxSent = sent;
    this.channelStartSent = sent;
  }
  stopTimer() {
    clearInterval(this.sendInterval);
    this.sendInterval = null;
  }
  restart(interval) {
    const engine = this.engine;
    if (!engine.testRunning || !engine.dataChannel) return;
    this.stopTimer();
    engine.baseInterval = interval;
    const id = setInterval(() => {
      if (!engine.testRunning || this.sendInterval !== id) {
        clearInterval(id);
        if (this.sendInterval === id) this.sendInterval = null;
        return;
      }
      const count = engine.testConfig.count;
      if (Number.isFinite(count) && engine.stats.sent >= count) {
        this.stopTimer();
        return;
      }
      this.sendPacket();
    }, interval);
    this.sendInterval = id;
  }
  checkBackpressure() {
    const dc = this.engine.dataChannel;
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
    const engine = this.engine;
    const dc = engine.dataChannel;
    if (!dc || dc.readyState !== "open") return;
    const stats = engine.stats;
    const seq = stats.sent;
    const now = Date.now();
    try {
      dc.send(buildPacket(seq, now, this.packetPadding));
    } catch {
      return;
    }
    stats.sent += 1;
    const record = { sent: now, sentAt: performance.now(), received: false };
    this.packets.set(seq, record);
    const count = engine.testConfig.count;
    if (Number.isFinite(count) && stats.sent >= count && !this.sendingComplete) {
      this.sendingComplete = true;
      engine.emit("test:sending-complete", { count });
      engine.later(GRACE_PERIOD_MS, () => {
        if (engine.testRunning && !engine.isCleanedUp) engine.completeTest();
      });
    }
    engine.emit("metrics:update", engine.metricsPayload());
    if (count === Infinity) {
      engine.later(engine.getAdaptiveTimeout(), () => {
        if (this.packets.get(seq) !== record) return;
        engine.later(UNLIMITED_RECORD_GRACE_MS, () => {
          if (this.packets.get(seq) === record && !record.received) this.packets.delete(seq);
        });
      });
    }
  }
  // ---- echoes ----------------------------------------------------------------------
  handleMessage(event) {
    const arrived = performance.now();
    const engine = this.engine;
    if (engine.isCleanedUp) return;
    const text = messageText(event && event.data);
    if (text === null) return;
    if (typeof text === "string") {
      this.processEcho(text, arrived);
      return;
    }
    const test = engine.currentTest;
    const dc = engine.dataChannel;
    text.then(
      (value) => {
        if (value === null || engine.isCleanedUp || engine.currentTest !== test) return;
        if (engine.dataChannel !== dc) return;
        this.processEcho(value, arrived);
      },
      () => {
      }
    );
  }
  processEcho(text, arrived) {
    const engine = this.engine;
    const echo = parseEcho(text);
    if (echo === null) return;
    if (echo.sRx !== null && echo.sRx > this.serverRxCount) {
      const count = echo.sRx - this.serverRxCount;
      this.serverRxCount = echo.sRx;
      if (echo.seq !== null) this.serverRxSent = echo.seq + 1;
      if (engine.testRunning) engine.emit("packet:sent", { count, type: "c2s" });
    }
    if (echo.seq === null) return;
    const record = this.packets.get(echo.seq);
    if (!record || record.received) return;
    record.received = true;
    engine.stats.received += 1;
    engine.measurements.updateRTT(arrived - record.sentAt);
    engine.measurements.applyOutOfOrder(echo.seq);
    if (engine.testConfig && engine.testConfig.count === Infinity) this.packets.delete(echo.seq);
    if (engine.testRunning) engine.emit("packet:received", { count: 1, type: "s2c" });
  }
};

// client/src/engine/test-engine.js
var START_PAUSE_MS = 100;
var METRICS_TICK_MS = 200;
var MAX_RECONNECT_ATTEMPTS = 10;
var SENDER_FIELDS = [
  "packets",
  "serverRxCount",
  "serverRxSent",
  "packetPadding",
  "sendQueue",
  "isSendingPaused",
  "sendInterval",
  "sendingComplete"
];
var MEASUREMENT_FIELDS = [
  "stats",
  "smoothedRTT",
  "rttVariance",
  "rttSampleCount",
  "lastRTT",
  "rttHistory",
  "jitterHistory",
  "displayRTT",
  "displayJitter",
  "ppsHistory",
  "lastReceivedSeq",
  "lossTrackingReady",
  "baselineStats",
  "statsHistory",
  "outOfOrderHistory"
];
var TestEngine = class {
  /**
   * deps: optional stand-ins for the browser's RTCPeerConnection and fetch (tests);
   * by default the page's own, looked up when used.
   */
  constructor(deps = {}) {
    this.eventListeners = /* @__PURE__ */ new Map();
    this.testRunning = false;
    this.isCleanedUp = false;
    this.connectionTimeoutId = null;
    this.testConfig = null;
    this.currentTest = null;
    this.pendingTimers = /* @__PURE__ */ new Set();
    this.metricsInterval = null;
    this.connection = new Connection(this, deps);
    this.sender = new Sender(this);
    this.measurements = new Measurements(this);
    this.baseInterval = null;
    this.autoIntervalEnabled = false;
    this.autoIntervalAdjusted = false;
    this.lastIntervalAdjustmentTime = 0;
    this.calculationMode = "cumulative";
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
  // ---- start, connection events and endings ---------------------------------------------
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
    this.sender.packetPadding = makePadding(packetSize);
    this.sender.reset();
    this.measurements.reset();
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
      this.connection.setupPeerConnection();
      this.connection.setupDataChannel(count, interval, duration);
      this.restartSendingWithInterval(interval);
      await this.connection.exchangeOffer(test, "start");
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
    const seconds = duration === null || duration === void 0 ? count * interval / 1e3 : duration;
    if (Number.isFinite(seconds)) {
      this.later(seconds * 1e3 + BOOTSTRAP_TIMEOUT, () => {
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
    this.emit("test:error", { message });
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
    this.calculationMode = "cumulative";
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
      this.emit("metrics:update", this.metricsPayload());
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
    this.emit("interval:adjusted", { oldInterval: current, newInterval: optimal, rtt: this.measurements.smoothedRTT });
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
    this.emit("interval:adjusted", { oldInterval: current, newInterval: optimal, rtt: this.measurements.smoothedRTT });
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
    this.connection.close();
    const stats = this.stats;
    this.sender.newChannel(stats.sent);
    this.measurements.newChannel();
    const { count, interval, duration } = this.testConfig;
    this.connection.setupPeerConnection();
    this.connection.setupDataChannel(count, interval, duration);
    await this.connection.exchangeOffer(test, "reconnect");
    this.restartSendingWithInterval(this.baseInterval);
    this.wasDisconnected = false;
    this.reconnectAttempt = 0;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const m = this.measurements;
    if (m.smoothedRTT !== null && m.rttSampleCount >= BOOTSTRAP_PACKETS) {
      m.lossTrackingReady = true;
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
for (const [part, fields] of [["sender", SENDER_FIELDS], ["measurements", MEASUREMENT_FIELDS]]) {
  for (const field of fields) {
    Object.defineProperty(TestEngine.prototype, field, {
      get() {
        return this[part][field];
      },
      set(value) {
        this[part][field] = value;
      }
    });
  }
}

// client/src/view/figures.js
var LAYOUTS = {
  HORIZONTAL: {
    viewBox: "0 0 710 320",
    clientPos: { x: 60, y: 160 },
    serverPos: { x: 650, y: 160 },
    pathC2S: "M 100 200 L 610 200",
    pathS2C: "M 610 120 L 100 120",
    graphPos: { x: 130, y: 60 },
    graphSize: { width: 450, height: 200 },
    statsPos: { x: 130, y: 10 },
    statsSize: { width: 450, height: 40 },
    packetStartC2S: { x: 130, y: 200 },
    packetEndC2S: { x: 580, y: 200 },
    packetStartS2C: { x: 580, y: 120 },
    packetEndS2C: { x: 140, y: 120 },
    vertical: false
  },
  VERTICAL: {
    viewBox: "0 0 360 380",
    clientPos: { x: 180, y: 80 },
    serverPos: { x: 180, y: 330 },
    pathC2S: "M 140 100 L 140 310",
    pathS2C: "M 220 310 L 220 100",
    graphPos: { x: 50, y: 150 },
    graphSize: { width: 280, height: 120 },
    statsPos: { x: 30, y: 10 },
    statsSize: { width: 300, height: 40 },
    packetStartC2S: { x: 140, y: 150 },
    packetEndC2S: { x: 140, y: 270 },
    packetStartS2C: { x: 220, y: 270 },
    packetEndS2C: { x: 220, y: 150 },
    vertical: true
  }
};
var CONFIG = {
  packetSpeed: 2,
  graphUpdateInterval: 200,
  maxGraphPoints: 40,
  yScale: 1,
  smaWindowSize: 25
};
var MIN_SENT_FOR_LOSS = 20;
function realPacketsPerVisual(interval) {
  return Math.max(1, Math.ceil(300 / interval));
}
function roundHalfAwayFromZero(x) {
  const r = Math.sign(x) * Math.round(Math.abs(x));
  return r === 0 ? 0 : r;
}
function directionSamples(record) {
  const enough = (record.sent || 0) >= MIN_SENT_FOR_LOSS;
  return {
    c2s: enough ? record.c2sLossPercent || 0 : 0,
    s2c: enough ? record.s2cLossPercent || 0 : 0
  };
}
function getDirectionalLoss(record, direction, calculationMode) {
  if ((record.sent || 0) < MIN_SENT_FOR_LOSS) return 0;
  if (direction === "c2s") return record.c2sLossPercent || 0;
  if (direction === "s2c") return record.s2cLossPercent || 0;
  if (calculationMode === "realtime") return record.currentLoss || 0;
  return (record.lost || 0) / record.sent * 100;
}
function meanOf(history) {
  if (history.length === 0) return 0;
  const mean = history.reduce((sum, v) => sum + v, 0) / history.length;
  return mean < 0.01 ? 0 : mean;
}
function axisRange(points) {
  const m = Math.max(...points);
  if (m <= 2) return { min: -5, max: 5 };
  const steps = [[5, 10], [10, 15], [15, 20], [20, 30], [30, 40], [50, 60]];
  for (const [limit, max] of steps) if (m <= limit) return { min: 0, max };
  return { min: 0, max: 100 };
}
function gridLines(min, max, width, height, vertical) {
  const lines = [];
  for (let i = 0; i <= 4; i++) {
    const y = height - i * height / 4;
    const labelled = !vertical || i % 2 === 0;
    const label = labelled ? `${roundHalfAwayFromZero(min + i * (max - min) / 4)}%` : null;
    lines.push({ y, width, label });
  }
  return { lines, yScale: height / (max - min) };
}
function graphPaths(points, min, yScale, width, height) {
  const step = width / (points.length - 1);
  const coords = points.map((value, i) => `${(i * step).toFixed(1)} ${(height - (value - min) * yScale).toFixed(1)} `);
  const line = `M ${coords.join("L ")}`;
  const lastX = ((points.length - 1) * step).toFixed(1);
  return { line, area: `${line}L ${lastX} ${height} L 0 ${height} Z` };
}
function statBoxes(layout) {
  const width = (layout.statsSize.width - 20) / 3;
  const height = layout.statsSize.height;
  const boxes = [
    { id: "sent", label: "Sent", color: "#4fc3f7", background: "rgba(79, 195, 247, 0.1)", initial: "0" },
    { id: "loss", label: "Total Loss", color: "#64ffda", background: "rgba(100, 255, 218, 0.1)", initial: "0%" },
    { id: "lost", label: "Lost", color: "#ff5252", background: "rgba(255, 82, 82, 0.1)", initial: "0" }
  ];
  return boxes.map((box, i) => ({
    ...box,
    x: layout.statsPos.x + i * (width + 10),
    y: layout.statsPos.y,
    width,
    height
  }));
}
function lossValue(currentLoss, completed) {
  const v = !completed && currentLoss < 0.01 ? 0 : currentLoss;
  return { text: `${Number(v.toFixed(1))}%`, fill: v > 20 ? "var(--loss-color)" : "var(--text-color)" };
}
function directionLabel(arrow, value, completed, normalFill) {
  const v = !completed && value < 0.01 ? 0 : value;
  return { text: `${arrow} ${v.toFixed(1)}%`, fill: v > 20 ? "#ff5252" : normalFill };
}
function networkLabelTexts(rtt, interval, jitter, stats) {
  return {
    "rtt-label": `RTT: ${rtt > 0 ? Math.round(rtt) : 0}ms`,
    "interval-label": `Interval: ${interval > 0 ? Number(interval.toFixed(1)) : 0}ms`,
    "jitter-label": `Jitter: ${jitter > 0 ? jitter.toFixed(1) : "0.0"}ms`,
    "sent-pps-label": `Sent: ${stats.sentPPS || 0} pps`,
    "received-pps-label": `Received: ${stats.receivedPPS || 0} pps`,
    "out-of-order-label": `Out-of-Order: ${(stats.outOfOrderPercent || 0).toFixed(1)}%`
  };
}
function outOfOrderLook(percent) {
  if (percent >= 5) return { fill: "#ef4444", opacity: 0.9 };
  if (percent >= 1) return { fill: "#f59e0b", opacity: 0.8 };
  return { fill: "#9ca3af", opacity: 0.6 };
}
function lossStep({ total, lastTotal, accumulator, perVisual, mark }) {
  const fresh = (total || 0) - lastTotal;
  if (fresh <= 0) return { accumulator, lastTotal };
  let acc = accumulator + fresh;
  while (acc >= perVisual) {
    if (!mark()) break;
    acc -= perVisual;
  }
  return { accumulator: acc, lastTotal: total || 0 };
}

// client/src/view/visualization-engine.js
var SVG_NS = "http://www.w3.org/2000/svg";
var TICK_MS = 16;
var BUCKET_MS = 500;
var SPRITE_MAX_AGE_MS = 2e4;
var MAX_PARTICLES = 50;
var MAX_METRICS_BUFFER_SIZE = 1e3;
function svg(doc, tag, attributes = {}) {
  const el2 = doc.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) el2.setAttribute(name, String(value));
  return el2;
}
var fmt1 = (n) => n.toFixed(1);
var Particle = class {
  constructor(view, x, y, color, random = Math.random) {
    this.view = view;
    this.invalid = !Number.isFinite(x) || !Number.isFinite(y);
    if (this.invalid) return;
    this.x = x;
    this.y = y;
    this.vx = (random() - 0.5) * 4;
    this.vy = (random() - 0.5) * 4;
    this.life = 1;
    this.decay = 0.05 + random() * 0.05;
    this.color = color;
    this.element = svg(view.doc, "circle", { r: 2 + random() * 2, fill: color });
    view.particlesGroup?.appendChild(this.element);
    this.updatePosition();
  }
  updatePosition() {
    this.element.setAttribute("cx", this.x);
    this.element.setAttribute("cy", this.y);
    this.element.setAttribute("opacity", Math.max(0, this.life));
  }
  update() {
    this.x += this.vx;
    this.y += this.vy;
    this.life -= this.decay;
    if (this.life <= 0) {
      this.element.remove();
      return false;
    }
    this.updatePosition();
    return true;
  }
};
var Packet = class {
  constructor(view, type) {
    this.view = view;
    this.type = type;
    this.progress = 0;
    this.lost = false;
    this.dead = false;
    this.success = false;
    this.willLose = false;
    this.lossPoint = null;
    this.lossTimestamp = null;
    this.creationTime = view.now();
    this.opacity = 1;
    this.color = type === "c2s" ? "var(--client-color)" : "var(--server-color)";
    const counter = type === "c2s" ? "c2sCount" : "s2cCount";
    this.label = view[counter] % 2 === 0 ? "0" : "1";
    view[counter] += 1;
    this.updateCoordinates();
    const doc = view.doc;
    this.group = svg(doc, "g", { opacity: this.opacity });
    this.rect = svg(doc, "rect", { x: -12, y: -12, width: 24, height: 24, rx: 4, fill: this.color });
    this.text = svg(doc, "text", { class: "packet-text", "font-size": "12" });
    this.text.textContent = this.label;
    this.group.append(this.rect, this.text);
    (type === "c2s" ? view.packetsC2S : view.packetsS2C)?.appendChild(this.group);
    this.x = this.start.x;
    this.y = this.start.y;
    this.updatePosition();
  }
  updateCoordinates() {
    const layout = this.view.currentLayout;
    this.start = this.type === "c2s" ? layout.packetStartC2S : layout.packetStartS2C;
    this.end = this.type === "c2s" ? layout.packetEndC2S : layout.packetEndS2C;
  }
  updatePosition() {
    this.group.setAttribute("transform", `translate(${fmt1(this.x)}, ${fmt1(this.y)})`);
  }
  forceLoss() {
    this.willLose = true;
    this.lossPoint = this.progress + 0.02;
  }
  kill() {
    this.dead = true;
    this.group.remove();
  }
  update() {
    const now = this.view.now();
    if (this.dead) {
      this.group.remove();
      return false;
    }
    if (now - this.creationTime > SPRITE_MAX_AGE_MS) {
      this.kill();
      return false;
    }
    this.updateCoordinates();
    if (this.lost) {
      if (this.lossTimestamp === null) this.lossTimestamp = now;
      if (now - this.lossTimestamp > 1e3) this.dead = true;
      return true;
    }
    const dx = this.end.x - this.start.x;
    const dy = this.end.y - this.start.y;
    const distance = Math.hypot(dx, dy);
    this.progress = Math.min(1, this.progress + CONFIG.packetSpeed / distance);
    this.x = this.start.x + dx * this.progress;
    this.y = this.start.y + dy * this.progress;
    if (Number.isNaN(this.x)) this.x = this.start.x;
    if (Number.isNaN(this.y)) this.y = this.start.y;
    this.updatePosition();
    if (this.willLose && this.progress >= this.lossPoint) {
      this.lost = true;
      this.lossTimestamp = now;
      this.group.classList.add("packet-lost");
      const cross = svg(this.view.doc, "text", {
        x: 0,
        y: 6,
        "text-anchor": "middle",
        fill: "#ffffff",
        "font-size": "28",
        "font-weight": "bold"
      });
      cross.textContent = "\xD7";
      this.group.appendChild(cross);
      this.spawnParticles(this.x, this.y, "#ef4444");
      setTimeout(() => {
        this.dead = true;
      }, 500);
      return true;
    }
    if (this.progress >= 1 && !this.success) {
      this.success = true;
      this.spawnParticles(this.end.x, this.end.y, "#10b981");
      this.group.classList.add("packet-success");
      this.text.textContent = "\u2713";
      setTimeout(() => {
        this.dead = true;
      }, 300);
    }
    return true;
  }
  spawnParticles(x, y, color, count = 8) {
    this.view.spawnParticles(x, y, color, count);
  }
};
var VisualizationEngine = class {
  /** options: document (default the page's), random (default Math.random), now (ms clock). */
  constructor(options = {}) {
    this.doc = options.document || globalThis.document;
    this.random = options.random || Math.random;
    this.now = options.now || (() => Date.now());
    const win = this.doc.defaultView;
    this.running = false;
    this.testCompleted = false;
    this.tabVisible = true;
    this.direction = null;
    this.calculationMode = "cumulative";
    this.realtimeWindowMs = 1e4;
    this.packets = [];
    this.particles = [];
    this.animationInterval = null;
    this.resetLaunchesAndLosses();
    this.realPacketsPerVisual = 1;
    this.stats = {};
    this.currentRTT = 0;
    this.currentInterval = 0;
    this.currentJitter = 0;
    this.showNetworkMetrics = false;
    this.graphData = new Array(CONFIG.maxGraphPoints).fill(0);
    this.yAxisMin = -5;
    this.yAxisMax = 5;
    this.lossHistory = [];
    this.c2sLossHistory = [];
    this.s2cLossHistory = [];
    this.metricsBuffer = [];
    this.metricsBufferProcessedCount = 0;
    this.lastGraphUpdate = 0;
    const root2 = this.doc.getElementById("quarvelin-root");
    const find = (id) => root2 ? root2.querySelector(`#${id}`) : null;
    this.root = root2;
    this.svg = find("main-svg");
    this.clientGroup = find("client-group");
    this.serverGroup = find("server-group");
    this.pathC2S = find("path-c2s");
    this.pathS2C = find("path-s2c");
    this.graphGroup = find("graph-group");
    this.graphBg = find("graph-bg");
    this.gridLinesGroup = find("grid-lines");
    this.axisLabels = find("axis-labels");
    this.graphLine = find("graph-line");
    this.graphArea = find("graph-area");
    this.watermark = find("watermark-text");
    this.statsGroup = find("stats-group");
    this.packetsC2S = find("packets-c2s");
    this.packetsS2C = find("packets-s2c");
    this.particlesGroup = find("particles-group");
    this.labels = /* @__PURE__ */ new Map();
    this.currentLayout = LAYOUTS.HORIZONTAL;
    this.applyLayout(LAYOUTS.HORIZONTAL);
    this.portrait = win.matchMedia ? win.matchMedia("(orientation: portrait)") : null;
    this.updateLayout();
    if (this.portrait) this.portrait.addEventListener("change", () => this.updateLayout());
    win.addEventListener("resize", () => this.updateLayout());
    this.doc.addEventListener("visibilitychange", () => this.onVisibilityChange(this.doc.visibilityState !== "hidden"));
  }
  // ---- layout ----
  updateLayout() {
    const layout = this.portrait && this.portrait.matches ? LAYOUTS.VERTICAL : LAYOUTS.HORIZONTAL;
    if (layout !== this.currentLayout) this.applyLayout(layout);
  }
  applyLayout(layout) {
    this.currentLayout = layout;
    this.svg?.setAttribute("viewBox", layout.viewBox);
    this.clientGroup?.setAttribute("transform", `translate(${layout.clientPos.x}, ${layout.clientPos.y})`);
    this.serverGroup?.setAttribute("transform", `translate(${layout.serverPos.x}, ${layout.serverPos.y})`);
    this.pathC2S?.setAttribute("d", layout.pathC2S);
    this.pathS2C?.setAttribute("d", layout.pathS2C);
    this.graphGroup?.setAttribute("transform", `translate(${layout.graphPos.x}, ${layout.graphPos.y})`);
    this.graphBg?.setAttribute("width", layout.graphSize.width);
    this.graphBg?.setAttribute("height", layout.graphSize.height);
    this.renderStats(layout);
    this.updateStatsUI();
    this.updateNetworkLabels();
    this.rebuildGrid();
    if (this.watermark) {
      this.watermark.setAttribute("x", layout.graphSize.width / 2);
      this.watermark.setAttribute("y", layout.graphSize.height / (layout.vertical ? 1.45 : 1.6));
    }
  }
  graphSize() {
    return this.currentLayout.graphSize || { width: 450, height: 200 };
  }
  // ---- animation ----
  startAnimationLoop() {
    if (this.animationInterval !== null) return;
    this.animationInterval = setInterval(() => this.loop(), TICK_MS);
  }
  stopAnimationLoop() {
    clearInterval(this.animationInterval);
    this.animationInterval = null;
  }
  loop() {
    try {
      const now = this.now();
      if (this.bucketStartTime === 0) this.bucketStartTime = now;
      if (now - this.bucketStartTime >= BUCKET_MS) {
        if (this.running) {
          this.scheduleLaunches("c2s", this.c2sBucketCount, now);
          this.scheduleLaunches("s2c", this.s2cBucketCount, now);
        }
        this.c2sBucketCount = 0;
        this.s2cBucketCount = 0;
        this.bucketStartTime = now;
      }
      this.visualSchedule.sort((a, b) => a.time - b.time);
      while (this.visualSchedule.length > 0 && this.visualSchedule[0].time <= now) {
        const { type } = this.visualSchedule.shift();
        this.packets.push(new Packet(this, type));
      }
      this.packets = this.packets.filter((p) => p.update());
      this.particles = this.particles.filter((p) => p.update());
    } catch {
    }
  }
  scheduleLaunches(type, bucketCount, now) {
    const n = Math.min(bucketCount, 1);
    if (n <= 0 || !(this.direction === "both" || this.direction === type)) return;
    for (let i = 0; i < n; i++) this.visualSchedule.push({ time: now + i * (BUCKET_MS / n), type });
  }
  spawnParticles(x, y, color, count = 8) {
    if (this.particles.length > MAX_PARTICLES) return;
    for (let i = 0; i < count; i++) {
      const particle = new Particle(this, x, y, color, this.random);
      if (!particle.invalid) this.particles.push(particle);
    }
  }
  updateVisualScaling(interval) {
    this.realPacketsPerVisual = realPacketsPerVisual(interval);
  }
  triggerVisualLoss(type) {
    const candidates = this.packets.filter(
      (p) => p.type === type && !p.lost && !p.success && !p.dead && !p.willLose && p.progress > 0.1 && p.progress < 0.9
    );
    if (candidates.length === 0) return false;
    candidates[Math.floor(this.random() * candidates.length)].forceLoss();
    return true;
  }
  // ---- engine events ----
  clearSprites() {
    for (const p of this.packets) p.group.remove();
    for (const p of this.particles) p.element.remove();
    this.packets = [];
    this.particles = [];
  }
  clearBufferAndHistories() {
    this.metricsBuffer = [];
    this.metricsBufferProcessedCount = 0;
    this.lossHistory = [];
    this.c2sLossHistory = [];
    this.s2cLossHistory = [];
  }
  /** Sprite counters, launch pacing and the loss animation, as at the start of a test. */
  resetLaunchesAndLosses() {
    this.c2sCount = 0;
    this.s2cCount = 0;
    this.c2sBucketCount = 0;
    this.s2cBucketCount = 0;
    this.bucketStartTime = 0;
    this.visualSchedule = [];
    this.lossTrackingReady = false;
    this.lastC2SLossTotal = 0;
    this.lastS2CLossTotal = 0;
    this.c2sLossAccumulator = 0;
    this.s2cLossAccumulator = 0;
  }
  onTestStarted(data = {}) {
    this.running = true;
    this.testCompleted = false;
    this.direction = data.direction || "both";
    this.calculationMode = data.calculationMode || "cumulative";
    this.realtimeWindowMs = (data.realtimeWindow || 10) * 1e3;
    this.clearSprites();
    this.graphData = new Array(CONFIG.maxGraphPoints).fill(0);
    this.clearBufferAndHistories();
    this.resetLaunchesAndLosses();
    this.updateVisualScaling(data.interval || 20);
    this.startAnimationLoop();
  }
  onTestCompleted(data) {
    this.stats = data;
    this.testCompleted = true;
    this.updateStatsUI();
    const check = setInterval(() => {
      if (this.packets.length === 0 && this.particles.length === 0) {
        clearInterval(check);
        this.running = false;
        this.stopAnimationLoop();
      }
    }, 100);
  }
  onPacketSent(data) {
    if (this.running && data.type === "c2s" && (this.direction === "both" || this.direction === "c2s")) {
      this.c2sBucketCount += data.count;
    }
  }
  onPacketReceived(data) {
    if (this.running && data.type === "s2c" && (this.direction === "both" || this.direction === "s2c")) {
      this.s2cBucketCount += data.count;
    }
  }
  onLossTrackingReady() {
    this.lossTrackingReady = true;
  }
  onDisconnected() {
    this.clearBufferAndHistories();
    this.lossTrackingReady = false;
  }
  onReconnected(data = {}) {
    this.lastC2SLossTotal = data.c2sLost || 0;
    this.lastS2CLossTotal = data.s2cLost || 0;
    this.c2sLossAccumulator = 0;
    this.s2cLossAccumulator = 0;
  }
  onVisibilityChange(visible) {
    if (!visible) {
      this.tabVisible = false;
      this.stopAnimationLoop();
      return;
    }
    this.tabVisible = true;
    if (!this.running) return;
    const now = this.now();
    this.bucketStartTime = now;
    this.lastGraphUpdate = now;
    this.visualSchedule = [];
    this.c2sBucketCount = 0;
    this.s2cBucketCount = 0;
    if (!this.testCompleted) {
      if (this.calculationMode === "realtime") {
        this.clearBufferAndHistories();
      } else if (this.metricsBuffer.length > this.metricsBufferProcessedCount) {
        this.backfillGraphFromBuffer();
        this.metricsBuffer = [];
        this.metricsBufferProcessedCount = 0;
      }
    }
    this.startAnimationLoop();
  }
  // ---- figures ----
  pushSample(record) {
    const samples = directionSamples(record);
    const push = (history, value) => {
      history.push(value);
      while (history.length > CONFIG.smaWindowSize) history.shift();
    };
    push(this.lossHistory, getDirectionalLoss(record, this.direction, this.calculationMode));
    push(this.c2sLossHistory, samples.c2s);
    push(this.s2cLossHistory, samples.s2c);
  }
  calculateSMA() {
    if (this.direction === "c2s") return meanOf(this.c2sLossHistory);
    if (this.direction === "s2c") return meanOf(this.s2cLossHistory);
    return meanOf(this.lossHistory);
  }
  pushGraphPoint(point) {
    this.graphData.shift();
    this.graphData.push(point);
  }
  onMetricsUpdate(record) {
    this.stats = record;
    if ("rtt" in record) this.currentRTT = record.rtt;
    if ("interval" in record && record.interval !== this.currentInterval) {
      this.currentInterval = record.interval;
      this.updateVisualScaling(this.currentInterval);
    }
    if ("jitter" in record) this.currentJitter = record.jitter;
    const now = this.now();
    if (this.running && !this.testCompleted) {
      if (this.metricsBuffer.length >= MAX_METRICS_BUFFER_SIZE) {
        this.metricsBuffer.splice(0, 200);
        this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - 200);
      }
      this.metricsBuffer.push({ timestamp: now, record: { ...record } });
      if (this.calculationMode === "realtime" && this.metricsBuffer.length > 100) {
        const oldest = now - 2 * this.realtimeWindowMs;
        const keep = this.metricsBuffer.filter((e) => e.timestamp >= oldest);
        const dropped = this.metricsBuffer.length - keep.length;
        this.metricsBuffer = keep;
        this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - dropped);
      }
      if (now - this.lastGraphUpdate >= CONFIG.graphUpdateInterval) {
        this.pushSample(record);
        const point = this.calculationMode === "realtime" ? meanOf(this.lossHistory.slice(-3)) : this.calculateSMA();
        this.pushGraphPoint(point);
        this.lastGraphUpdate = now;
        this.metricsBufferProcessedCount = this.metricsBuffer.length;
        if (this.tabVisible) this.updateGraphVisuals();
      }
    }
    if (!this.testCompleted && this.tabVisible) {
      this.updateStatsUI();
      this.updateNetworkLabels();
    }
    if (this.running && this.lossTrackingReady) {
      const c2s = lossStep({
        total: record.c2sLost,
        lastTotal: this.lastC2SLossTotal,
        accumulator: this.c2sLossAccumulator,
        perVisual: this.realPacketsPerVisual,
        mark: () => this.triggerVisualLoss("c2s")
      });
      this.c2sLossAccumulator = c2s.accumulator;
      this.lastC2SLossTotal = c2s.lastTotal;
      const s2c = lossStep({
        total: record.s2cLost,
        lastTotal: this.lastS2CLossTotal,
        accumulator: this.s2cLossAccumulator,
        perVisual: this.realPacketsPerVisual,
        mark: () => this.triggerVisualLoss("s2c")
      });
      this.s2cLossAccumulator = s2c.accumulator;
      this.lastS2CLossTotal = s2c.lastTotal;
    }
  }
  backfillGraphFromBuffer() {
    if (this.metricsBuffer.length <= this.metricsBufferProcessedCount) return;
    for (const entry of this.metricsBuffer.slice(this.metricsBufferProcessedCount)) {
      this.pushSample(entry.record);
      this.pushGraphPoint(this.calculateSMA());
    }
    this.metricsBufferProcessedCount = this.metricsBuffer.length;
    this.updateGraphVisuals();
    this.updateStatsUI();
  }
  renderStats(layout) {
    if (!this.statsGroup) return;
    this.statsGroup.replaceChildren();
    for (const box of statBoxes(layout)) {
      const g = svg(this.doc, "g");
      g.appendChild(svg(this.doc, "rect", {
        x: box.x,
        y: box.y,
        width: box.width,
        height: box.height,
        rx: 6,
        ry: 6,
        class: "stat-box-rect",
        fill: box.background,
        stroke: box.color
      }));
      const value = svg(this.doc, "text", {
        x: box.x + box.width / 2,
        y: box.y + box.height / 2 - 5,
        class: "stat-value-text",
        fill: box.color,
        id: `svg-stat-${box.id}`
      });
      value.textContent = box.initial;
      const label = svg(this.doc, "text", { x: box.x + box.width / 2, y: box.y + box.height / 2 + 12, class: "stat-label-text" });
      label.textContent = box.label;
      g.append(value, label);
      this.statsGroup.appendChild(g);
    }
  }
  shownDirectional(c2s, s2c) {
    if (this.testCompleted) return { c2s, s2c };
    if (this.calculationMode === "realtime") {
      const last3 = (h) => h.slice(-3);
      if (this.c2sLossHistory.length === 0) return { c2s, s2c };
      return { c2s: meanOf(last3(this.c2sLossHistory)), s2c: meanOf(last3(this.s2cLossHistory)) };
    }
    return { c2s: meanOf(this.c2sLossHistory), s2c: meanOf(this.s2cLossHistory) };
  }
  updateStatsUI() {
    const stats = { ...this.stats };
    const samples = directionSamples(stats);
    const shown = this.shownDirectional(samples.c2s, samples.s2c);
    if (this.direction === "c2s") stats.currentLoss = shown.c2s;
    if (this.direction === "s2c") stats.currentLoss = shown.s2c;
    const realtime = this.calculationMode === "realtime";
    let sent;
    let lost;
    if (this.direction === "s2c") sent = (realtime ? stats.windowServerRx : stats.serverRxCount) || 0;
    else sent = (realtime ? stats.windowSent : stats.sent) || 0;
    if (this.direction === "c2s") lost = (realtime ? stats.windowC2SLost : stats.c2sLost) || 0;
    else if (this.direction === "s2c") lost = (realtime ? stats.windowS2CLost : stats.s2cLost) || 0;
    else lost = (realtime ? stats.windowLost : stats.lost) || 0;
    const find = (id) => this.root?.querySelector(`#${id}`);
    const sentEl = find("svg-stat-sent");
    if (sentEl) sentEl.textContent = String(sent);
    const lostEl = find("svg-stat-lost");
    if (lostEl) lostEl.textContent = String(lost);
    const lossEl = find("svg-stat-loss");
    if (lossEl) {
      const look = lossValue(stats.currentLoss || 0, this.testCompleted);
      lossEl.textContent = look.text;
      lossEl.setAttribute("fill", look.fill);
    }
    this.updateDirectionalLossLabels(shown.c2s, shown.s2c);
  }
  label(id, parent, attributes) {
    let el2 = this.labels.get(id);
    if (!el2 && parent) {
      el2 = svg(this.doc, "text", { id, ...attributes });
      parent.appendChild(el2);
      this.labels.set(id, el2);
    }
    return el2;
  }
  updateDirectionalLossLabels(c2s, s2c) {
    const vertical = this.currentLayout.vertical;
    const common = { class: "directional-loss-label", "text-anchor": "middle", "font-size": "11", "font-weight": "bold", x: 0 };
    const rows = [
      ["c2s-loss-label", this.clientGroup, "\u2191", c2s, vertical ? 65 : -40, "#4fc3f7"],
      ["s2c-loss-label", this.serverGroup, "\u2193", s2c, vertical ? -35 : -40, "#64ffda"]
    ];
    for (const [id, parent, arrow, value, y, normal] of rows) {
      const el2 = this.label(id, parent, common);
      if (!el2) continue;
      const look = directionLabel(arrow, value, this.testCompleted, normal);
      el2.setAttribute("y", y);
      el2.setAttribute("fill", look.fill);
      el2.textContent = look.text;
      el2.style.display = this.direction === "both" ? "" : "none";
    }
  }
  setShowNetworkMetrics(flag) {
    this.showNetworkMetrics = Boolean(flag);
    this.updateNetworkLabels();
  }
  updateNetworkLabels() {
    const width = this.graphSize().width;
    const positions = {
      "rtt-label": ["start", 5, 10],
      "interval-label": ["start", 5, 36],
      "jitter-label": ["start", 5, 23],
      "sent-pps-label": ["end", width - 5, 10],
      "received-pps-label": ["end", width - 5, 23],
      "out-of-order-label": ["end", width - 5, 36]
    };
    const texts = networkLabelTexts(this.currentRTT, this.currentInterval, this.currentJitter, this.stats);
    const visible = this.running && this.showNetworkMetrics;
    for (const [id, [anchor, x, y]] of Object.entries(positions)) {
      const el2 = this.label(id, this.graphGroup, {
        class: "network-metric-label",
        "font-size": "10",
        "font-weight": "600",
        fill: "#9ca3af",
        opacity: "0.6"
      });
      if (!el2) continue;
      el2.style.display = visible ? "" : "none";
      if (!visible) continue;
      el2.setAttribute("text-anchor", anchor);
      el2.setAttribute("x", x);
      el2.setAttribute("y", y);
      el2.textContent = texts[id];
      if (id === "out-of-order-label") {
        const look = outOfOrderLook(this.stats.outOfOrderPercent || 0);
        el2.setAttribute("fill", look.fill);
        el2.setAttribute("opacity", look.opacity);
      }
    }
  }
  updateYAxisMax() {
    const range = axisRange(this.graphData);
    if (range.min !== this.yAxisMin || range.max !== this.yAxisMax) {
      this.yAxisMin = range.min;
      this.yAxisMax = range.max;
      this.rebuildGrid();
    }
  }
  rebuildGrid() {
    const { width, height } = this.graphSize();
    const grid = gridLines(this.yAxisMin, this.yAxisMax, width, height, this.currentLayout.vertical);
    this.gridLinesGroup?.replaceChildren();
    this.axisLabels?.replaceChildren();
    for (const line of grid.lines) {
      this.gridLinesGroup?.appendChild(svg(this.doc, "line", { x1: 0, y1: line.y, x2: width, y2: line.y, class: "grid-line" }));
      if (line.label !== null && this.axisLabels) {
        const text = svg(this.doc, "text", { x: -10, y: line.y, "text-anchor": "end", class: "axis-label", "dominant-baseline": "middle" });
        text.textContent = line.label;
        this.axisLabels.appendChild(text);
      }
    }
    CONFIG.yScale = grid.yScale;
  }
  updateGraphVisuals() {
    this.updateYAxisMax();
    const { width, height } = this.graphSize();
    const paths = graphPaths(this.graphData, this.yAxisMin, CONFIG.yScale, width, height);
    this.graphLine?.setAttribute("d", paths.line);
    this.graphArea?.setAttribute("d", paths.area);
  }
};

// client/src/page/errors.js
var HELP_URL = "http://www.halvenrook.example/faq.php";
var ERROR_CATALOG = {
  CONNECTION_FAILED: {
    title: "Connection Failed",
    message: "Unable to establish WebRTC connection.",
    technicalHelp: "WebRTC requires UDP traffic. Common ports: 3478 (STUN), 49152-65535 (media)"
  },
  CONNECTION_TIMEOUT: {
    title: "Connection Timeout",
    message: "Connection attempt timed out.",
    technicalHelp: "ICE negotiation took longer than 30 seconds"
  },
  DATA_CHANNEL_ERROR: {
    title: "Data Transfer Error",
    message: "Lost connection during test.",
    technicalHelp: "DataChannel failed due to network instability"
  }
};
var TOAST_MS = 3e3;
var TOAST_EXIT_MS = 300;
function element(doc, tag, className, text) {
  const el2 = doc.createElement(tag);
  if (className) el2.className = className;
  if (text !== void 0) el2.textContent = text;
  return el2;
}
var ErrorHandler = class _ErrorHandler {
  static mapErrorMessage(message) {
    const text = String(message).toLowerCase();
    if (text.includes("timeout")) return "CONNECTION_TIMEOUT";
    if (text.includes("datachannel") || text.includes("data channel")) return "DATA_CHANNEL_ERROR";
    return "CONNECTION_FAILED";
  }
  static root(doc) {
    return doc.getElementById("quarvelin-root");
  }
  static showError(errorType, technicalDetails, onRetry, doc = globalThis.document) {
    const root2 = _ErrorHandler.root(doc);
    if (!root2) return;
    const entry = ERROR_CATALOG[errorType] || ERROR_CATALOG.CONNECTION_FAILED;
    const old = root2.querySelector("#error-detail-modal");
    if (old) old.remove();
    const overlay = element(doc, "div", "error-modal-overlay");
    overlay.id = "error-detail-modal";
    const card = element(doc, "div", "error-modal-compact");
    const header = element(doc, "div", "error-modal-header");
    header.append(element(doc, "span", "error-icon", "\u26A0\uFE0F"), element(doc, "h3", null, entry.title));
    card.append(header, element(doc, "div", "error-modal-message", entry.message));
    if (entry.technicalHelp || technicalDetails) {
      const hint = element(doc, "div", "error-modal-technical-hint");
      if (entry.technicalHelp) hint.append(element(doc, "div", null, entry.technicalHelp));
      if (technicalDetails) hint.append(element(doc, "div", "error-detail", String(technicalDetails)));
      card.append(hint);
    }
    const actions = element(doc, "div", "error-modal-actions");
    if (onRetry) {
      const retry = element(doc, "button", "error-btn error-btn-retry", "Retry");
      retry.addEventListener("click", () => doc.defaultView.location.reload());
      actions.append(retry);
    }
    const learn = element(doc, "a", "error-btn error-btn-learn", "Learn More");
    learn.href = `${HELP_URL}#${errorType}`;
    learn.target = "_blank";
    learn.rel = "noopener";
    actions.append(learn);
    card.append(actions);
    overlay.append(card);
    root2.append(overlay);
  }
  static showToast(message, type = "info", doc = globalThis.document) {
    const root2 = _ErrorHandler.root(doc);
    if (!root2) return;
    const toast2 = element(doc, "div", `error-toast error-toast-${type}`, String(message));
    root2.append(toast2);
    setTimeout(() => {
      toast2.classList.add("fade-out");
      setTimeout(() => toast2.remove(), TOAST_EXIT_MS);
    }, TOAST_MS);
  }
};

// client/src/page/theme.js
function getSystemTheme(win = globalThis.window) {
  return win.matchMedia && win.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}
function getUrlParameter(name, win = globalThis.window) {
  return new URLSearchParams(win.location.search).get(name);
}
function getCookie(name, cookieText2 = globalThis.document.cookie) {
  try {
    let value = "";
    for (const pair of String(cookieText2).split("; ")) {
      const parts = pair.split("=");
      if (parts[0] === name) value = decodeURIComponent(parts[1] ?? "");
    }
    return value;
  } catch {
    return "";
  }
}
function cookieText(name, value, days = 365, now = Date.now()) {
  const expires = new Date(now + days * 24 * 60 * 60 * 1e3).toUTCString();
  return `${name}=${value}; expires=${expires}; path=/; SameSite=Lax`;
}
function setCookie(name, value, days = 365, doc = globalThis.document) {
  doc.cookie = cookieText(name, value, days);
}
function initialTheme(urlMode, cookieMode, systemTheme) {
  if (urlMode === "dark" || urlMode === "light") return urlMode;
  if (cookieMode) return cookieMode;
  return systemTheme;
}
function applyTheme(theme, silent, doc = globalThis.document) {
  const html = doc.documentElement;
  html.setAttribute("data-theme", theme);
  html.classList.toggle("dark", theme === "dark");
  const root2 = doc.getElementById("quarvelin-root");
  const button = root2 && root2.querySelector("#theme-btn");
  if (button) button.textContent = theme === "light" ? "Dark" : "Light";
  if (!silent) doc.defaultView.dispatchEvent(new doc.defaultView.CustomEvent("themeChanged", { detail: { theme } }));
}
function initializeTheme(doc = globalThis.document) {
  const win = doc.defaultView;
  applyTheme(initialTheme(getUrlParameter("mode", win), getCookie("mode", doc.cookie), getSystemTheme(win)), false, doc);
}
function attachThemeHandlers(doc = globalThis.document) {
  const win = doc.defaultView;
  const root2 = doc.getElementById("quarvelin-root");
  const button = root2 && root2.querySelector("#theme-btn");
  if (button) {
    button.addEventListener("click", () => {
      const next = doc.documentElement.getAttribute("data-theme") === "dark" ? "light" : "dark";
      applyTheme(next, false, doc);
      setCookie("mode", next, 365, doc);
    });
  }
  win.addEventListener("themeChanged", (event) => {
    const theme = event.detail && event.detail.theme;
    if (theme && theme !== doc.documentElement.getAttribute("data-theme")) applyTheme(theme, true, doc);
  });
}

// client/src/page/settings.js
var SETTINGS_VERSION = 2;
var STORAGE_KEY = "testSettings";
function defaultSettings() {
  return {
    version: SETTINGS_VERSION,
    preset: "default",
    duration: 30,
    direction: "both",
    packetInterval: 15.625,
    packetCount: 1920,
    packetSize: 100,
    autoInterval: true,
    showNetworkMetrics: false,
    calculationMode: null,
    realtimeWindow: 10
  };
}
var ERROR_MESSAGES = {
  OUT_OF_RANGE: "Value must be between {min} and {max}",
  POSITIVE_REQUIRED: "Value must be greater than 0",
  PLATFORM_LIMIT: "This value exceeds the platform limit of {max}",
  NAN_ERROR: "Invalid input - not a number"
};
function fill(key, values = {}) {
  return ERROR_MESSAGES[key].replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
}
var ok = (value) => ({ valid: true, value, error: null });
var fail = (key, values) => ({ valid: false, value: null, error: fill(key, values) });
var isInfinity = (value) => value === Infinity || value === "Infinity";
function wholeNumber(value) {
  return typeof value === "number" ? Math.trunc(value) : parseInt(value, 10);
}
var InputValidator = class _InputValidator {
  static validatePacketInterval(value) {
    const n = typeof value === "number" ? value : parseFloat(value);
    if (Number.isNaN(n)) return fail("NAN_ERROR");
    if (n <= 0) return fail("POSITIVE_REQUIRED");
    if (n > 1e4) return fail("OUT_OF_RANGE", { min: 0, max: 1e4 });
    return ok(n);
  }
  static validatePacketSize(value, platform2 = "web") {
    const n = wholeNumber(value);
    const max = platform2 === "self" ? 9e3 : 1500;
    if (Number.isNaN(n)) return fail("NAN_ERROR");
    if (n < 50 || n > max) return fail("OUT_OF_RANGE", { min: 50, max });
    return ok(n);
  }
  static validatePacketCount(value, platform2 = "web") {
    if (isInfinity(value)) return platform2 === "self" ? ok(Infinity) : fail("PLATFORM_LIMIT", { max: "6000" });
    const n = wholeNumber(value);
    if (Number.isNaN(n)) return fail("NAN_ERROR");
    if (n <= 0) return fail("POSITIVE_REQUIRED");
    if (platform2 !== "self" && n > 6e3) return fail("PLATFORM_LIMIT", { max: 6e3 });
    return ok(n);
  }
  static validateDuration(value, platform2 = "web") {
    if (isInfinity(value)) return platform2 === "self" ? ok(Infinity) : fail("PLATFORM_LIMIT", { max: "300 seconds" });
    const n = wholeNumber(value);
    const max = platform2 === "self" ? 3600 : 300;
    if (Number.isNaN(n)) return fail("NAN_ERROR");
    if (n < 1 || n > max) return fail("OUT_OF_RANGE", { min: 1, max });
    return ok(n);
  }
  static validateRealtimeWindow(value) {
    const n = wholeNumber(value);
    if (Number.isNaN(n)) return fail("NAN_ERROR");
    if (n < 5 || n > 60) return fail("OUT_OF_RANGE", { min: 5, max: 60 });
    return ok(n);
  }
  static validateSettings(settings, platform2 = "web") {
    const checks = [
      ["packetInterval", (v) => _InputValidator.validatePacketInterval(v)],
      ["packetSize", (v) => _InputValidator.validatePacketSize(v, platform2)],
      ["packetCount", (v) => _InputValidator.validatePacketCount(v, platform2)],
      ["duration", (v) => _InputValidator.validateDuration(v, platform2)],
      ["realtimeWindow", (v) => _InputValidator.validateRealtimeWindow(v)]
    ];
    const errors = [];
    for (const [field, check] of checks) {
      if (!(field in settings)) continue;
      const result = check(settings[field]);
      if (!result.valid) errors.push(`${field}: ${result.error}`);
    }
    return { valid: errors.length === 0, errors };
  }
};
function buildPresets(testConfig) {
  const p = testConfig && testConfig.presets || {};
  const pick = (name, key, fallback) => p[name] && p[name][key] !== void 0 ? p[name][key] : fallback;
  return {
    quick: { label: "QUICK", duration: pick("quick", "duration", 10), count: pick("quick", "packetCount", 200), interval: pick("quick", "interval", 50) },
    default: { label: "DEFAULT", duration: pick("default", "duration", 30), count: pick("default", "packetCount", 1920), interval: pick("default", "interval", 15.625) },
    stress: { label: "MAX", duration: pick("max", "duration", 300), count: pick("max", "packetCount", 6e3), interval: pick("max", "interval", 50) }
  };
}
function platformOf(testConfig) {
  return testConfig && testConfig.platform || "web";
}
function durationText(seconds) {
  if (seconds === Infinity) return "Unlimited";
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}
function packetCountText(count, locale) {
  if (count === Infinity) return "\u221E Unlimited packets";
  return `${count.toLocaleString(locale)} packets`;
}
function serializeSettings(settings) {
  return JSON.stringify(settings, (key, value) => value === Infinity ? "Infinity" : value);
}
var PRESET_KEYS = ["quick", "default", "stress"];
var DIRECTIONS = ["both", "c2s", "s2c"];
var MODES = [null, "cumulative", "realtime"];
function loadSettings(storage, platform2, onUnreadable) {
  let record;
  try {
    const text = storage.getItem(STORAGE_KEY);
    if (text === null || text === void 0) return null;
    record = JSON.parse(text);
  } catch {
    onUnreadable("Could not load saved settings. Using defaults.");
    return null;
  }
  const remove = () => {
    try {
      storage.removeItem(STORAGE_KEY);
    } catch {
    }
    return null;
  };
  if (record === null || typeof record !== "object" || Array.isArray(record)) return remove();
  if (typeof record.version !== "number" || record.version < SETTINGS_VERSION) return remove();
  for (const key of ["duration", "packetCount"]) {
    if (record[key] === "Infinity") record[key] = Infinity;
  }
  if (!InputValidator.validateSettings(record, platform2).valid) return remove();
  const defaults = defaultSettings();
  if ("preset" in record && !PRESET_KEYS.includes(record.preset)) record.preset = defaults.preset;
  if ("direction" in record && !DIRECTIONS.includes(record.direction)) record.direction = defaults.direction;
  if ("calculationMode" in record && !MODES.includes(record.calculationMode)) {
    record.calculationMode = defaults.calculationMode;
  }
  return record;
}
function saveSettings(storage, settings) {
  try {
    storage.setItem(STORAGE_KEY, serializeSettings(settings));
    return true;
  } catch {
    return false;
  }
}

// client/src/main.js
var UNLIMITED_SLIDER = 3660;
var testEngine = new TestEngine();
var visualEngine = new VisualizationEngine();
var testSettings = defaultSettings();
var forward = {
  "test:started": (d) => visualEngine.onTestStarted(d),
  "test:completed": (d) => visualEngine.onTestCompleted(d),
  "packet:sent": (d) => visualEngine.onPacketSent(d),
  "packet:received": (d) => visualEngine.onPacketReceived(d),
  "metrics:update": (d) => visualEngine.onMetricsUpdate(d),
  "loss-tracking:ready": () => visualEngine.onLossTrackingReady(),
  "test:disconnected": (d) => visualEngine.onDisconnected(d),
  "test:reconnected": (d) => visualEngine.onReconnected(d)
};
for (const [event, handler] of Object.entries(forward)) testEngine.on(event, handler);
testEngine.on("test:error", (data) => {
  ErrorHandler.showError(ErrorHandler.mapErrorMessage(data.message), data.message, () => window.location.reload());
});
var PRESETS = buildPresets(window.TEST_CONFIG);
var platform = platformOf(window.TEST_CONFIG);
var root = document.getElementById("quarvelin-root");
var $ = (id) => root.querySelector(`#${id}`);
var el = {
  overlay: $("start-overlay"),
  test: $("btn-test"),
  settings: $("btn-settings"),
  modal: $("settings-modal"),
  close: $("close-settings"),
  durationValue: $("duration-value"),
  slider: $("duration-slider"),
  modeGroup: $("calculation-mode-group"),
  interval: $("packet-interval"),
  auto: $("auto-interval"),
  metrics: $("show-network-metrics"),
  count: $("packet-count-display"),
  size: $("packet-size"),
  reset: $("reset-settings"),
  startFromModal: $("start-test-from-modal")
};
var presetButtons = [...root.querySelectorAll(".preset-btn")];
var sizeButtons = [...root.querySelectorAll(".size-preset-btn")];
var sliderRightLabel = root.querySelector(".slider-labels span:last-child");
function toast(message) {
  ErrorHandler.showToast(message, "warning");
}
function saveSettings2() {
  if (!saveSettings(window.localStorage, testSettings)) toast("Settings could not be saved. Your changes may be lost.");
}
function loadSettings2() {
  let storage;
  try {
    storage = window.localStorage;
  } catch {
    toast("Could not load saved settings. Using defaults.");
    return null;
  }
  return loadSettings(storage, platform, toast);
}
function updatePacketCountDisplay() {
  el.count.textContent = packetCountText(testSettings.packetCount);
}
function setActivePreset(key) {
  for (const b of presetButtons) b.classList.toggle("active", b.dataset.preset === key);
}
function setActiveSize(size) {
  for (const b of sizeButtons) b.classList.toggle("active", Number(b.dataset.size) === size);
}
function showUnlimited() {
  el.durationValue.textContent = "Unlimited";
  if (sliderRightLabel) sliderRightLabel.textContent = "Unlimited";
}
function updateCalculationModeVisibility() {
  const d = testSettings.duration;
  const show = testSettings.preset === "stress" && (d === Infinity || d >= 300);
  if (show) {
    el.modeGroup.classList.remove("hidden");
    if (!testSettings.calculationMode) {
      testSettings.calculationMode = "realtime";
      const radio = root.querySelector('input[name="calculation-mode"][value="realtime"]');
      if (radio) radio.checked = true;
    }
  } else {
    el.modeGroup.classList.add("hidden");
    testSettings.calculationMode = "cumulative";
  }
}
function showFieldValidation(fieldId, result) {
  const field = $(fieldId);
  let line = field.parentElement.querySelector(".field-error-message");
  if (!line) {
    line = document.createElement("div");
    line.className = "field-error-message";
    field.parentElement.appendChild(line);
  }
  if (result.valid) {
    field.classList.remove("field-error");
    line.style.display = "none";
  } else {
    field.classList.add("field-error");
    line.textContent = result.error;
    line.style.display = "block";
  }
}
function updateSaveButtonState() {
  const blocked = root.querySelector(".field-error") !== null;
  const b = el.startFromModal;
  b.disabled = blocked;
  b.style.opacity = blocked ? "0.5" : "1";
  b.style.cursor = blocked ? "not-allowed" : "pointer";
  if (blocked) b.title = "Please fix validation errors before starting test";
  else b.removeAttribute("title");
}
function showSettings() {
  el.modal.classList.add("active");
}
function hideSettings() {
  el.modal.classList.remove("active");
}
function startTest() {
  el.overlay.classList.add("hidden");
  const s = testSettings;
  testEngine.startTest(s.packetCount, s.packetInterval, s.direction, s.duration, s.packetSize, s.autoInterval, s.calculationMode, s.realtimeWindow);
}
function applyPreset(key) {
  const preset = PRESETS[key];
  if (!preset) return;
  testSettings.preset = key;
  setActivePreset(key);
  testSettings.packetInterval = preset.interval;
  testSettings.calculationMode = null;
  if (platform === "self" && preset.duration === Infinity) {
    el.slider.max = String(UNLIMITED_SLIDER);
    el.slider.value = String(UNLIMITED_SLIDER);
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    showUnlimited();
  } else {
    el.slider.max = "300";
    el.slider.value = String(preset.duration);
    testSettings.duration = preset.duration;
    testSettings.packetCount = preset.count;
    el.durationValue.textContent = durationText(preset.duration);
    if (sliderRightLabel) sliderRightLabel.textContent = "5m";
  }
  el.interval.value = String(preset.interval);
  updatePacketCountDisplay();
  updateCalculationModeVisibility();
  saveSettings2();
}
function onSliderInput() {
  const value = Number(el.slider.value);
  if (platform === "self" && value >= UNLIMITED_SLIDER) {
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    showUnlimited();
  } else {
    testSettings.duration = value;
    if (testSettings.packetInterval > 0) {
      testSettings.packetCount = Math.ceil(value * 1e3 / testSettings.packetInterval);
      updatePacketCountDisplay();
    }
    el.durationValue.textContent = durationText(value);
    const max = Number(el.slider.max);
    if (sliderRightLabel) sliderRightLabel.textContent = max >= 3600 ? `${Math.floor(max / 60)}m` : "5m";
  }
  updateCalculationModeVisibility();
  saveSettings2();
}
function restoreSettings() {
  const loaded = loadSettings2();
  if (!loaded) {
    setActivePreset(testSettings.preset);
    return;
  }
  Object.assign(testSettings, loaded);
  const s = testSettings;
  setActivePreset(s.preset);
  const direction = root.querySelector(`input[name="direction"][value="${s.direction}"]`);
  if (direction) direction.checked = true;
  if (s.duration === Infinity) {
    el.slider.max = String(UNLIMITED_SLIDER);
    el.slider.value = String(UNLIMITED_SLIDER);
    showUnlimited();
  } else {
    const max = platform === "self" && s.duration > 300 ? UNLIMITED_SLIDER : 300;
    el.slider.max = String(max);
    el.slider.value = String(Math.min(s.duration, max));
    el.durationValue.textContent = durationText(s.duration);
    if (sliderRightLabel) sliderRightLabel.textContent = max === UNLIMITED_SLIDER ? "60m" : "5m";
  }
  el.interval.value = String(s.packetInterval);
  el.auto.checked = s.autoInterval !== false;
  el.metrics.checked = Boolean(s.showNetworkMetrics);
  visualEngine.setShowNetworkMetrics(Boolean(s.showNetworkMetrics));
  updatePacketCountDisplay();
  el.size.value = String(s.packetSize);
  setActiveSize(s.packetSize);
  if (s.calculationMode) {
    const mode = root.querySelector(`input[name="calculation-mode"][value="${s.calculationMode}"]`);
    if (mode) mode.checked = true;
  }
  updateCalculationModeVisibility();
}
function resetSettings() {
  if (!window.confirm("Reset all settings to defaults?")) return;
  try {
    window.localStorage.removeItem(STORAGE_KEY);
  } catch {
  }
  testSettings = defaultSettings();
  setActivePreset("default");
  const both = root.querySelector('input[name="direction"][value="both"]');
  if (both) both.checked = true;
  el.slider.max = "300";
  el.slider.value = "30";
  el.durationValue.textContent = "30s";
  if (sliderRightLabel) sliderRightLabel.textContent = "5m";
  el.interval.value = "15.625";
  el.auto.checked = true;
  updatePacketCountDisplay();
  el.size.value = "100";
  setActiveSize(null);
  el.metrics.checked = false;
  visualEngine.setShowNetworkMetrics(false);
  for (const r of root.querySelectorAll('input[name="calculation-mode"]')) r.checked = false;
  updateCalculationModeVisibility();
}
for (const b of presetButtons) b.addEventListener("click", () => applyPreset(b.dataset.preset));
el.slider.addEventListener("input", onSliderInput);
for (const r of root.querySelectorAll('input[name="calculation-mode"]')) {
  r.addEventListener("change", () => {
    testSettings.calculationMode = r.value;
    saveSettings2();
  });
}
for (const r of root.querySelectorAll('input[name="direction"]')) {
  r.addEventListener("change", () => {
    testSettings.direction = r.value;
    saveSettings2();
  });
}
el.interval.addEventListener("input", () => {
  if (testSettings.autoInterval) {
    testSettings.autoInterval = false;
    el.auto.checked = false;
  }
  showFieldValidation("packet-interval", InputValidator.validatePacketInterval(el.interval.value));
  updateSaveButtonState();
});
el.interval.addEventListener("change", () => {
  const result = InputValidator.validatePacketInterval(el.interval.value);
  if (!result.valid) {
    el.interval.value = String(testSettings.packetInterval);
    return;
  }
  testSettings.packetInterval = result.value;
  el.interval.value = String(result.value);
  if (testSettings.duration !== Infinity) {
    testSettings.packetCount = Math.ceil(testSettings.duration * 1e3 / result.value);
    updatePacketCountDisplay();
  }
  saveSettings2();
});
el.size.addEventListener("input", () => {
  showFieldValidation("packet-size", InputValidator.validatePacketSize(el.size.value, platform));
  updateSaveButtonState();
});
el.size.addEventListener("change", () => {
  const result = InputValidator.validatePacketSize(el.size.value, platform);
  if (!result.valid) {
    el.size.value = String(testSettings.packetSize);
    return;
  }
  testSettings.packetSize = result.value;
  el.size.value = String(result.value);
  setActiveSize(null);
  saveSettings2();
});
for (const b of sizeButtons) {
  b.addEventListener("click", () => {
    const size = Number(b.dataset.size);
    testSettings.packetSize = size;
    el.size.value = String(size);
    setActiveSize(size);
    showFieldValidation("packet-size", { valid: true });
    updateSaveButtonState();
    saveSettings2();
  });
}
el.auto.addEventListener("change", () => {
  testSettings.autoInterval = el.auto.checked;
  if (el.auto.checked) {
    const preset = PRESETS[testSettings.preset];
    if (preset) testSettings.packetInterval = preset.interval;
    el.interval.value = String(testSettings.packetInterval);
    showFieldValidation("packet-interval", { valid: true });
    updateSaveButtonState();
  }
  saveSettings2();
});
el.metrics.addEventListener("change", () => {
  testSettings.showNetworkMetrics = el.metrics.checked;
  visualEngine.setShowNetworkMetrics(el.metrics.checked);
  saveSettings2();
});
el.reset.addEventListener("click", resetSettings);
el.settings.addEventListener("click", showSettings);
el.close.addEventListener("click", hideSettings);
el.modal.addEventListener("click", (event) => {
  if (event.target === el.modal) hideSettings();
});
el.test.addEventListener("click", startTest);
el.startFromModal.addEventListener("click", () => {
  hideSettings();
  startTest();
});
attachThemeHandlers(document);
window.addEventListener("beforeunload", () => testEngine.cleanup());
initializeTheme(document);
restoreSettings();
el.test.textContent = "TEST PACKET LOSS";
updatePacketCountDisplay();
if (platform === "web") {
  el.size.max = "1500";
  if (Number(el.size.value) > 1500) {
    el.size.value = "1500";
    testSettings.packetSize = 1500;
  }
  const jumbo = root.querySelector('.size-preset-btn[data-size="9000"]');
  if (jumbo) jumbo.style.display = "none";
}
