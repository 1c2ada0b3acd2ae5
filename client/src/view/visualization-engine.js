// The animated scene: packet sprites along the two paths (a sampled picture of the test,
// at most one launch per direction every 500 ms), bursts of particles, the statistics
// panel, the direction and network labels and the loss graph. It only displays: its
// inputs are the test engine's events, forwarded by the page controller.

import {
  CONFIG, LAYOUTS, axisRange, directionLabel, directionSamples, getDirectionalLoss, graphPaths,
  gridLines, lossStep, lossValue, meanOf, networkLabelTexts, outOfOrderLook, realPacketsPerVisual,
  statBoxes,
} from './figures.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const TICK_MS = 16;
const BUCKET_MS = 500;
const SPRITE_MAX_AGE_MS = 20000;
const MAX_PARTICLES = 50;
const MAX_METRICS_BUFFER_SIZE = 1000;

function svg(doc, tag, attributes = {}) {
  const el = doc.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) el.setAttribute(name, String(value));
  return el;
}

const fmt1 = (n) => n.toFixed(1);

export class Particle {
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
    this.element = svg(view.doc, 'circle', { r: 2 + random() * 2, fill: color });
    view.particlesGroup?.appendChild(this.element);
    this.updatePosition();
  }

  updatePosition() {
    this.element.setAttribute('cx', this.x);
    this.element.setAttribute('cy', this.y);
    this.element.setAttribute('opacity', Math.max(0, this.life));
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
}

export class Packet {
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
    this.color = type === 'c2s' ? 'var(--client-color)' : 'var(--server-color)';
    const counter = type === 'c2s' ? 'c2sCount' : 's2cCount';
    this.label = view[counter] % 2 === 0 ? '0' : '1';
    view[counter] += 1;
    this.updateCoordinates();
    const doc = view.doc;
    this.group = svg(doc, 'g', { opacity: this.opacity });
    this.rect = svg(doc, 'rect', { x: -12, y: -12, width: 24, height: 24, rx: 4, fill: this.color });
    this.text = svg(doc, 'text', { class: 'packet-text', 'font-size': '12' });
    this.text.textContent = this.label;
    this.group.append(this.rect, this.text);
    (type === 'c2s' ? view.packetsC2S : view.packetsS2C)?.appendChild(this.group);
    this.x = this.start.x;
    this.y = this.start.y;
    this.updatePosition();
  }

  updateCoordinates() {
    const layout = this.view.currentLayout;
    this.start = this.type === 'c2s' ? layout.packetStartC2S : layout.packetStartS2C;
    this.end = this.type === 'c2s' ? layout.packetEndC2S : layout.packetEndS2C;
  }

  updatePosition() {
    this.group.setAttribute('transform', `translate(${fmt1(this.x)}, ${fmt1(this.y)})`);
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
      if (now - this.lossTimestamp > 1000) this.dead = true;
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
      this.group.classList.add('packet-lost');
      const cross = svg(this.view.doc, 'text', {
        x: 0, y: 6, 'text-anchor': 'middle', fill: '#ffffff', 'font-size': '28', 'font-weight': 'bold',
      });
      cross.textContent = '\u00D7';
      this.group.appendChild(cross);
      this.spawnParticles(this.x, this.y, '#ef4444');
      setTimeout(() => { this.dead = true; }, 500);
      return true;
    }
    if (this.progress >= 1 && !this.success) {
      this.success = true;
      this.spawnParticles(this.end.x, this.end.y, '#10b981');
      this.group.classList.add('packet-success');
      this.text.textContent = '\u2713';
      setTimeout(() => { this.dead = true; }, 300);
    }
    return true;
  }

  spawnParticles(x, y, color, count = 8) {
    this.view.spawnParticles(x, y, color, count);
  }
}

export class VisualizationEngine {
  /** options: document (default the page's), random (default Math.random), now (ms clock). */
  constructor(options = {}) {
    this.doc = options.document || globalThis.document;
    this.random = options.random || Math.random;
    this.now = options.now || (() => Date.now());
    const win = this.doc.defaultView;

    this.running = false;
    this.testCompleted = false;
    this.tabVisible = true;
    // No test yet: the panel counts as both ways, but the direction labels stay hidden.
    this.direction = null;
    this.calculationMode = 'cumulative';
    this.realtimeWindowMs = 10000;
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

    const root = this.doc.getElementById('quarvelin-root');
    const find = (id) => (root ? root.querySelector(`#${id}`) : null);
    this.root = root;
    this.svg = find('main-svg');
    this.clientGroup = find('client-group');
    this.serverGroup = find('server-group');
    this.pathC2S = find('path-c2s');
    this.pathS2C = find('path-s2c');
    this.graphGroup = find('graph-group');
    this.graphBg = find('graph-bg');
    this.gridLinesGroup = find('grid-lines');
    this.axisLabels = find('axis-labels');
    this.graphLine = find('graph-line');
    this.graphArea = find('graph-area');
    this.watermark = find('watermark-text');
    this.statsGroup = find('stats-group');
    this.packetsC2S = find('packets-c2s');
    this.packetsS2C = find('packets-s2c');
    this.particlesGroup = find('particles-group');
    this.labels = new Map();

    this.currentLayout = LAYOUTS.HORIZONTAL;
    this.applyLayout(LAYOUTS.HORIZONTAL);
    this.portrait = win.matchMedia ? win.matchMedia('(orientation: portrait)') : null;
    this.updateLayout();
    if (this.portrait) this.portrait.addEventListener('change', () => this.updateLayout());
    win.addEventListener('resize', () => this.updateLayout());
    this.doc.addEventListener('visibilitychange', () => this.onVisibilityChange(this.doc.visibilityState !== 'hidden'));
  }

  // ---- layout ----

  updateLayout() {
    const layout = this.portrait && this.portrait.matches ? LAYOUTS.VERTICAL : LAYOUTS.HORIZONTAL;
    if (layout !== this.currentLayout) this.applyLayout(layout);
  }

  applyLayout(layout) {
    this.currentLayout = layout;
    this.svg?.setAttribute('viewBox', layout.viewBox);
    this.clientGroup?.setAttribute('transform', `translate(${layout.clientPos.x}, ${layout.clientPos.y})`);
    this.serverGroup?.setAttribute('transform', `translate(${layout.serverPos.x}, ${layout.serverPos.y})`);
    this.pathC2S?.setAttribute('d', layout.pathC2S);
    this.pathS2C?.setAttribute('d', layout.pathS2C);
    this.graphGroup?.setAttribute('transform', `translate(${layout.graphPos.x}, ${layout.graphPos.y})`);
    this.graphBg?.setAttribute('width', layout.graphSize.width);
    this.graphBg?.setAttribute('height', layout.graphSize.height);
    this.renderStats(layout);
    this.updateStatsUI();
    this.updateNetworkLabels();
    this.rebuildGrid();
    if (this.watermark) {
      this.watermark.setAttribute('x', layout.graphSize.width / 2);
      this.watermark.setAttribute('y', layout.graphSize.height / (layout.vertical ? 1.45 : 1.6));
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
          this.scheduleLaunches('c2s', this.c2sBucketCount, now);
          this.scheduleLaunches('s2c', this.s2cBucketCount, now);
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
      // the next tick starts afresh
    }
  }

  scheduleLaunches(type, bucketCount, now) {
    const n = Math.min(bucketCount, 1);
    if (n <= 0 || !(this.direction === 'both' || this.direction === type)) return;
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
      (p) => p.type === type && !p.lost && !p.success && !p.dead && !p.willLose && p.progress > 0.1 && p.progress < 0.9,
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
    this.direction = data.direction || 'both';
    this.calculationMode = data.calculationMode || 'cumulative';
    this.realtimeWindowMs = (data.realtimeWindow || 10) * 1000;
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
    if (this.running && data.type === 'c2s' && (this.direction === 'both' || this.direction === 'c2s')) {
      this.c2sBucketCount += data.count;
    }
  }

  onPacketReceived(data) {
    if (this.running && data.type === 's2c' && (this.direction === 'both' || this.direction === 's2c')) {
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
      if (this.calculationMode === 'realtime') {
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
    if (this.direction === 'c2s') return meanOf(this.c2sLossHistory);
    if (this.direction === 's2c') return meanOf(this.s2cLossHistory);
    return meanOf(this.lossHistory);
  }

  pushGraphPoint(point) {
    this.graphData.shift();
    this.graphData.push(point);
  }

  onMetricsUpdate(record) {
    this.stats = record;
    if ('rtt' in record) this.currentRTT = record.rtt;
    if ('interval' in record && record.interval !== this.currentInterval) {
      this.currentInterval = record.interval;
      this.updateVisualScaling(this.currentInterval);
    }
    if ('jitter' in record) this.currentJitter = record.jitter;
    const now = this.now();

    if (this.running && !this.testCompleted) {
      if (this.metricsBuffer.length >= MAX_METRICS_BUFFER_SIZE) {
        this.metricsBuffer.splice(0, 200);
        this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - 200);
      }
      this.metricsBuffer.push({ timestamp: now, record: { ...record } });
      if (this.calculationMode === 'realtime' && this.metricsBuffer.length > 100) {
        const oldest = now - 2 * this.realtimeWindowMs;
        const keep = this.metricsBuffer.filter((e) => e.timestamp >= oldest);
        const dropped = this.metricsBuffer.length - keep.length;
        this.metricsBuffer = keep;
        this.metricsBufferProcessedCount = Math.max(0, this.metricsBufferProcessedCount - dropped);
      }
      if (now - this.lastGraphUpdate >= CONFIG.graphUpdateInterval) {
        this.pushSample(record);
        const point = this.calculationMode === 'realtime' ? meanOf(this.lossHistory.slice(-3)) : this.calculateSMA();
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
        total: record.c2sLost, lastTotal: this.lastC2SLossTotal, accumulator: this.c2sLossAccumulator,
        perVisual: this.realPacketsPerVisual, mark: () => this.triggerVisualLoss('c2s'),
      });
      this.c2sLossAccumulator = c2s.accumulator;
      this.lastC2SLossTotal = c2s.lastTotal;
      const s2c = lossStep({
        total: record.s2cLost, lastTotal: this.lastS2CLossTotal, accumulator: this.s2cLossAccumulator,
        perVisual: this.realPacketsPerVisual, mark: () => this.triggerVisualLoss('s2c'),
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
      const g = svg(this.doc, 'g');
      g.appendChild(svg(this.doc, 'rect', {
        x: box.x, y: box.y, width: box.width, height: box.height, rx: 6, ry: 6,
        class: 'stat-box-rect', fill: box.background, stroke: box.color,
      }));
      const value = svg(this.doc, 'text', {
        x: box.x + box.width / 2, y: box.y + box.height / 2 - 5, class: 'stat-value-text', fill: box.color, id: `svg-stat-${box.id}`,
      });
      value.textContent = box.initial;
      const label = svg(this.doc, 'text', { x: box.x + box.width / 2, y: box.y + box.height / 2 + 12, class: 'stat-label-text' });
      label.textContent = box.label;
      g.append(value, label);
      this.statsGroup.appendChild(g);
    }
  }

  shownDirectional(c2s, s2c) {
    if (this.testCompleted) return { c2s, s2c };
    if (this.calculationMode === 'realtime') {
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
    if (this.direction === 'c2s') stats.currentLoss = shown.c2s;
    if (this.direction === 's2c') stats.currentLoss = shown.s2c;
    const realtime = this.calculationMode === 'realtime';
    let sent;
    let lost;
    if (this.direction === 's2c') sent = (realtime ? stats.windowServerRx : stats.serverRxCount) || 0;
    else sent = (realtime ? stats.windowSent : stats.sent) || 0;
    if (this.direction === 'c2s') lost = (realtime ? stats.windowC2SLost : stats.c2sLost) || 0;
    else if (this.direction === 's2c') lost = (realtime ? stats.windowS2CLost : stats.s2cLost) || 0;
    else lost = (realtime ? stats.windowLost : stats.lost) || 0;
    const find = (id) => this.root?.querySelector(`#${id}`);
    const sentEl = find('svg-stat-sent');
    if (sentEl) sentEl.textContent = String(sent);
    const lostEl = find('svg-stat-lost');
    if (lostEl) lostEl.textContent = String(lost);
    const lossEl = find('svg-stat-loss');
    if (lossEl) {
      const look = lossValue(stats.currentLoss || 0, this.testCompleted);
      lossEl.textContent = look.text;
      lossEl.setAttribute('fill', look.fill);
    }
    this.updateDirectionalLossLabels(shown.c2s, shown.s2c);
  }

  label(id, parent, attributes) {
    let el = this.labels.get(id);
    if (!el && parent) {
      el = svg(this.doc, 'text', { id, ...attributes });
      parent.appendChild(el);
      this.labels.set(id, el);
    }
    return el;
  }

  updateDirectionalLossLabels(c2s, s2c) {
    const vertical = this.currentLayout.vertical;
    const common = { class: 'directional-loss-label', 'text-anchor': 'middle', 'font-size': '11', 'font-weight': 'bold', x: 0 };
    const rows = [
      ['c2s-loss-label', this.clientGroup, '\u2191', c2s, vertical ? 65 : -40, '#4fc3f7'],
      ['s2c-loss-label', this.serverGroup, '\u2193', s2c, vertical ? -35 : -40, '#64ffda'],
    ];
    for (const [id, parent, arrow, value, y, normal] of rows) {
      const el = this.label(id, parent, common);
      if (!el) continue;
      const look = directionLabel(arrow, value, this.testCompleted, normal);
      el.setAttribute('y', y);
      el.setAttribute('fill', look.fill);
      el.textContent = look.text;
      el.style.display = this.direction === 'both' ? '' : 'none';
    }
  }

  setShowNetworkMetrics(flag) {
    this.showNetworkMetrics = Boolean(flag);
    this.updateNetworkLabels();
  }

  updateNetworkLabels() {
    const width = this.graphSize().width;
    const positions = {
      'rtt-label': ['start', 5, 10],
      'interval-label': ['start', 5, 36],
      'jitter-label': ['start', 5, 23],
      'sent-pps-label': ['end', width - 5, 10],
      'received-pps-label': ['end', width - 5, 23],
      'out-of-order-label': ['end', width - 5, 36],
    };
    const texts = networkLabelTexts(this.currentRTT, this.currentInterval, this.currentJitter, this.stats);
    const visible = this.running && this.showNetworkMetrics;
    for (const [id, [anchor, x, y]] of Object.entries(positions)) {
      const el = this.label(id, this.graphGroup, {
        class: 'network-metric-label', 'font-size': '10', 'font-weight': '600', fill: '#9ca3af', opacity: '0.6',
      });
      if (!el) continue;
      el.style.display = visible ? '' : 'none';
      if (!visible) continue;
      el.setAttribute('text-anchor', anchor);
      el.setAttribute('x', x);
      el.setAttribute('y', y);
      el.textContent = texts[id];
      if (id === 'out-of-order-label') {
        const look = outOfOrderLook(this.stats.outOfOrderPercent || 0);
        el.setAttribute('fill', look.fill);
        el.setAttribute('opacity', look.opacity);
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
      this.gridLinesGroup?.appendChild(svg(this.doc, 'line', { x1: 0, y1: line.y, x2: width, y2: line.y, class: 'grid-line' }));
      if (line.label !== null && this.axisLabels) {
        const text = svg(this.doc, 'text', { x: -10, y: line.y, 'text-anchor': 'end', class: 'axis-label', 'dominant-baseline': 'middle' });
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
    this.graphLine?.setAttribute('d', paths.line);
    this.graphArea?.setAttribute('d', paths.area);
  }
}
