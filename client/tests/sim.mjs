// A simulated network for the test engine: a virtual clock in place of the timers, fake
// peer connections and data channels, a fake offer endpoint, and an echo peer that
// numbers what it receives (s_rx) and can drop, duplicate, reorder or delay each
// direction on its own.

const realSetImmediate = setImmediate;
const flush = () => new Promise((resolve) => realSetImmediate(resolve));

export class VirtualClock {
  constructor(start = 1_700_000_000_000) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
    this.saved = null;
  }

  install() {
    const g = globalThis;
    this.saved = {
      setTimeout: g.setTimeout,
      clearTimeout: g.clearTimeout,
      setInterval: g.setInterval,
      clearInterval: g.clearInterval,
      now: Date.now,
      performanceNow: performance.now,
    };
    g.setTimeout = (fn, ms = 0, ...args) => this.add(fn, ms, false, args);
    g.setInterval = (fn, ms = 0, ...args) => this.add(fn, ms, true, args);
    g.clearTimeout = (id) => this.timers.delete(id);
    g.clearInterval = (id) => this.timers.delete(id);
    Date.now = () => Math.floor(this.now);
    // The monotonic clock runs with the virtual one, to the fraction of a millisecond.
    const origin = this.now;
    performance.now = () => this.now - origin;
    return this;
  }

  uninstall() {
    if (!this.saved) return;
    const g = globalThis;
    g.setTimeout = this.saved.setTimeout;
    g.clearTimeout = this.saved.clearTimeout;
    g.setInterval = this.saved.setInterval;
    g.clearInterval = this.saved.clearInterval;
    Date.now = this.saved.now;
    performance.now = this.saved.performanceNow;
    this.saved = null;
  }

  add(fn, ms, repeat, args) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { at: this.now + delay, delay, fn, repeat, args, order: id });
    return id;
  }

  pending() {
    return this.timers.size;
  }

  nextDue() {
    let best = null;
    for (const [id, t] of this.timers) {
      if (best === null || t.at < best.t.at || (t.at === best.t.at && t.order < best.t.order)) {
        best = { id, t };
      }
    }
    return best;
  }

  /** Runs every timer due within ms, in time order, letting promises settle between. */
  async advance(ms) {
    const target = this.now + ms;
    await flush();
    for (;;) {
      const next = this.nextDue();
      if (next === null || next.t.at > target) break;
      this.now = Math.max(this.now, next.t.at);
      if (next.t.repeat) {
        next.t.at += Math.max(next.t.delay, 1e-3);
        next.t.order = this.nextId++;
      } else {
        this.timers.delete(next.id);
      }
      next.t.fn(...next.t.args);
      await flush();
    }
    this.now = target;
    await flush();
  }
}

class FakeTarget {
  constructor() {
    this.listeners = new Map();
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
  }

  removeEventListener(type, fn) {
    const set = this.listeners.get(type);
    if (set) set.delete(fn);
  }

  listenerCount(type) {
    return this.listeners.get(type)?.size ?? 0;
  }

  dispatch(type, event = {}) {
    const ev = { type, target: this, ...event };
    const handler = this[`on${type}`];
    if (typeof handler === 'function') handler.call(this, ev);
    for (const fn of [...(this.listeners.get(type) ?? [])]) fn.call(this, ev);
  }
}

/**
 * Per-direction behaviour: a function (index of the message in that direction, packet)
 * returning undefined for normal delivery or {drop}, {dup}, {delay} (extra ms).
 */
export class SimNetwork {
  constructor(options = {}) {
    this.delayMs = options.delayMs ?? 5; // one-way base delay
    this.c2s = options.c2s ?? (() => undefined);
    this.s2c = options.s2c ?? (() => undefined);
    this.gatherMs = options.gatherMs ?? 20;
    this.connectMs = options.connectMs ?? 30;
    this.srflxAt = options.srflxAt ?? null;
    this.offerHandler = options.offerHandler ?? null; // (request, net) => response | promise
    this.peerConnections = [];
    this.offers = [];
    this.c2sIndex = 0;
    this.s2cIndex = 0;
    this.serverReceived = 0; // valid packets that reached the server, all channels
    this.clientDelivered = 0; // echoes delivered to the client
    this.log = [];
    this.binaryAs = options.binaryAs ?? 'arraybuffer';
    this.blobReadMs = options.blobReadMs ?? 0; // how long a blob echo takes to read
  }

  /** The stand-in for the browser's RTCPeerConnection, bound to this network. */
  get RTCPeerConnection() {
    const net = this;
    return class extends FakePeerConnection {
      constructor(config) {
        super(net, config);
      }
    };
  }

  /** The stand-in for fetch: the offer endpoint. */
  get fetch() {
    return (url, init) => {
      const body = JSON.parse(init.body);
      const request = { url, init, body, at: Date.now() };
      this.offers.push(request);
      if (this.offerHandler) return Promise.resolve(this.offerHandler(request, this));
      return Promise.resolve(this.accept(request));
    };
  }

  accept(request) {
    const pc = this.peerConnections.find((p) => p.localDescription?.sdp === request.body.sdp.sdp);
    return {
      status: 200,
      ok: true,
      json: async () => ({ sdp: { type: 'answer', sdp: `answer for ${pc?.id}` }, pc_id: `pc-${pc?.id}` }),
    };
  }

  /** c2s: a packet leaves the client on channel dc. */
  sendFromClient(dc, text) {
    const index = this.c2sIndex++;
    let packet = null;
    try {
      packet = JSON.parse(text);
    } catch {
      packet = null;
    }
    const action = this.c2s(index, packet) || {};
    if (action.drop) return;
    const copies = action.dup ? 2 : 1;
    for (let i = 0; i < copies; i++) {
      setTimeout(() => this.serverReceive(dc, text), this.delayMs + (action.delay ?? 0));
    }
  }

  serverReceive(dc, text) {
    if (dc.readyState !== 'open' || dc.serverClosed) return;
    let packet;
    try {
      packet = JSON.parse(text);
    } catch {
      packet = null;
    }
    let reply = text;
    if (packet && Number.isInteger(packet.seq) && Number.isInteger(packet.timestamp)) {
      dc.sRx += 1;
      this.serverReceived += 1;
      const echo = { seq: packet.seq, timestamp: packet.timestamp, s_rx: dc.sRx };
      if (packet.data !== undefined) echo.data = packet.data;
      reply = JSON.stringify(echo);
    }
    this.log.push({ at: Date.now(), dir: 'server-rx', seq: packet?.seq, sRx: dc.sRx });
    const index = this.s2cIndex++;
    const action = this.s2c(index, packet) || {};
    if (action.drop) return;
    const copies = action.dup ? 2 : 1;
    for (let i = 0; i < copies; i++) {
      setTimeout(() => this.clientReceive(dc, reply), this.delayMs + (action.delay ?? 0));
    }
  }

  clientReceive(dc, text) {
    if (dc.readyState !== 'open') return;
    this.clientDelivered += 1;
    try {
      const echo = JSON.parse(text);
      if (Number.isInteger(echo.s_rx)) dc.maxDeliveredSrx = Math.max(dc.maxDeliveredSrx, echo.s_rx);
      if (Number.isInteger(echo.seq)) dc.deliveredSeqs.add(echo.seq);
    } catch {
      // not an echo
    }
    let data = text;
    if (this.binaryAs === 'arraybuffer') {
      const bytes = new TextEncoder().encode(text);
      data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    } else if (this.binaryAs === 'blob') {
      data = new Blob([text]);
      const readMs = this.blobReadMs;
      if (readMs > 0) {
        const read = data.text.bind(data);
        data.text = () => new Promise((resolve) => setTimeout(() => resolve(read()), readMs));
      }
    }
    dc.dispatch('message', { data });
  }
}

let nextPcId = 1;

export class FakePeerConnection extends FakeTarget {
  constructor(net, config) {
    super();
    this.id = nextPcId++;
    this.net = net;
    this.config = config;
    this.connectionState = 'new';
    this.iceGatheringState = 'new';
    this.localDescription = null;
    this.remoteDescription = null;
    this.channels = [];
    this.closed = false;
    net.peerConnections.push(this);
  }

  createDataChannel(label, options) {
    const dc = new FakeDataChannel(this, label, options);
    this.channels.push(dc);
    return dc;
  }

  async createOffer() {
    if (this.closed) throw new Error('closed');
    return { type: 'offer', sdp: `offer ${this.id}` };
  }

  async setLocalDescription(desc) {
    this.localDescription = { type: desc.type, sdp: desc.sdp, toJSON() { return { type: this.type, sdp: this.sdp }; } };
    this.iceGatheringState = 'gathering';
    if (this.net.srflxAt !== null) {
      setTimeout(() => {
        if (this.closed) return;
        this.dispatch('icecandidate', { candidate: { candidate: 'candidate:2 1 udp 1 203.0.113.5 5000 typ srflx' } });
      }, this.net.srflxAt);
    }
    setTimeout(() => {
      if (this.closed) return;
      this.iceGatheringState = 'complete';
      this.dispatch('icegatheringstatechange');
    }, this.net.gatherMs);
  }

  async setRemoteDescription(desc) {
    if (this.closed) throw new Error('InvalidStateError: closed');
    this.remoteDescription = desc;
    setTimeout(() => {
      if (this.closed) return;
      this.setState('connecting');
      setTimeout(() => {
        if (this.closed) return;
        this.setState('connected');
        for (const dc of this.channels) dc.open();
      }, this.net.connectMs);
    }, 0);
  }

  setState(state) {
    this.connectionState = state;
    this.dispatch('connectionstatechange');
  }

  /** The link dies: state failed and every channel closes (as a browser reports it). */
  fail() {
    this.setState('failed');
    for (const dc of this.channels) dc.remoteClose();
  }

  close() {
    this.closed = true;
    this.connectionState = 'closed';
    for (const dc of this.channels) dc.close();
  }
}

export class FakeDataChannel extends FakeTarget {
  constructor(pc, label, options) {
    super();
    this.pc = pc;
    this.label = label;
    this.options = options;
    this.ordered = options?.ordered ?? true;
    this.maxRetransmits = options?.maxRetransmits ?? null;
    this.readyState = 'connecting';
    this.bufferedAmount = 0;
    this.sent = [];
    this.sRx = 0;
    this.maxDeliveredSrx = 0;
    this.deliveredSeqs = new Set();
    this.throwOnSend = false;
  }

  open() {
    if (this.readyState !== 'connecting') return;
    this.readyState = 'open';
    this.dispatch('open');
  }

  send(text) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError: not open');
    if (this.throwOnSend) throw new Error('OperationError: send queue full');
    this.sent.push(text);
    this.pc.net.sendFromClient(this, text);
  }

  /** Closed from the far side: the close event comes later, as in browsers. */
  remoteClose() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closing';
    setTimeout(() => {
      this.readyState = 'closed';
      this.dispatch('close');
    }, 0);
  }

  close() {
    this.remoteClose();
  }
}

/** Collects every event of an engine, in order, with the virtual time. */
export function record(engine, names) {
  const events = [];
  for (const name of names) {
    engine.on(name, (payload) => events.push({ name, at: Date.now(), payload: payload && { ...payload } }));
  }
  events.of = (name) => events.filter((e) => e.name === name);
  return events;
}

export const ALL_EVENTS = [
  'test:started',
  'metrics:update',
  'packet:sent',
  'packet:received',
  'loss-tracking:ready',
  'interval:adjusted',
  'test:sending-complete',
  'test:completed',
  'test:error',
  'test:disconnected',
  'test:reconnected',
];
