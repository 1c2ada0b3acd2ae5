// The test engine's sender: numbered test packets on the data channel at the send
// interval, held back while the channel's buffer is full, a record of each packet, and
// the echoes read back: the server's count of what it received (s_rx) and which packet
// returned. The figures made from these are the measurements' (measurements.js).

import { buildPacket, messageText, parseEcho } from './measure.js';

export const BUFFER_THRESHOLD = 16 * 1024 * 1024;
export const BUFFER_LOW_WATERMARK = 8 * 1024 * 1024;
export const MAX_QUEUE_SIZE = 1000;
export const GRACE_PERIOD_MS = 3000;
const UNLIMITED_RECORD_GRACE_MS = 5000;

export class Sender {
  /** engine: the TestEngine (test state, events, timers, connection, measurements). */
  constructor(engine) {
    this.engine = engine;
    this.packetPadding = null;
    this.sendInterval = null;
    this.reset();
  }

  /** The sending state of a new test. */
  reset() {
    this.packets = new Map();
    this.serverRxCount = 0;
    // Packets sent up to and including the one whose echo carried serverRxCount.
    this.serverRxSent = 0;
    this.channelStartSent = 0;
    this.sendQueue = [];
    this.isSendingPaused = false;
    this.sendingComplete = false;
  }

  /** A new channel of the same test: its server count starts again, the numbering goes on. */
  newChannel(sent) {
    this.packets = new Map();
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
    if (!dc || dc.readyState !== 'open') return;
    const stats = engine.stats;
    const seq = stats.sent;
    const now = Date.now();
    try {
      dc.send(buildPacket(seq, now, this.packetPadding));
    } catch {
      return;
    }
    stats.sent += 1;
    // The round trip is timed on the monotonic clock, to a fraction of a millisecond: the
    // send timer keeps nearly the same place within the wall clock's millisecond from one
    // packet to the next, so Date.now()'s whole milliseconds leave an error that does not
    // average out over a test (up to half a millisecond; 0.8 ms reads 0 or 1 throughout).
    const record = { sent: now, sentAt: performance.now(), received: false };
    this.packets.set(seq, record);

    const count = engine.testConfig.count;
    if (Number.isFinite(count) && stats.sent >= count && !this.sendingComplete) {
      this.sendingComplete = true;
      engine.emit('test:sending-complete', { count });
      engine.later(GRACE_PERIOD_MS, () => {
        if (engine.testRunning && !engine.isCleanedUp) engine.completeTest();
      });
    }
    engine.emit('metrics:update', engine.metricsPayload());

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
    // The round trip ends as the message arrives: decoding and parsing it, or reading a
    // blob, is the page's own time, not the network's.
    const arrived = performance.now();
    const engine = this.engine;
    if (engine.isCleanedUp) return;
    const text = messageText(event && event.data);
    if (text === null) return;
    if (typeof text === 'string') {
      this.processEcho(text, arrived);
      return;
    }
    // A blob: other handlers run while it is read, so look again afterwards.
    const test = engine.currentTest;
    const dc = engine.dataChannel;
    text.then(
      (value) => {
        if (value === null || engine.isCleanedUp || engine.currentTest !== test) return;
        if (engine.dataChannel !== dc) return;
        this.processEcho(value, arrived);
      },
      () => {},
    );
  }

  processEcho(text, arrived) {
    const engine = this.engine;
    const echo = parseEcho(text);
    if (echo === null) return;
    if (echo.sRx !== null && echo.sRx > this.serverRxCount) {
      const count = echo.sRx - this.serverRxCount;
      this.serverRxCount = echo.sRx;
      // The count speaks for the packets up to this echo's own, not for those sent since.
      if (echo.seq !== null) this.serverRxSent = echo.seq + 1;
      if (engine.testRunning) engine.emit('packet:sent', { count, type: 'c2s' });
    }
    if (echo.seq === null) return;
    const record = this.packets.get(echo.seq);
    if (!record || record.received) return;
    record.received = true;
    engine.stats.received += 1;
    engine.measurements.updateRTT(arrived - record.sentAt);
    engine.measurements.applyOutOfOrder(echo.seq);
    if (engine.testConfig && engine.testConfig.count === Infinity) this.packets.delete(echo.seq);
    if (engine.testRunning) engine.emit('packet:received', { count: 1, type: 's2c' });
  }
}
