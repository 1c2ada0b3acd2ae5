// Peers on WebRTC stacks written elsewhere against the headless server program: each
// connects, gets exact replies to 20 pings, has a 65,536-byte message echoed and one of
// 65,537 bytes dropped (the counter does not move).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { headlessProgram, startServer } from '../e2e/support.mjs';
import { peerCommands } from './peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = headlessProgram();
const skip = program ? false : 'the headless server program is not built';

/** Runs one peer program to its end; its last JSON line. */
export function runPeer(command, { timeout = 120_000 } = {}) {
  return new Promise((resolve) => {
    execFile(command[0], command.slice(1), { cwd: here, timeout, maxBuffer: 16 << 20 }, (error, stdout, stderr) => {
      const lines = stdout.split('\n').filter((l) => l.startsWith('{'));
      const last = lines.length ? JSON.parse(lines[lines.length - 1]) : { error: `no result (${error?.message})` };
      resolve({ ...last, stderr });
    });
  });
}

let server;
test.before(async () => {
  if (!skip) server = await startServer();
});
test.after(async () => {
  if (server) await server.cleanup();
});

// libdatachannel 0.2x (node-datachannel 0.33's) hands the answer to its ICE agent before it
// keeps it as the remote description (rtc::PeerConnection::setRemoteDescription). Our
// checks reach it at once, and on a loaded machine its DTLS handshake can end before the
// description is kept: it then finds no fingerprint to check ours against, sends "unknown
// CA" and closes (its connection then fails, or stays connecting). Seen in 6 of 20
// connections on two busy cores. Such an attempt, known by both ends' words, is made
// again; a wrong fingerprint of ours would fail every attempt.
const ATTEMPTS = 5;
function spoiledByLibdatachannel(stack, result, serverLines) {
  return stack === 'node-datachannel'
    && /Got a remote candidate without ICE transport|the connection failed before the channel opened|did not open within/
      .test(result.error)
    && serverLines.some((l) => l.includes('DTLS handshake failed') && l.includes('alert unknown ca'));
}

for (const [stack, command] of Object.entries(peerCommands())) {
  test(`${stack} connects and is answered exactly`, { skip: skip || command.skip, timeout: 180_000 }, async () => {
    let result;
    for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
      const mark = server.lines().length;
      result = await runPeer([...command.argv, server.origin, 'suite']);
      if (attempt === ATTEMPTS || !spoiledByLibdatachannel(stack, result, server.lines().slice(mark))) break;
      console.log(`attempt ${attempt} spoiled by libdatachannel's early handshake: once more`);
    }
    assert.equal(result.error, undefined, `${stack}: ${result.error}\n${result.stderr}`);
    assert.equal(result.ok, true);
    // One socket's candidate: the only address the namespace has besides loopback.
    assert.equal(result.candidates, 1, `${stack}: candidates in the answer`);
    const sanitizer = server.stderr.match(/(AddressSanitizer|LeakSanitizer|runtime error).*/);
    assert.equal(sanitizer, null, sanitizer?.[0]);
  });
}
