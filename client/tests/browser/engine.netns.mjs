// The test engine in Chromium over real WebRTC, against an independent echo peer
// (libwebrtc) that speaks the server's echo protocol: a short test completes with every
// packet answered, with mDNS candidates on and off.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, keepToOrigin, makeEchoPeer, startServer } from './support.mjs';

const peer = await makeEchoPeer();
const server = await startServer({
  host: '10.201.0.1',
  offer: peer.offer,
  health: () => ({ status: 'healthy', total_connections: peer.connections() }),
});
after(async () => {
  peer.close();
  await server.close();
});

async function waitFor(check, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

for (const mdns of [true, false]) {
  test(`a 5-second test completes without loss (mDNS ${mdns ? 'on' : 'off'})`, { timeout: 120_000 }, async () => {
    const browser = await launchBrowser({ mdns });
    try {
      const foreign = await keepToOrigin(browser.context, server.origin);
      const page = await browser.context.newPage();
      page.on('console', (m) => { if (m.type() === 'error') console.log('page:', m.text()); });
      await page.goto(`${server.origin}/__test__/harness.html`);
      await page.waitForFunction(() => window.harnessReady === true);
      const result = await page.evaluate(() => window.runEngineTest([320, 15.625, 'both', 5, 100, false, 'cumulative', 10]));
      assert.deepEqual(result.errors, []);
      const s = result.completed;
      assert.equal(s.sent, 320);
      assert.equal(s.received, 320);
      assert.equal(s.serverRxCount, 320);
      assert.equal(s.c2sLossPercent, 0);
      assert.equal(s.s2cLossPercent, 0);
      assert.equal(s.lost, 0);
      assert.equal(result.counts['test:sending-complete'], 1);
      assert.equal(result.counts['loss-tracking:ready'], 1);
      assert.ok(result.lastMetrics.rtt > 0 && result.lastMetrics.rtt < 100, `rtt ${result.lastMetrics.rtt}`);
      assert.ok(await waitFor(() => peer.connections() === 0, 20_000), 'the peer connection is gone after the test');
      const health = await (await page.request.get(`${server.origin}/health`)).json();
      assert.equal(health.total_connections, 0);
      assert.deepEqual(foreign, []);
    } finally {
      await browser.close();
    }
  });
}
