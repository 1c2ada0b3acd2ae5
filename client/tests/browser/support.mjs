// Shared pieces of the browser suites: Chromium through playwright-core, a static server
// for the client's files, and an independent echo peer (libwebrtc through @roamhq/wrtc)
// behind an offer endpoint of its own, speaking the server's echo protocol.
import http from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf',
  '.png': 'image/png', '.ico': 'image/x-icon', '.svg': 'image/svg+xml',
  '.webmanifest': 'application/manifest+json',
};

export function contentType(file) {
  return TYPES[path.extname(file)] || 'application/octet-stream';
}

/** The harness page and the engine's sources, for serving from any origin. */
export async function testFile(urlPath) {
  if (urlPath.startsWith('/__test__/')) return path.join(here, urlPath.slice('/__test__/'.length));
  if (urlPath.startsWith('/__src__/')) return path.join(repoRoot, 'client/src', urlPath.slice('/__src__/'.length));
  return null;
}

// `mdns`: Chromium hides its host addresses behind mDNS names, as a user's browser does;
// off unless a suite asks for it.
// `routedPages`: a page that Playwright fulfils has no address, so Chromium counts it as
// public and refuses its requests to a server on the LAN (local network access).
export async function launchBrowser({ mdns = false, routedPages = false } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-chromium-'));
  const args = [...CHROMIUM_FLAGS];
  const disabled = [];
  if (!mdns) disabled.push('WebRtcHideLocalIpsWithMdns');
  if (routedPages) disabled.push('LocalNetworkAccessChecks');
  if (disabled.length) args.push(`--disable-features=${disabled.join(',')}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Records every request the pages make that leaves the given origin, and refuses it. */
export async function keepToOrigin(context, origin) {
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('blob:')) return route.fallback();
    foreign.push(url);
    return route.abort();
  });
  return foreign;
}

/** A static server for dist/ plus the test files, with an optional offer endpoint. */
export async function startServer({ host = '127.0.0.1', offer = null, health = null } = {}) {
  const dist = path.join(repoRoot, 'dist');
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://x');
      if (url.pathname === '/webrtc/offer' && req.method === 'POST' && offer) {
        const chunks = [];
        for await (const chunk of req) chunks.push(chunk);
        let answer;
        try {
          answer = await offer(JSON.parse(Buffer.concat(chunks).toString()));
        } catch (refusal) {
          // A refusal of the offer endpoint: its status with a plain-text reason.
          res.writeHead(refusal.status || 500, { 'Content-Type': 'text/plain; charset=utf-8' });
          res.end(String(refusal.message));
          return;
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer));
        return;
      }
      if (url.pathname === '/health' && health) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(health()));
        return;
      }
      let file = await testFile(url.pathname);
      if (!file) file = path.join(dist, url.pathname === '/' ? 'index.html' : url.pathname);
      if (!file.startsWith(repoRoot) || !existsSync(file)) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('404 Not Found');
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': contentType(file) });
      res.end(body);
    } catch (error) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const { port } = server.address();
  return {
    origin: `http://${host}:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** An echo peer: one libwebrtc peer connection per offer, answering test packets with s_rx. */
export async function makeEchoPeer() {
  const { default: wrtc } = await import('@roamhq/wrtc');
  const peers = new Set();
  let nextId = 1;
  async function offer(request) {
    const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
    peers.add(pc);
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'failed' || pc.connectionState === 'closed') peers.delete(pc);
    };
    pc.ondatachannel = ({ channel }) => {
      let received = 0;
      channel.binaryType = 'arraybuffer';
      channel.onmessage = (event) => {
        const text = typeof event.data === 'string' ? event.data : Buffer.from(event.data).toString();
        let reply = text;
        try {
          const p = JSON.parse(text);
          if (Number.isInteger(p.seq) && Number.isInteger(p.timestamp)) {
            received += 1;
            const echo = { seq: p.seq, timestamp: p.timestamp, s_rx: received };
            if (typeof p.data === 'string') echo.data = p.data;
            reply = JSON.stringify(echo);
          }
        } catch {
          // anything else goes back unchanged
        }
        const bytes = Buffer.from(reply);
        channel.send(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
      };
      channel.onclose = () => pc.close();
    };
    await pc.setRemoteDescription(request.sdp);
    await pc.setLocalDescription(await pc.createAnswer());
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 2000);
        pc.onicegatheringstatechange = () => {
          if (pc.iceGatheringState === 'complete') {
            clearTimeout(timer);
            resolve();
          }
        };
      });
    }
    return { sdp: { type: 'answer', sdp: pc.localDescription.sdp }, pc_id: `peer-${nextId++}` };
  }
  return {
    offer,
    connections: () => [...peers].filter((pc) => pc.connectionState !== 'closed').length,
    close() {
      for (const pc of peers) pc.close();
      peers.clear();
    },
  };
}

// Chromium 156 with mDNS names on: a peer connection with a candidate pool can take over a
// pooled ICE session whose mDNS host candidate still carries the pool's credentials
// (component 0, the pool's ufrag); it answers the other side's checks signed with the pool's
// password, and ICE never completes. The page asks for no pool; this shows it if one comes
// back. window.peerConnections records each peer connection a page of the context makes:
// its candidates whose ufrag is not its offer's, its connection states, and whether the
// page closed it.
const watched = new WeakSet();
export async function watchPeerConnections(context) {
  if (watched.has(context)) return;
  watched.add(context);
  await context.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    const made = (window.peerConnections = []);
    window.RTCPeerConnection = class extends Native {
      #record = { foreign: [], states: [], closed: false };

      constructor(...args) {
        super(...args);
        made.push(this.#record);
        this.addEventListener('icecandidate', ({ candidate }) => {
          const ufrag = /a=ice-ufrag:(\S+)/.exec(this.localDescription?.sdp || '')?.[1];
          if (candidate && ufrag && candidate.usernameFragment !== ufrag) {
            this.#record.foreign.push(`${candidate.candidate} (the offer's ufrag: ${ufrag})`);
          }
        });
        this.addEventListener('connectionstatechange', () => this.#record.states.push(this.connectionState));
      }

      close() {
        this.#record.closed = true;
        super.close();
      }
    };
  });
}

/**
 * Opens the engine harness at the origin and runs a 5-second test (320 packets at
 * 15.625 ms); checks that the peer connection had only candidates of its own ICE session,
 * that every packet was answered and that nothing counted as lost.
 */
export async function runCleanFiveSecondTest(context, origin, assert) {
  await watchPeerConnections(context);
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') console.log('page:', m.text());
  });
  await page.goto(`${origin}/__test__/harness.html`);
  await page.waitForFunction(() => window.harnessReady === true);
  const result = await page.evaluate(() => window.runEngineTest([320, 15.625, 'both', 5, 100, false, 'cumulative', 10]));
  const made = await page.evaluate(() => window.peerConnections);
  assert.equal(made.length, 1);
  assert.deepEqual(made[0].foreign, [], 'candidates of another ICE session');
  checkClean(result, assert);
  return page;
}

function checkClean(result, assert) {
  assert.deepEqual(result.errors, []);
  const s = result.completed;
  assert.equal(s.sent, 320);
  assert.equal(s.received, 320);
  assert.equal(s.serverRxCount, 320);
  assert.equal(s.c2sLossPercent, 0);
  assert.equal(s.s2cLossPercent, 0);
  assert.equal(s.lost, 0);
  assert.equal(result.counts['test:sending-complete'], 1);
  assert.equal(result.counts['loss-tracking:ready'], 1);
  assert.ok(result.lastMetrics.rtt > 0 && result.lastMetrics.rtt < 100, `rtt ${result.lastMetrics.rtt}`);
}

/**
 * The headless server program, when the build has one: the path CMake gives the
 * suites, else the default build folder's program (for benchmarks run by hand).
 */
export function headlessProgram() {
  const candidates = [process.env.QUARVELIN_HEADLESS, path.join(repoRoot, 'build/src/server/quarvelin-headless')];
  return candidates.find((p) => p && existsSync(p)) || null;
}
