// Start and stop of the headless server program:
// - start: from the program's launch to the first GET /health answered 200;
// - stop: with live peers (libwebrtc through @roamhq/wrtc, each with an open data channel
//   that has echoed), from SIGTERM to "Server shutdown complete." (the server run has
//   returned) and to the program's exit.
//
//   scripts/netns-run -- node bench/server-start-stop.mjs [--starts 10] [--peers 100]
//
// Only inside the namespace runner: the program binds 0.0.0.0 and broadcasts at start,
// and the peers are WebRTC peers.
import os from 'node:os';
import { parseArgs } from 'node:util';
import { connectPeer, headlessProgram, startServer } from '../tests/e2e/support.mjs';

const { values: opt } = parseArgs({
  options: {
    starts: { type: 'string', default: '10' },
    peers: { type: 'string', default: '100' },
  },
});
const program = headlessProgram();
if (!program) {
  console.error('build the headless server program first (cmake --build build --target quarvelin-headless)');
  process.exit(2);
}

const summary = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};

const wallNow = () => performance.timeOrigin + performance.now();

// Wall-clock ms of the first GET /health answered 200.
async function firstHealth(origin) {
  for (;;) {
    try {
      const res = await fetch(`${origin}/health`);
      if (res.status === 200) return wallNow();
    } catch {}
    await new Promise((r) => setTimeout(r, 1));
  }
}

// Start: from the spawn (the clock inside startServer) to the first 200. The log's time
// stamps split it into the program's launch (to its first log line: loading its shared
// libraries, set-up before the run), the run's start-up (to "Starting HTTP/WebRTC
// server") and the first answer.
const starts = [];
const parts = { launch: [], startup: [], answer: [] };
for (let i = 0; i < Number(opt.starts); i++) {
  const pending = startServer({ args: ['--port', '4000'] });
  // The port is known up front, so polling can begin before the log line is read.
  const answered = await firstHealth('http://10.201.0.1:4000');
  const server = await pending;
  starts.push(answered - server.spawnedAt);
  const firstLine = server.loggedAt(() => true);
  const serving = server.loggedAt((m) => m.startsWith('Starting HTTP/WebRTC server on '));
  parts.launch.push(firstLine - server.spawnedAt);
  parts.startup.push(serving - firstLine);
  parts.answer.push(answered - serving);
  await server.cleanup();
}

// Stop with live peers, all from this one address.
const server = await startServer({ env: { MAX_CONNECTIONS_PER_IP: '100000' } });
const peers = [];
const n = Number(opt.peers);
for (let i = 0; i < n; i += 10) {
  const batch = await Promise.all(Array.from({ length: Math.min(10, n - i) }, () => connectPeer(server.origin)));
  for (const p of batch) {
    if (!(await p.exchange(JSON.stringify({ seq: 1, timestamp: 1 })))) throw new Error('a peer got no echo');
  }
  peers.push(...batch);
}
const health = await (await fetch(`${server.origin}/health`)).json();
if (health.total_connections !== n) throw new Error(`table holds ${health.total_connections}, not ${n}`);

// The run has returned when it logs its last line; the program exits after that.
const stopAt = wallNow();
server.child.kill('SIGTERM');
const { code } = await server.exited;
const exited = wallNow() - stopAt;
const returned = server.loggedAt((m) => m === 'Server shutdown complete.') - stopAt;
const closing = server.hostLines().filter((l) => l.startsWith('Closing peer connection: ')).length;
for (const p of peers) p.close();
await server.cleanup();

const [load] = os.loadavg();
console.log(`machine: ${os.cpus().length} CPUs, load average ${load.toFixed(1)}`);
console.log(`server start to first /health 200 (${starts.length} starts): ${summary(starts)}   [target <= 150 ms]`);
console.log(`  launch to the first log line: ${summary(parts.launch)}`);
console.log(`  first log line to serving:    ${summary(parts.startup)}`);
console.log(`  serving to the first 200:     ${summary(parts.answer)}`);
console.log(`stop with ${n} live peers: run returned after ${returned?.toFixed(1)} ms, program exited after ${exited.toFixed(1)} ms` +
  ` (exit ${code}, ${closing} peer connections closed)   [target <= 1000 ms]`);
process.exit(0);
