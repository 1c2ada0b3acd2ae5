// The headless server program as a user runs it: the configuration directory it picks, the
// browser client behind raw request targets, the page in Chromium running a short test
// against it, the offer -> echo road with an independent WebRTC peer, a busy port, and a
// stop with live peers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { keepToOrigin, launchBrowser } from '../../client/tests/browser/support.mjs';
import { HOST, connectPeer, headlessProgram, repoRoot, startServer, waitFor } from './support.mjs';

const run = promisify(execFile);
const program = headlessProgram();
const skip = program ? false : 'the headless server program is not built';
const dist = (file) => readFileSync(path.join(repoRoot, 'dist', file));

const CORS_VARY = 'origin, access-control-request-method, access-control-request-headers';

/** One raw request target, sent exactly as written. */
async function curl(origin, target, method = 'GET') {
  const { stdout } = await run('curl', ['--path-as-is', '-s', '-i', '-X', method, `${origin}${target}`], {
    encoding: 'buffer',
    maxBuffer: 64 << 20,
  });
  const end = stdout.indexOf('\r\n\r\n');
  const body = stdout.subarray(end + 4);
  const [status, ...fields] = stdout.subarray(0, end).toString().split('\r\n');
  const headers = {};
  for (const f of fields) {
    const at = f.indexOf(':');
    const name = f.slice(0, at).toLowerCase();
    const value = f.slice(at + 1).trim();
    headers[name] = headers[name] === undefined ? value : `${headers[name]}, ${value}`;
  }
  return { status: Number(status.split(' ')[1]), headers, body };
}

test('the fallback serves the client for raw request targets, behind CORS', { skip, timeout: 60_000 }, async () => {
  const server = await startServer();
  try {
    const index = { status: 200, type: 'text/html', body: dist('index.html') };
    const font = { status: 200, type: 'font/ttf', body: dist('fonts/inter-400.ttf') };
    const missing = { status: 404, type: 'text/plain; charset=utf-8', body: Buffer.from('404 Not Found') };
    const rows = [
      ['GET', '/', index],
      ['GET', '//', index],
      ['GET', '/index.html', index],
      ['GET', '///index.html', index],
      ['GET', '/?ref=manifest', index],
      ['GET', '/bundle.min.js?v=2', { status: 200, type: 'text/javascript', body: dist('bundle.min.js') }],
      ['GET', '/fonts//inter-400.ttf', font],
      ['GET', '/fonts/./inter-400.ttf', font],
      ['GET', '/fonts/inter-400.ttf/', font],
      ['GET', '/fonts', index],
      ['GET', '/fonts/', index],
      ['GET', '/icon', index],
      ['GET', '/settings', index],
      ['GET', '/icon/favicon%2Eico', index],
      ['GET', '/missing.png', missing],
      ['GET', '/Index.html', missing],
      ['GET', '/./index.html', missing],
      ['GET', '/fonts/../index.html', missing],
      ['POST', '/', index],
      ['POST', '/styles.min.css', { status: 200, type: 'text/css', body: dist('styles.min.css') }],
      ['GET', '/icon/site.webmanifest', { status: 200, type: 'application/manifest+json', body: dist('icon/site.webmanifest') }],
      ['GET', '/health/', index],  // a trailing slash is no route
    ];
    for (const [method, target, want] of rows) {
      const got = await curl(server.origin, target, method);
      const what = `${method} ${target}`;
      assert.equal(got.status, want.status, what);
      assert.equal(got.headers['content-type'], want.type, what);
      assert.ok(got.body.equals(want.body), `${what}: body`);
      assert.equal(got.headers['access-control-allow-origin'], '*', what);
      assert.equal(got.headers.vary, CORS_VARY, what);
      assert.equal(got.headers['cache-control'], undefined, what);
    }
    const preflight = await curl(server.origin, '/any/where', 'OPTIONS');
    assert.equal(preflight.status, 200);
    assert.equal(preflight.body.length, 0);
    assert.equal(preflight.headers['access-control-allow-methods'], '*');
    assert.equal(preflight.headers['access-control-allow-headers'], '*');
    const health = await curl(server.origin, '/health?x=1');
    assert.equal(health.status, 200);
    assert.match(health.body.toString(), /^\{"status":"healthy","total_connections":0,"max_connections":500,"uptime_seconds":\d+\}$/);
  } finally {
    await server.cleanup();
  }
});

test('Chromium loads the page from the program and runs a short test against it', { skip, timeout: 180_000 }, async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const foreign = await keepToOrigin(browser.context, server.origin);
    const page = await browser.context.newPage();
    const failed = [];
    page.on('response', (r) => r.status() !== 200 && failed.push(`${r.status()} ${r.url()}`));
    await page.goto(`${server.origin}/`, { waitUntil: 'load' });
    // As a user shortens it: 5 seconds, 320 packets.
    await page.click('#btn-settings');
    await page.locator('#duration-slider').fill('5');
    await page.locator('.advanced-settings summary').click();
    assert.equal(await page.locator('#packet-count-display').textContent(), '320 packets');
    await page.click('#start-test-from-modal');
    await page.waitForFunction(() => document.getElementById('svg-stat-sent')?.textContent === '320', null, { timeout: 60_000 });
    // The last echoes and the final figures follow the last packet.
    const figures = await waitFor(async () => {
      const f = await page.evaluate(() => ({
        sent: document.getElementById('svg-stat-sent').textContent,
        loss: document.getElementById('svg-stat-loss').textContent,
        lost: document.getElementById('svg-stat-lost').textContent,
        errors: document.querySelectorAll('.error-toast, .error-modal-overlay').length,
      }));
      return f.loss === '0%' && f.lost === '0' ? f : null;
    }, { limit: 20_000, step: 200 });
    assert.deepEqual(figures, { sent: '320', loss: '0%', lost: '0', errors: 0 });
    assert.deepEqual(failed, []);
    assert.deepEqual(foreign, []);
    // One peer connection of the page's, from its address, connected; closing the browser
    // takes it out of the table. The log is written from a thread of its own: its lines are
    // waited for.
    const created = await waitFor(() => {
      const found = server.lines().map((l) => l.match(/New PeerConnection created: (\S+) from IP: (\S+)$/)).filter(Boolean);
      return found.length > 0 && found;
    }) || [];
    assert.deepEqual(created.map((m) => m[2]), [HOST]);
    assert.ok(await waitFor(() => server.lines().some((l) => l.endsWith(`Peer Connection State (${created[0][1]}): connected`))));
    await browser.close();
    const health = await waitFor(async () => {
      const h = await (await fetch(`${server.origin}/health`)).json();
      return h.total_connections === 0 ? h : null;
    }, { limit: 30_000, step: 200 });
    assert.ok(health, 'the connection left the table once the browser was gone');
  } finally {
    await browser.close().catch(() => {});
    await server.cleanup();
  }
});

test('the offer -> echo road with a libwebrtc peer', { skip, timeout: 120_000 }, async () => {
  const server = await startServer();
  let peer;
  try {
    peer = await connectPeer(server.origin);
    assert.match(peer.pcId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(peer.answer.sdp.type, 'answer');
    for (let seq = 1; seq <= 3; seq++) {
      const reply = await peer.exchange(JSON.stringify({ seq, timestamp: 1000 + seq, data: 'x' }));
      assert.ok(reply, `an echo of packet ${seq}`);
      assert.equal(reply.binary, true);
      assert.equal(reply.text, `{"seq":${seq},"timestamp":${1000 + seq},"s_rx":${seq},"data":"x"}`);
    }
    const other = await peer.exchange('not a test packet');
    assert.deepEqual(other, { binary: true, text: 'not a test packet' });
    const health = await (await fetch(`${server.origin}/health`)).json();
    assert.equal(health.total_connections, 1);
    // The server's own STUN responder answers on its default port.
    assert.ok(await waitFor(() => server.lines().some((l) => l.endsWith('STUN server listening on 0.0.0.0:3478'))));
  } finally {
    peer?.close();
    await server.cleanup();
  }
});

test('a stop with live peers closes each of them and ends the program cleanly', { skip, timeout: 120_000 }, async () => {
  const server = await startServer();
  const peers = [];
  try {
    for (let i = 0; i < 3; i++) peers.push(await connectPeer(server.origin));
    for (const p of peers) assert.ok(await p.exchange(JSON.stringify({ seq: 1, timestamp: 1 })));
    const { code, signal } = await server.stop('SIGTERM');
    assert.equal(signal, null);
    assert.equal(code, 0, server.stderr);
    const lines = server.hostLines();
    assert.equal(lines.at(-1), 'Server shutdown complete.');
    const closing = lines.filter((l) => l.startsWith('Closing peer connection: ')).map((l) => l.slice(25)).sort();
    assert.deepEqual(closing, peers.map((p) => p.pcId).sort());
    assert.equal(lines.at(-2 - peers.length), 'Shutdown signal received, closing server...');
    // Each peer learns of it: its channel closes.
    const closed = await Promise.race([
      Promise.all(peers.map((p) => p.closed)).then(() => true),
      new Promise((r) => setTimeout(() => r(false), 15_000)),
    ]);
    assert.ok(closed, 'every data channel closed');
  } finally {
    for (const p of peers) p.close();
    await server.cleanup();
  }
});

test('the configuration directory follows XDG; Ctrl-C stops', { skip, timeout: 60_000 }, async () => {
  const rows = [
    { env: { XDG_CONFIG_HOME: (home) => path.join(home, 'xdg') }, dir: (home) => path.join(home, 'xdg', 'com.quarvelin.server') },
    { env: {}, dir: (home) => path.join(home, '.config', 'com.quarvelin.server') },
    // A relative XDG_CONFIG_HOME is to be ignored.
    { env: { XDG_CONFIG_HOME: 'relative' }, dir: (home) => path.join(home, '.config', 'com.quarvelin.server') },
  ];
  for (const row of rows) {
    const server = await startServer({ env: row.env });
    try {
      assert.ok(existsSync(path.join(row.dir(server.home), '.env')), JSON.stringify(row.env));
      const { code } = await server.stop('SIGINT');
      assert.equal(code, 0);
      assert.equal(server.hostLines().at(-1), 'Server shutdown complete.');
    } finally {
      await server.cleanup();
    }
  }
});

test('a busy port is skipped; the address to open is printed; bad input is refused', { skip, timeout: 60_000 }, async () => {
  const holder = net.createServer();
  await new Promise((r) => holder.listen(4000, '0.0.0.0', r));
  const server = await startServer();
  try {
    assert.equal(server.port, 4001);
    assert.ok(server.hostLines().includes('Port 4000 is busy, trying next...'));
    const open = await waitFor(() => server.lines().find((l) => l.startsWith('Open http://')));
    assert.match(open, new RegExp(`^Open http://${HOST.replace(/\./g, '\\.')}:4001/ from another device`));
  } finally {
    await server.cleanup();
    await new Promise((r) => holder.close(r));
  }

  const chosen = await startServer({ args: ['--port', '0'] });
  try {
    assert.notEqual(chosen.port, 0);
    assert.equal((await fetch(`${chosen.origin}/health`)).status, 200);
  } finally {
    await chosen.cleanup();
  }

  for (const args of [['--port', '65536'], ['--port', 'x'], ['--bogus']]) {
    const failed = await startServer({ args }).then(
      () => assert.fail(`${args} was accepted`),
      (e) => e.server,
    );
    assert.equal((await failed.exited).code, 2, args.join(' '));
    assert.match(failed.stderr, /^usage: /);
    await failed.cleanup();
  }

  const bad = await startServer({ env: { MAX_CONNECTIONS: '0' } }).then(
    () => assert.fail('a bad configuration was accepted'),
    (e) => e.server,
  );
  assert.equal((await bad.exited).code, 1);
  assert.equal(bad.stderr, 'Server error: MAX_CONNECTIONS must be greater than 0\n');
  await bad.cleanup();
});
