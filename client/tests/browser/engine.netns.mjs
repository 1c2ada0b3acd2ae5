// The test engine in Chromium over real WebRTC, against an independent echo peer
// (libwebrtc) that speaks the server's echo protocol: a short test completes with every
// packet answered, with mDNS candidates on and off.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, keepToOrigin, makeEchoPeer, runCleanFiveSecondTest, startServer } from './support.mjs';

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
  test(`a 5-second test completes without loss (mDNS ${mdns ? 'on' : 'off'})`, { timeout: 180_000 }, async () => {
    const browser = await launchBrowser({ mdns });
    try {
      const foreign = await keepToOrigin(browser.context, server.origin);
      const page = await runCleanFiveSecondTest(browser.context, server.origin, assert);
      const gone = await waitFor(() => peer.connections() === 0, 20_000);
      assert.ok(gone, 'the peer connection is gone after the test');
      const health = await (await page.request.get(`${server.origin}/health`)).json();
      assert.equal(health.total_connections, 0);
      assert.deepEqual(foreign, []);
    } finally {
      await browser.close();
    }
  });
}
