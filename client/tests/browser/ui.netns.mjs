// The page as a user drives it against the headless server program: shorten the test
// in the settings dialog, press a start button, watch packets fly and the figures and
// the graph move, see it finish. Desktop and phone sizes in both themes, one server and
// one browser for all of them; screenshots go to QUARVELIN_BUILD/client-screenshots.
// The refused-offer dialog needs a server that refuses, so a stand-in offer endpoint
// serves that one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { MIN_TIMEOUT } from '../../src/engine/measure.js';
import { headlessProgram, keepToOrigin, launchBrowser, startServer } from './support.mjs';
import { startHeadless, stopHeadless } from './headless.mjs';

const program = headlessProgram();
const skip = program ? false : 'the headless server program is not built (QUARVELIN_HEADLESS unset)';
const shots = path.join(process.env.QUARVELIN_BUILD || os.tmpdir(), 'client-screenshots');

let origin;
let browser;
let foreign;

before(async () => {
  await mkdir(shots, { recursive: true });
  if (skip) return;
  origin = await startHeadless(program);
  browser = await launchBrowser();
  // Generous: a loaded 2-core machine draws slowly.
  browser.context.setDefaultTimeout(60_000);
  foreign = await keepToOrigin(browser.context, origin);
});

after(async () => {
  await browser?.close();
  await stopHeadless();
});

async function connections() {
  return (await (await fetch(`${origin}/health`)).json()).total_connections;
}

/**
 * Runs before the page's own scripts: a first visit (nothing stored from an earlier
 * case), and a record of what really crosses the test's data channel until the page
 * closes it: each packet's sequence number and send time, and the echoes.
 */
function firstVisitRecordingTraffic() {
  localStorage.clear();
  const sentAt = new Map();
  const answered = new Set();
  let closedAt = null;
  const seqOf = (data) => {
    try {
      return JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data)).seq;
    } catch {
      return undefined;
    }
  };
  window.traffic = () => ({
    sent: sentAt.size,
    received: answered.size,
    closed: closedAt !== null,
    // How long before the close each unanswered packet went out, in ms.
    unanswered: [...sentAt].filter(([seq]) => !answered.has(seq)).map(([, t]) => Math.round(closedAt - t)),
  });
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function createRecorded(...args) {
    const channel = create.apply(this, args);
    const { send, close } = channel;
    channel.send = function sendRecorded(data) {
      send.call(this, data);
      sentAt.set(seqOf(data), performance.now());
    };
    channel.close = function closeRecorded() {
      closedAt ??= performance.now();
      close.call(this);
    };
    channel.addEventListener('message', (event) => {
      if (closedAt === null) answered.add(seqOf(event.data));
    });
    return channel;
  };
}

/** Counts, from before the start, what moves on the page while the test runs. */
function watchMotion() {
  const seen = { packets: 0, graph: 0, sent: [] };
  const root = document.getElementById('quarvelin-root');
  const q = (sel) => root.querySelector(sel);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'childList') seen.packets += r.addedNodes.length;
    }
  }).observe(q('#packets-c2s'), { childList: true });
  new MutationObserver((records) => {
    seen.graph += records.length;
  }).observe(q('#graph-line'), { attributes: true, attributeFilter: ['d'] });
  new MutationObserver(() => {
    const sent = q('#svg-stat-sent')?.textContent;
    if (sent !== seen.sent.at(-1)) seen.sent.push(sent);
  }).observe(q('#stats-group'), { childList: true, characterData: true, subtree: true });
  window.motion = seen;
}

/** What a screenshot taken now shows, read from the page. */
function shown() {
  const root = document.getElementById('quarvelin-root');
  const q = (sel) => root.querySelector(sel);
  const inView = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  };
  // Visible and not covered by a dialog, a toast or the start overlay.
  const uncovered = (el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inView(el) && top !== null && (top === el || el.contains(top) || top.closest('#stats-group') !== null);
  };
  const [r, g, b] = getComputedStyle(q('#container')).backgroundColor.match(/\d+(\.\d+)?/g).map(Number);
  const stat = (id) => q(`#svg-stat-${id}`);
  return {
    theme: document.documentElement.getAttribute('data-theme'),
    dark: (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 < 0.3,
    stats: { sent: stat('sent').textContent, loss: stat('loss').textContent, lost: stat('lost').textContent },
    statsVisible: ['sent', 'loss', 'lost'].every((id) => uncovered(stat(id))),
    directionLabels: ['c2s-loss-label', 's2c-loss-label'].map((id) => {
      const el = q(`#${id}`);
      return el !== null && getComputedStyle(el).display !== 'none';
    }),
    graphVisible: inView(q('#graph-bg')),
    axis: [...q('#axis-labels').children]
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((t) => t.textContent),
    inFlight: root.querySelectorAll('#packets-c2s > *, #packets-s2c > *').length,
    particles: q('#particles-group').children.length,
    overlayHidden: q('#start-overlay').classList.contains('hidden'),
    toasts: root.querySelectorAll('.error-toast').length,
    dialogs: root.querySelectorAll('.error-modal-overlay').length,
  };
}

const DESKTOP = { width: 1280, height: 720 };
const PHONE = { width: 390, height: 844 };
// The zero graph's axis from top to bottom: five labels wide, three in the upright layout.
const AXIS = { desktop: ['5%', '3%', '0%', '-3%', '-5%'], phone: ['5%', '0%', '-5%'] };
const cases = [
  // size, viewport, theme, the button that starts the test
  ['desktop', DESKTOP, 'light', 'TEST PACKET LOSS'],
  ['desktop', DESKTOP, 'dark', 'SAVE & START TEST'],
  ['phone', PHONE, 'light', 'SAVE & START TEST'],
  ['phone', PHONE, 'dark', 'TEST PACKET LOSS'],
];
for (const [size, viewport, theme, start] of cases) {
  test(`a 5-second test from the settings dialog (${size}, ${theme}, ${start})`, { skip, timeout: 240_000 }, async () => {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    try {
      await page.addInitScript(firstVisitRecordingTraffic);
      await page.setViewportSize(viewport);
      await page.goto(`${origin}/?mode=${theme}`);
      const count = page.locator('#packet-count-display');
      assert.equal(await count.textContent(), '1,920 packets');

      await page.click('#btn-settings');
      await page.locator('#duration-slider').fill('5');
      assert.equal(await page.locator('#duration-value').textContent(), '5s');
      await page.locator('.advanced-settings summary').click();
      assert.equal(await count.textContent(), '320 packets');
      if (start === 'TEST PACKET LOSS') {
        await page.click('#close-settings');
        assert.equal(await page.locator('#settings-modal.active').count(), 0);
      }
      assert.deepEqual((await page.evaluate(shown)).directionLabels, [false, false], 'no direction labels before a test');
      await page.evaluate(watchMotion);
      await page.getByRole('button', { name: start, exact: true }).click();

      await page.waitForFunction(
        () => Number(document.getElementById('svg-stat-sent')?.textContent) > 50
          && document.querySelectorAll('#packets-c2s > *, #packets-s2c > *').length > 0,
        null, { timeout: 60_000 });
      const running = await page.evaluate(shown);
      await page.screenshot({ path: path.join(shots, `${size}-${theme}-running.png`) });
      assert.equal(running.theme, theme);
      assert.equal(running.dark, theme === 'dark');
      assert.ok(running.inFlight > 0 && running.overlayHidden, JSON.stringify(running));
      assert.ok(running.statsVisible && running.graphVisible, JSON.stringify(running));
      assert.equal(running.toasts + running.dialogs, 0);

      // Finished: the page closed its connection and nothing is left in flight.
      for (const end = Date.now() + 60_000; Date.now() < end && (await connections()) !== 0;) await page.waitForTimeout(100);
      assert.equal(await connections(), 0, 'the page closed its connection at the end');
      await page.waitForFunction(
        () => document.querySelectorAll('#packets-c2s > *, #packets-s2c > *, #particles-group > *').length === 0,
        null, { timeout: 60_000 });
      const finished = await page.evaluate(shown);
      await page.screenshot({ path: path.join(shots, `${size}-${theme}-finished.png`) });
      // The panel shows what really crossed the channel: on a punctual machine all 320
      // packets, every one answered. The test also ends when its time is up, so a browser
      // whose timer runs late sends fewer, and the last few may still be on their way at
      // the end; younger than the shortest time-out, they are in flight, not lost.
      const traffic = await page.evaluate(() => window.traffic());
      assert.ok(traffic.closed && traffic.sent > 50 && traffic.sent <= 320, JSON.stringify(traffic));
      assert.ok(traffic.unanswered.every((ms) => ms < MIN_TIMEOUT), `unanswered: ${JSON.stringify(traffic)}`);
      assert.deepEqual(finished, {
        theme, dark: theme === 'dark',
        stats: { sent: String(traffic.sent), loss: '0%', lost: '0' }, statsVisible: true, directionLabels: [true, true],
        graphVisible: true,
        axis: AXIS[size], inFlight: 0, particles: 0, overlayHidden: true, toasts: 0, dialogs: 0,
      });
      if (traffic.sent < 320) {
        console.log(`${size}-${theme}: the browser's timer ran late: ${traffic.sent} of 320 sent, ${traffic.unanswered.length} in flight at the end`);
      }

      const motion = await page.evaluate(() => window.motion);
      assert.ok(motion.packets >= 3, `packets launched: ${motion.packets}`);
      assert.ok(motion.graph >= 10, `graph redrawn ${motion.graph} times`);
      // The sent count climbed in steps on its way to the total.
      const climbed = motion.sent.map(Number);
      assert.ok(climbed.length >= 5, `sent counts seen: ${motion.sent}`);
      assert.deepEqual(climbed, [...climbed].sort((a, b) => a - b));
      assert.equal(climbed.at(-1), traffic.sent);

      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('testSettings')).duration), 5);
      assert.deepEqual(pageErrors, []);
      assert.deepEqual(foreign, []);
    } finally {
      await page.close();
    }
  });
}

test('a refused offer shows the error dialog, its texts as text', { timeout: 60_000 }, async () => {
  const refusing = await startServer({
    host: '10.201.0.1',
    offer: () => {
      throw Object.assign(new Error('Server at capacity, try again later'), { status: 503 });
    },
  });
  const own = await launchBrowser();
  try {
    const page = await own.context.newPage();
    await page.goto(`${refusing.origin}/`);
    await page.click('#btn-test');
    await page.waitForSelector('#error-detail-modal', { timeout: 30_000 });
    await page.screenshot({ path: path.join(shots, 'desktop-light-refused.png') });
    const dialog = await page.evaluate(() => {
      const d = document.getElementById('error-detail-modal');
      const learn = d.querySelector('.error-btn-learn');
      return {
        title: d.querySelector('h3').textContent,
        message: d.querySelector('.error-modal-message').textContent,
        detail: d.querySelector('.error-detail').textContent,
        retry: d.querySelector('.error-btn-retry').textContent,
        learn: [learn.getAttribute('href'), learn.getAttribute('target'), learn.getAttribute('rel')],
      };
    });
    assert.deepEqual(dialog, {
      title: 'Connection Failed',
      message: 'Unable to establish WebRTC connection.',
      detail: 'Failed to start: Server rejected offer: 503',
      retry: 'Retry',
      learn: ['http://www.halvenrook.example/faq.php#CONNECTION_FAILED', '_blank', 'noopener'],
    });
    // Engine messages can quote the browser or the server: shown as text, never as markup.
    const injected = await page.evaluate(async () => {
      const { ErrorHandler } = await import('/__src__/page/errors.js');
      ErrorHandler.showError('DATA_CHANNEL_ERROR', 'Data channel error: <img src=x id=injected>', true);
      ErrorHandler.showToast('<b id=bold>x</b>', 'warning');
      return {
        dialogs: document.querySelectorAll('.error-modal-overlay').length,
        img: document.getElementById('injected') !== null,
        bold: document.getElementById('bold') !== null,
        detail: document.querySelector('.error-detail').textContent,
        title: document.querySelector('#error-detail-modal h3').textContent,
      };
    });
    assert.deepEqual(injected, {
      dialogs: 1, img: false, bold: false,
      detail: 'Data channel error: <img src=x id=injected>', title: 'Data Transfer Error',
    });
  } finally {
    await own.close();
    await refusing.close();
  }
});
