// The page and the test engine against the real server, started as a user would start
// the development program. Skipped while the build has no such program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { contentType, devServerProgram, keepToOrigin, launchBrowser, testFile } from './support.mjs';

const program = devServerProgram();
const skip = program ? false : 'the development server program is not built yet (QUARVELIN_DEV_SERVER unset)';

let child;
let home;
let origin;
let output = '';

/** Starts the program in a home of its own and waits for the port it bound. */
export async function startDevServer() {
  home = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-home-'));
  child = spawn(program, [], {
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
    child.on('exit', (code) => reject(new Error(`server exited (${code}):\n${output}`)));
  });
  return `http://10.201.0.1:${port}`;
}

before(async () => {
  if (skip) return;
  origin = await startDevServer();
});

after(async () => {
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  if (home) await rm(home, { recursive: true, force: true });
});

/** Serves the harness and the engine's sources at the server's own origin. */
async function routeHarness(context) {
  await context.route(`${origin}/__*/**`, async (route) => {
    const file = await testFile(new URL(route.request().url()).pathname);
    if (!file) return route.fallback();
    return route.fulfill({ status: 200, contentType: contentType(file), body: await readFile(file) });
  });
}

test('the page loads from the server with every asset; fonts resolve', { skip, timeout: 60_000 }, async () => {
  const browser = await launchBrowser();
  try {
    const foreign = await keepToOrigin(browser.context, origin);
    const page = await browser.context.newPage();
    const responses = [];
    page.on('response', (r) => responses.push(r));
    await page.goto(`${origin}/`, { waitUntil: 'load' });
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(responses.filter((r) => r.status() !== 200).map((r) => r.url()), []);
    const types = Object.fromEntries(responses.map((r) => [new URL(r.url()).pathname, r.headers()['content-type']]));
    assert.equal(types['/'], 'text/html');
    assert.equal(types['/bundle.min.js'], 'text/javascript');
    assert.equal(types['/styles.min.css'], 'text/css');
    assert.equal(types['/fonts/roboto-mono-400.ttf'], 'font/ttf');
    assert.ok((await page.evaluate(async () => (await document.fonts.load('12px "Roboto Mono"')).length)) > 0);
    assert.deepEqual(foreign, []);
  } finally {
    await browser.close();
  }
});

for (const mdns of [true, false]) {
  test(`a 5-second test against the server (mDNS ${mdns ? 'on' : 'off'})`, { skip, timeout: 120_000 }, async () => {
    const browser = await launchBrowser({ mdns });
    try {
      const foreign = await keepToOrigin(browser.context, origin);
      await routeHarness(browser.context);
      const page = await browser.context.newPage();
      await page.goto(`${origin}/__test__/harness.html`);
      await page.waitForFunction(() => window.harnessReady === true);
      const result = await page.evaluate(() => window.runEngineTest([320, 15.625, 'both', 5, 100, false, 'cumulative', 10]));
      assert.deepEqual(result.errors, []);
      const s = result.completed;
      assert.equal(s.sent, 320);
      assert.equal(s.received, 320);
      assert.equal(s.c2sLossPercent, 0);
      assert.equal(s.s2cLossPercent, 0);
      await page.close();
      await browser.close();
      let health;
      for (let i = 0; i < 100; i++) {
        health = await (await fetch(`${origin}/health`)).json();
        if (health.total_connections === 0) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.equal(health.total_connections, 0);
      assert.deepEqual(foreign, []);
    } finally {
      await browser.close().catch(() => {});
    }
  });
}
