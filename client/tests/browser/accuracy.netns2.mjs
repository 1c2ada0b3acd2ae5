// The page's figures against the network's truth: Chromium in this namespace, the
// headless server in the second one, and between them the seeded relay, which drops
// 5 % of the test messages on the way out and 3 % on the way back and delays everything
// 20 ms +/- 5 ms each way. The relay decides by seed and datagram index and counts what it
// did; the finished test must report those counts, not the configured rates.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { contentType, headlessProgram, keepToOrigin, launchBrowser, testFile } from './support.mjs';
import { startHeadless, stopHeadless } from './headless.mjs';
import { Relay, routeOffersThroughRelay, serverOffer } from './relay.mjs';

const program = headlessProgram();
const skip = !program
  ? 'the headless server program is not built'
  : !process.env.QUARVELIN_PEER_NETNS_PID && 'needs the second namespace (scripts/netns-run --two)';

let origin;

before(async () => {
  if (skip) return;
  origin = await startHeadless(program, { peerNamespace: true });
});

after(async () => {
  await stopHeadless();
});

test('a 10 s test at 5 % out and 3 % back reports what the relay did', { skip, timeout: 180_000 }, async () => {
  const relay = await new Relay({ host: '10.201.0.1', seed: 1, loss: { c2s: 0.05, s2c: 0.03 }, delay: 20, jitter: 5 }).start();
  const browser = await launchBrowser({ mdns: false, routedPages: true });
  try {
    // Generous: a loaded 2-core machine is slow to start Chromium and the page.
    browser.context.setDefaultTimeout(60_000);
    const foreign = await keepToOrigin(browser.context, origin);
    await browser.context.route(`${origin}/__*/**`, async (route) => {
      const file = await testFile(new URL(route.request().url()).pathname);
      if (!file) return route.fallback();
      return route.fulfill({ status: 200, contentType: contentType(file), body: await readFile(file) });
    });
    await routeOffersThroughRelay(browser.context, origin, () => relay, serverOffer(origin));
    const page = await browser.context.newPage();
    await page.goto(`${origin}/__test__/harness.html`);
    await page.waitForFunction(() => window.harnessReady === true);
    // 640 packets, 10 s of sending. The test ends 3 s after the last packet; the longer
    // duration only moves the fallback ending out of the way of a browser whose timer
    // runs late, so that every packet is sent and judged.
    const result = await page.evaluate(() => window.runEngineTest([640, 15.625, 'both', 30, 100, false, 'cumulative', 10]));
    assert.deepEqual(result.errors, []);
    const s = result.completed;
    const t = relay.truth();
    const report = JSON.stringify({ page: s, relay: t }, (k, v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v));

    // Every test packet crossed the relay: none went beside it. (The first may ride in the
    // association's set-up, which the relay neither counts nor drops.)
    assert.equal(s.sent, 640, report);
    assert.ok(t.c2sData <= s.sent && t.c2sData >= s.sent - 1, report);
    // The server echoed what it received; only echoes lost after the last one to come back
    // can be missing from the count the page saw.
    assert.ok(t.s2cData >= s.serverRxCount - 1 && t.s2cData - s.serverRxCount <= 3, report);
    assert.ok(t.c2sLost > 10 && t.s2cLost > 5, `the relay dropped too little to judge: ${report}`);

    console.log(`out: page ${s.c2sLossPercent.toFixed(3)} %, relay ${t.c2sLossPercent.toFixed(3)} % (${t.c2sLost} of ${t.c2sData}); ` +
      `back: page ${s.s2cLossPercent.toFixed(3)} %, relay ${t.s2cLossPercent.toFixed(3)} % (${t.s2cLost} of ${t.s2cData}); ` +
      `lost: page ${s.lost}, relay ${t.lost}${t.bundled ? `; ${t.bundled} messages rode in a datagram after another` : ''}`);
    assert.ok(Math.abs(s.c2sLossPercent - t.c2sLossPercent) <= 0.1, `out: ${report}`);
    assert.ok(Math.abs(s.s2cLossPercent - t.s2cLossPercent) <= 0.1, `back: ${report}`);
    assert.ok(Math.abs(s.lost - t.lost) <= 1, `lost: ${report}`);
    assert.deepEqual(foreign, []);
  } finally {
    await browser.close();
    relay.close();
  }
});
