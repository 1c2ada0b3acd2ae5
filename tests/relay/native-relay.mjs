// The native impairment relay (impairment_relay.cpp) behind the interface of relay.mjs's
// Relay: the same settings, `host`, `port` and `upstream`, and truth() with the same
// figures (a promise here), plus what the relay measured of its own timing.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { countsOf } from '../../client/tests/browser/relay.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

/** The built relay program (QUARVELIN_RELAY, or the build's), or null. */
export function relayProgram() {
  const candidates = [process.env.QUARVELIN_RELAY, path.join(repoRoot, 'build/tests/relay/impairment_relay')];
  return candidates.find((p) => p && existsSync(p)) || null;
}

export class NativeRelay {
  constructor({ host, seed = 1, loss = {}, delay = 0, jitter = 0, reorder = 0, holdMs = 40, realtime = false,
    stunLoss = false, program = relayProgram() }) {
    if (!program) throw new Error('the native relay is not built (QUARVELIN_RELAY)');
    this.host = host;
    this.program = program;
    // String(number) gives back the same double, so both relays compare against the same rates.
    this.args = ['--host', host, '--seed', String(seed >>> 0), '--loss-c2s', String(loss.c2s ?? 0),
      '--loss-s2c', String(loss.s2c ?? 0), '--delay', String(delay), '--jitter', String(jitter),
      '--reorder', String(reorder), '--hold', String(holdMs), '--realtime', realtime ? '1' : '0',
      '--stun-loss', stunLoss ? '1' : '0'];
    this.list = [];
    this.answers = [];
  }

  async start() {
    this.child = spawn(this.program, this.args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    const lines = readline.createInterface({ input: this.child.stdout });
    const ready = new Promise((resolve, reject) => {
      this.child.once('error', reject);
      this.exited.then((code) => reject(new Error(`impairment_relay exited (${code})`)));
      lines.on('line', (line) => {
        const m = line.match(/^ready (\d+)$/);
        if (m) resolve(Number(m[1]));
        else this.answers.shift()?.(JSON.parse(line));
      });
    });
    this.port = await ready;
    return this;
  }

  /** The server's IPv4 candidates ({address, port}); once one answers, only that one. */
  set upstream(list) {
    this.list = list;
    this.child.stdin.write(`upstream ${list.map((t) => `${t.address}:${t.port}`).join(' ')}\n`);
  }

  get upstream() {
    return this.list;
  }

  /** relay.mjs's figures, and the relay's timing: configured against measured, each way. */
  async truth() {
    const answer = new Promise((resolve) => this.answers.push(resolve));
    this.child.stdin.write('truth\n');
    const { c2s, s2c, rounds, realtime } = await answer;
    return {
      ...countsOf(c2s, s2c),
      // Measured from each datagram's kernel receive time stamp to its send.
      addedRtt: c2s.addedMs + s2c.addedMs,
      configuredRtt: c2s.configuredMs + s2c.configuredMs,
      late: { c2s: timing(c2s), s2c: timing(s2c) },
      realtime,
      sendFailed: { c2s: c2s.sendFailed, s2c: s2c.sendFailed },
      // Each echo forwarded to the browser: when the datagram it answers came in from the
      // browser and when the echo left for it (ms from the relay's start), in leaving order.
      rounds: rounds.map(([from, to]) => [from / 1000, to / 1000]),
    };
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

const timing = (d) => ({ mean: d.lateMeanMs, p99: d.lateP99Ms, max: d.lateMaxMs });
