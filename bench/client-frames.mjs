// Frame times of the test page while an unlimited test keeps the scene busy: Chromium
// opens the page, picks MAX (unlimited, 50 ms), runs for the given seconds and records
// the time between animation frames; prints p50/p95/p99 and the longest frame.
//
//   scripts/netns-run -- node bench/client-frames.mjs [--seconds 30] [--target auto|server|peer]
//
// Only inside the namespace runner: it opens WebRTC peers.
import { parseArgs } from 'node:util';
import { headlessProgram, launchBrowser, makeEchoPeer, startServer } from '../client/tests/browser/support.mjs';
import { startHeadless, stopHeadless } from '../client/tests/browser/headless.mjs';

const { values: opt } = parseArgs({
  options: { seconds: { type: 'string', default: '30' }, target: { type: 'string', default: 'auto' } },
});
const seconds = Number(opt.seconds);
const program = headlessProgram();
const target = opt.target === 'auto' ? (program ? 'server' : 'peer') : opt.target;
if (target === 'server' && !program) {
  console.log('client-frames: the headless server program is not built (QUARVELIN_HEADLESS); use --target peer');
  process.exit(2);
}

let peer = null;
let pageServer = null;
let origin;
if (target === 'server') {
  origin = await startHeadless(program);
} else {
  peer = await makeEchoPeer();
  pageServer = await startServer({ host: '10.201.0.1', offer: peer.offer });
  origin = pageServer.origin;
}

const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${origin}/`);
  await page.click('#btn-settings');
  await page.click('.preset-btn[data-preset="stress"]');
  await page.click('#start-test-from-modal');
  await page.waitForFunction(() => Number(document.getElementById('svg-stat-sent')?.textContent) > 0, null, { timeout: 30_000 });
  const frames = await page.evaluate((ms) => new Promise((resolve) => {
    const deltas = [];
    let last = performance.now();
    const end = last + ms;
    const step = (t) => {
      deltas.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(step);
      else resolve(deltas);
    };
    requestAnimationFrame(step);
  }), seconds * 1000);
  const scene = await page.evaluate(() => ({
    sprites: document.querySelectorAll('#packets-c2s g, #packets-s2c g').length,
    sent: document.getElementById('svg-stat-sent').textContent,
  }));
  const sorted = [...frames].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
  console.log(`client-frames: ${target === 'server' ? 'headless server' : 'libwebrtc echo peer'}, unlimited test, ${seconds} s, ${frames.length} frames`);
  console.log(`frame time p50 ${pct(50).toFixed(2)} ms, p95 ${pct(95).toFixed(2)} ms (target <= 20 ms), p99 ${pct(99).toFixed(2)} ms, max ${sorted.at(-1).toFixed(2)} ms`);
  console.log(`scene at the end: ${scene.sprites} sprites in flight, ${scene.sent} packets shown as sent (window)`);
} finally {
  await browser.close();
  peer?.close();
  await pageServer?.close();
  if (target === 'server') await stopHeadless();
}
