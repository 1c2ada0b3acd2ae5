// Offer -> open data channel per WebRTC stack against the headless server program: 20
// connections each (one after another), p50 and p99 of the time from posting the offer to
// the channel's open event, and the number of candidates in each answer. Target: every
// stack's p50 at most 60 ms.
//
//   cmake --build build && scripts/netns-run -- node bench/interop-open.mjs [connections] [stack...]
//
// QUARVELIN_HEADLESS names another server program (an older build, for a comparison).
import { execFile } from 'node:child_process';
import { startServer } from '../tests/e2e/support.mjs';
import { peerCommands } from '../tests/interop/peers.mjs';

const [countArg, ...only] = process.argv.slice(2);
const count = Number(countArg || 20);
const commands = peerCommands();
const stacks = only.length ? only : Object.keys(commands);

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

function run(argv) {
  return new Promise((resolve) => {
    execFile(argv[0], argv.slice(1), { timeout: 600_000, maxBuffer: 16 << 20 }, (error, stdout) => {
      resolve({ error, rows: stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)) });
    });
  });
}

const server = await startServer();
try {
  console.log(`offer -> open, ${count} connections per stack, server ${server.origin}`);
  for (const stack of stacks) {
    const command = commands[stack];
    if (!command || command.skip) {
      console.log(`${stack.padEnd(17)} skipped: ${command ? command.skip : 'unknown stack'}`);
      continue;
    }
    // One warm-up connection (process start, first certificate, caches) is not counted.
    const { rows } = await run([...command.argv, server.origin, 'bench', String(count + 1)]);
    const failed = rows.find((r) => r.error);
    const timed = rows.filter((r) => !r.error).slice(1);
    if (!timed.length) {
      console.log(`${stack.padEnd(17)} failed: ${failed ? failed.error.split('\n')[0] : 'no result'}`);
      continue;
    }
    const ms = timed.map((r) => r.open_ms).sort((a, b) => a - b);
    const candidates = [...new Set(timed.map((r) => r.candidates))].join('/');
    console.log(`${stack.padEnd(17)} p50 ${quantile(ms, 0.5).toFixed(1).padStart(7)} ms  p99 ${quantile(ms, 0.99)
      .toFixed(1).padStart(7)} ms  (${timed.length} connections, ${candidates} candidates per answer)${
      failed ? `; then failed: ${failed.error.split('\n')[0]}` : ''}`);
  }
} finally {
  await server.cleanup();
}
