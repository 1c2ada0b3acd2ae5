// The headless server program started as a user would start it, and an independent
// WebRTC peer (libwebrtc through @roamhq/wrtc) that speaks to it as the test page does.
// Only inside the namespace runner: the program binds 0.0.0.0 and broadcasts at start.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const HOST = '10.201.0.1';

export function headlessProgram() {
  const candidates = [process.env.QUARVELIN_HEADLESS, path.join(repoRoot, 'build/src/server/quarvelin-headless')];
  return candidates.find((p) => p && existsSync(p)) || null;
}

/**
 * Starts the program in a home of its own. `env` adds to (or, with a value of
 * undefined, removes from) the environment. Resolves once it logged its bound port.
 */
export async function startServer({ args = [], env = {}, program = headlessProgram() } = {}) {
  const home = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-e2e-'));
  const fullEnv = { ...process.env, HOME: home, NO_COLOR: '1', QUARVELIN_LOG: 'info' };
  delete fullEnv.XDG_CONFIG_HOME;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = typeof v === 'function' ? v(home) : v;
  }
  const spawnedAt = performance.timeOrigin + performance.now();
  const child = spawn(program, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const server = {
    child,
    spawnedAt, // wall clock in ms, comparable with the log's time stamps
    home,
    stdout: '',
    stderr: '',
    // Once the program has ended and its output is all read: 'exit' can come before the
    // last lines, which the log writes just before the program ends.
    exited: new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal }))),
    lines() {
      return server.stdout.split('\n').filter(Boolean);
    },
    /** Wall-clock ms of the first log line whose message passes `match`, or null. */
    loggedAt(match) {
      for (const l of server.lines()) {
        const m = l.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z +\S+ +\S+: (.*)$/);
        if (m && match(m[3])) return Date.parse(`${m[1]}Z`) + Number(m[2] || 0) * 1000;
      }
      return null;
    },
    // Messages of the host's log lines, without time stamp and level.
    hostLines() {
      const tag = ' quarvelin_server_lib::server: ';
      return server.lines().filter((l) => l.includes(tag)).map((l) => l.slice(l.indexOf(tag) + tag.length));
    },
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return server.exited;
    },
    async cleanup() {
      await server.stop();
      await rm(home, { recursive: true, force: true });
    },
  };
  child.stdout.on('data', (c) => (server.stdout += c));
  child.stderr.on('data', (c) => (server.stderr += c));
  server.port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no port within 30 s:\n${server.stdout}${server.stderr}`)), 30_000);
    const look = () => {
      const m = server.stdout.match(/Successfully bound to port (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on('data', look);
    server.exited.then(({ code }) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`server exited (${code}):\n${server.stdout}${server.stderr}`), { server }));
    });
  });
  server.origin = `http://${HOST}:${server.port}`;
  return server;
}

export async function waitFor(cond, { limit = 20_000, step = 20 } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, step));
  }
}

/** POSTs a JSON body; resolves with { status, text }. */
export async function fetchPost(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  return { status: res.status, text: await res.text() };
}

/** A peer as the test page makes it: one unordered channel without retransmissions. */
export async function connectPeer(origin, { post = fetchPost } = {}) {
  const { default: wrtc } = await import('@roamhq/wrtc');
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  const dc = pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
  dc.binaryType = 'arraybuffer';
  const replies = [];
  let waiting = null;
  dc.onmessage = (e) => {
    replies.push(e.data);
    if (waiting) waiting();
  };
  const opened = new Promise((resolve, reject) => {
    dc.onopen = resolve;
    setTimeout(() => reject(new Error('data channel did not open within 20 s')), 20_000);
  });
  const closed = new Promise((resolve) => {
    dc.onclose = resolve;
  });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 5000);
  });
  const res = await post(`${origin}/webrtc/offer`, JSON.stringify({ sdp: { type: 'offer', sdp: pc.localDescription.sdp } }));
  if (res.status !== 200) throw new Error(`offer refused: ${res.status} ${res.text}`);
  const answer = JSON.parse(res.text);
  await pc.setRemoteDescription(answer.sdp);
  await opened;
  return {
    pc,
    dc,
    pcId: answer.pc_id,
    answer,
    closed,
    /** Sends one message and resolves with the next reply (as text), or null after 5 s. */
    async exchange(message) {
      const before = replies.length;
      const got = new Promise((resolve) => {
        waiting = () => replies.length > before && resolve(true);
        setTimeout(() => resolve(false), 5000);
      });
      dc.send(message);
      if (!(await got)) return null;
      const data = replies[before];
      return { binary: typeof data !== 'string', text: typeof data === 'string' ? data : Buffer.from(data).toString() };
    },
    close() {
      try {
        pc.close();
      } catch {}
    },
  };
}
