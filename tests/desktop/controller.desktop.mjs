// The desktop program quarvelin-server as a user starts it, under Xvfb inside the namespace
// runner: the automatic start and config.json, the window, a relaunch onto a busy saved
// port, the window closed as a window manager closes it, the page's commands (with a stub
// opener first in PATH), its standard streams and its logging switches.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, readlink, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { buildDir, near, pixels, screenshotDir, startDesktop, waitFor } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = '10.201.0.1';
const TITLE = 'Quarvelin-Server';
const program = [process.env.QUARVELIN_DESKTOP_PROGRAM, path.join(buildDir(), 'src/quarvelin-server')].find(
  (p) => p && existsSync(p),
);
const skip = program ? false : 'quarvelin-server is not built';
const pageScript = path.join(here, 'controller_calls.js');
const LOG_LINE = /^\d{4}-\d\d-\d\dT\S+ +(TRACE|DEBUG|INFO|WARN|ERROR) /;

async function health(port) {
  const { stdout } = await promisify(execFile)('curl', ['-s', '-i', '--max-time', '10', `http://${HOST}:${port}/health`]);
  const [head, body] = stdout.split('\r\n\r\n');
  return { status: Number(head.split(' ')[1]), body };
}
const healthy = (port) => waitFor(() => health(port).then((r) => r.status === 200 && r).catch(() => null), {
  what: `/health on ${port}`,
});

/** A configuration folder of our own, kept across launches. */
async function configHome() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-config-'));
  return { dir, file: (name) => path.join(dir, 'com.quarvelin.server', name), remove: () => rm(dir, { recursive: true, force: true }) };
}

/** Another program holding a port on every address. */
function holdPort(port) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(port, '0.0.0.0', () => resolve(server));
  });
}

/** Runs `body` with the program started on a display of its own (no page script), then cleans up. */
async function withDesktop(options, body) {
  const desktop = await startDesktop({ program, pageScript: null, ...options });
  try {
    return await body(desktop);
  } finally {
    await desktop.cleanup();
  }
}

test('launch, window, config.json, a relaunch onto a busy saved port, and the close', { skip, timeout: 420_000 }, async () => {
  const config = await configHome();
  const stub = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-stub-'));
  const record = path.join(stub, 'record');
  await writeFile(path.join(stub, 'xdg-open'), [
    '#!/bin/sh',
    '{ for a in "$@"; do printf "arg=%s\\n" "$a"; done',
    '  for fd in /proc/$$/fd/*; do printf "fd=%s %s\\n" "${fd##*/}" "$(readlink "$fd")"; done',
    `} > "${record}.tmp" && mv "${record}.tmp" "${record}"`,
    '',
  ].join('\n'));
  await chmod(path.join(stub, 'xdg-open'), 0o755);
  let desktop = null;
  let held = null;
  try {
    desktop = await startDesktop({
      program,
      pageScript,
      env: { XDG_CONFIG_HOME: config.dir, PATH: `${stub}:${process.env.PATH}`, QUARVELIN_LOG: 'info' },
    });
    await desktop.waitForLine((l) => l === 'Starting server automatically on default port...');
    const id = await desktop.waitForWindow(TITLE);
    const g = await desktop.geometry(id);
    assert.equal(g.width, 980);
    assert.equal(g.height, 650);
    assert.equal(g.name, TITLE);
    const first = await healthy(4000);
    assert.equal(JSON.parse(first.body).status, 'healthy');
    await waitFor(() => readFile(config.file('config.json'), 'utf8').catch(() => null), { what: 'config.json' });
    assert.equal(await readFile(config.file('config.json'), 'utf8'), '{"last_port":4000}');
    // Log lines are written from a thread of their own: one is there before the look.
    await desktop.waitForLine((l) => l.includes('Successfully bound to port 4000'));
    assert.ok(!desktop.stdout.includes('\x1b['), 'NO_COLOR gives plain lines');

    // The page's own calls through the bridge.
    // WebKit writes the page's console to either stream.
    const pageLines = () => `${desktop.stdout}\n${desktop.stderr}`.split('\n')
      .map((l) => (l.match(/CONSOLE LOG (CALL .*)$/) || [])[1]).filter(Boolean);
    await waitFor(() => pageLines().includes('CALL done ok null'), { what: "the page script's calls" });
    const calls = Object.fromEntries(pageLines().map((l) => {
      const [, name, kind, ...rest] = l.split(' ');
      return [`${name}${kind === 'err' ? '!' : ''}`, rest.join(' ')];
    }));
    // As the page sees them, members in the order written.
    assert.equal(calls.get_button_config,
      '{"donate_label":"Donate","donate_url":"https://donate.halvenrook.example/Donate",'
      + '"updates_label":"Need Help?","updates_url":"http://www.halvenrook.example"}');
    assert.equal(calls.get_server_status, 'true');
    assert.equal(calls.get_network_info, `{"port":4000,"lan_ip":"${HOST}","is_mobile":true}`);
    assert.equal(calls.open_url, 'null');
    assert.equal(calls['start!'], '"Command start not found"');
    // The opener got the one address, and none of the server's sockets.
    const opened = await waitFor(() => readFile(record, 'utf8').catch(() => null), { what: 'the stub opener' });
    assert.deepEqual(opened.split('\n').filter((l) => l.startsWith('arg=')), ['arg=https://donate.halvenrook.example/Donate']);
    assert.ok(!opened.includes('socket:'), `a socket reached the opener:\n${opened}`);

    // Closed as a window manager closes it: at once, and the server is not stopped first.
    await desktop.closeWindow(id);
    const end = await Promise.race([desktop.exited, new Promise((r) => setTimeout(() => r(null), 30_000))]);
    assert.deepEqual(end, { code: 0, signal: null }, `did not end on the close:\n${desktop.stderr}`);
    // The log's last lines go out as the program ends: all of them are read before the look.
    assert.ok(await desktop.outputRead(), 'the output ends with the program');
    assert.ok(!desktop.stdout.includes('Shutdown signal received, closing server...'));
    await desktop.cleanup();
    desktop = null;

    // A relaunch while another program holds the saved port.
    held = await holdPort(4000);
    desktop = await startDesktop({ program, pageScript: null, env: { XDG_CONFIG_HOME: config.dir, NO_COLOR: '', QUARVELIN_LOG: 'info' } });
    await desktop.waitForLine((l) => l === 'Starting server automatically on port 4000...');
    await healthy(4001);
    await waitFor(async () => (await readFile(config.file('config.json'), 'utf8')) === '{"last_port":4001}', {
      what: 'config.json to name 4001',
    });
    // The line can trail the answers: the log is written from a thread of its own.
    await desktop.waitForLine((l) => l.includes('Port 4000 is busy, trying next...'));
    assert.ok(desktop.stdout.includes('\x1b['), 'an empty NO_COLOR leaves colours on');
    const again = await desktop.waitForWindow(TITLE);
    await waitFor(() => desktop.lines().some((l) => l.includes('Successfully bound to port 4001')), { what: 'the bind' });
    // Once the page has painted: some pixel differs from the background in the corner.
    const file = path.join(screenshotDir('controller'), 'relaunch-busy-port.png');
    await waitFor(async () => {
      const p = await pixels(await desktop.screenshot(file, again));
      const background = p.at(2, 2);
      for (let y = 0; y < p.height; y += 4) {
        for (let x = 0; x < p.width; x += 4) if (!near(p.at(x, y), background, 40)) return true;
      }
      return false;
    }, { what: 'the page painted', step: 500 });
  } finally {
    if (desktop) await desktop.cleanup();
    if (held) held.close();
    await config.remove();
    await rm(stub, { recursive: true, force: true });
  }
});

test('standard streams and logging switches of the real program', { skip, timeout: 420_000 }, async (t) => {
  await t.test('without a display it exits 101', async () => {
    const env = { ...process.env, HOME: os.tmpdir() };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c));
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 101, stderr);
    assert.match(stderr, /error while building the desktop application: /);
  });

  await t.test('with standard output closed the health answer stays clean', async () => {
    await withDesktop({ program: '/bin/sh', args: ['-c', 'exec "$0" >&-', program] }, async (desktop) => {
      const r = await healthy(4000);
      const body = JSON.parse(r.body);
      assert.deepEqual(Object.keys(body), ['status', 'total_connections', 'max_connections', 'uptime_seconds']);
      for (let i = 0; i < 5; i++) assert.ok(JSON.parse((await health(4000)).body).status);
      // Left closed, descriptor 1 would be the next thing opened (the X connection, a
      // socket) and receive the log lines.
      assert.equal(await readlink(`/proc/${desktop.child.pid}/fd/1`), '/dev/null');
      await desktop.waitForWindow(TITLE);
      assert.equal(desktop.child.exitCode, null);
    });
  });

  await t.test('a reader of standard output that went away costs lines, not the process', async () => {
    await withDesktop({ env: { QUARVELIN_LOG: 'debug' } }, async (desktop) => {
      await healthy(4000);
      await desktop.waitForWindow(TITLE);
      // (GLib ignores SIGPIPE as well once its sockets are in use; start-up's own guard
      // covers the time before, and is tested on its own.)
      desktop.child.stdout.destroy();
      // Refused offers are logged: each is a write into the broken pipe.
      for (let i = 0; i < 3; i++) {
        await promisify(execFile)('curl', ['-s', '--max-time', '10', '-H', 'Content-Type: application/json',
          '-d', '{"sdp":{"type":"answer","sdp":"v=0"}}', `http://${HOST}:4000/webrtc/offer`]);
      }
      await healthy(4000);
      assert.equal(desktop.child.exitCode, null);
      assert.equal(desktop.child.signalCode, null);
    });
  });

  await t.test('an empty QUARVELIN_LOG writes no log line and the app works', async () => {
    await withDesktop({ env: { QUARVELIN_LOG: '' } }, async (desktop) => {
      await healthy(4000);
      await desktop.waitForWindow(TITLE);
      assert.deepEqual(desktop.lines().filter((l) => LOG_LINE.test(l)), []);
      assert.ok(desktop.lines().includes('Starting server automatically on default port...'));
    });
  });

  await t.test('a filter in .env never changes the logging', async () => {
    const config = await configHome();
    try {
      await mkdir(path.dirname(config.file('.env')), { recursive: true });
      await writeFile(config.file('.env'), 'QUARVELIN_LOG=off\n');
      await withDesktop({ env: { XDG_CONFIG_HOME: config.dir, QUARVELIN_LOG: undefined } }, async (desktop) => {
        await healthy(4000);
        await desktop.waitForLine((l) => LOG_LINE.test(l) && l.includes('Successfully bound to port 4000'));
        assert.ok(!desktop.lines().some((l) => / DEBUG /.test(l)));
      });
    } finally {
      await config.remove();
    }
  });
});
