// Starts the headless server program as a user would: in a home of its own, logging
// to standard output; the port it bound is read from its log. Only inside the namespace
// runner (it binds 0.0.0.0 and broadcasts at start); with `peerNamespace`, inside the
// second namespace of `netns-run --two`, at the far end of the veth pair.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let child = null;
let home = null;
let output = '';

const here = path.dirname(fileURLToPath(import.meta.url));
const netnsPeer = path.resolve(here, '../../../scripts/netns-peer');

export async function startHeadless(program, { peerNamespace = false } = {}) {
  home = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-home-'));
  output = '';
  // netns-peer ends in exec, so the child is the server itself and gets the signals.
  const [command, args] = peerNamespace ? [netnsPeer, [program]] : [program, []];
  child = spawn(command, args, {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no port within 30 s:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk;
      const m = output.match(/Successfully bound to port (\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited (${code}):\n${output}`));
    });
  });
  return `http://${peerNamespace ? '10.201.0.2' : '10.201.0.1'}:${port}`;
}

/** Everything the running server has written so far, standard output and error together. */
export function headlessOutput() {
  return output;
}

export async function stopHeadless() {
  if (child && child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  child = null;
  if (home) await rm(home, { recursive: true, force: true });
  home = null;
}
