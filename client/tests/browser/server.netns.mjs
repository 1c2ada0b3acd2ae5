// The page and the test engine against the real server, started as a user would start
// the headless server program. Skipped while the build has no such program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { contentType, headlessProgram, keepToOrigin, launchBrowser, runCleanFiveSecondTest, testFile } from './support.mjs';
import { startHeadless, stopHeadless } from './headless.mjs';

const program = headlessProgram();
const skip = program ? false : 'the headless server program is not built';

let origin;

before(async () => {
  if (skip) return;
  origin = await startHeadless(program);
});

after(async () => {
  await stopHeadless();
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
  test(`a 5-second test against the server (mDNS ${mdns ? 'on' : 'off'})`, { skip, timeout: 180_000 }, async () => {
    const browser = await launchBrowser({ mdns, routedPages: true });
    try {
      const foreign = await keepToOrigin(browser.context, origin);
      await routeHarness(browser.context);
      const page = await runCleanFiveSecondTest(browser.context, origin, assert);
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
