// The test page in Chromium: every asset from its own origin, the document's ids and
// presets, the theme choice, the fonts, the icons and a few computed styles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, keepToOrigin, startServer } from './support.mjs';

let server;
let browser;
let foreign;

before(async () => {
  server = await startServer({ host: '10.201.0.1' });
  browser = await launchBrowser();
  foreign = await keepToOrigin(browser.context, server.origin);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(query = '', { colorScheme = 'light', cookie = null, viewport = { width: 1000, height: 700 } } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  await browser.context.clearCookies();
  if (cookie !== null) {
    await browser.context.addCookies([{ name: 'mode', value: cookie, url: server.origin }]);
  }
  const responses = [];
  page.on('response', (r) => responses.push(r));
  await page.goto(`${server.origin}/${query}`, { waitUntil: 'load' });
  return { page, responses };
}

test('the page loads every asset from its own origin; ids and presets are there', async () => {
  const { page, responses } = await open();
  await page.evaluate(() => document.fonts.ready);
  const failed = responses.filter((r) => r.status() !== 200).map((r) => `${r.status()} ${r.url()}`);
  assert.deepEqual(failed, []);
  const paths = responses.map((r) => new URL(r.url()).pathname);
  for (const p of ['/', '/fonts.min.css', '/styles.min.css', '/bundle.min.js', '/fonts/roboto-mono-400.ttf']) {
    assert.ok(paths.includes(p), `${p} requested: ${paths.join(' ')}`);
  }
  assert.ok(!paths.some((p) => p.includes('inter-')), 'no rule asks for Inter');
  const ids = [
    'quarvelin-root', 'container', 'main-svg', 'icon-client', 'icon-server', 'graph-gradient', 'layout-group',
    'stats-group', 'client-group', 'server-group', 'path-c2s', 'path-s2c', 'graph-group', 'graph-bg',
    'grid-lines', 'axis-labels', 'graph-area', 'graph-line', 'watermark-text', 'packets-c2s', 'packets-s2c',
    'particles-group', 'start-overlay', 'server-status', 'btn-start-server', 'btn-stop-server', 'theme-btn',
    'btn-test', 'btn-settings', 'settings-modal', 'close-settings', 'duration-value', 'duration-slider',
    'calculation-mode-group', 'packet-interval', 'auto-interval', 'show-network-metrics',
    'packet-count-display', 'packet-size', 'reset-settings', 'start-test-from-modal',
  ];
  const missing = await page.evaluate((list) => {
    const root = document.getElementById('quarvelin-root');
    return list.filter((id) => id !== 'quarvelin-root' && !root.querySelector(`#${id}`));
  }, ids);
  assert.deepEqual(missing, []);
  const config = await page.evaluate(() => JSON.parse(JSON.stringify(window.TEST_CONFIG, (k, v) => (v === Infinity ? 'Infinity' : v))));
  assert.deepEqual(config, {
    platform: 'self',
    presets: {
      quick: { duration: 10, packetCount: 640, interval: 15.625 },
      default: { duration: 30, packetCount: 1920, interval: 15.625 },
      max: { duration: 'Infinity', packetCount: 'Infinity', interval: 50 },
    },
  });
  const watermark = await page.evaluate(() => {
    const a = document.getElementById('watermark-text').closest('a');
    return { target: a.getAttribute('target'), rel: a.getAttribute('rel'), href: a.getAttribute('href') };
  });
  assert.deepEqual(watermark, { target: '_blank', rel: 'noopener', href: 'http://www.halvenrook.example' });
  assert.equal(await page.title(), 'Packet Loss Test by Quarvelin™ | Real UDP & WebRTC Test');
  assert.equal(await page.locator('.shell-controls').isVisible(), false, 'no shell, no server controls');
  assert.deepEqual(foreign, []);
  await page.close();
});

test('before the first test: the boxes read 0, 0% and 0; direction and network labels hidden', async () => {
  for (const viewport of [{ width: 1280, height: 720 }, { width: 390, height: 844 }]) {
    const { page } = await open('', { viewport });
    const panel = await page.evaluate(() => {
      const root = document.getElementById('quarvelin-root');
      const text = (id) => root.querySelector(`#${id}`)?.textContent;
      const shown = (id) => {
        const el = root.querySelector(`#${id}`);
        return el !== null && getComputedStyle(el).display !== 'none';
      };
      const labels = ['c2s-loss-label', 's2c-loss-label', 'rtt-label', 'interval-label', 'jitter-label',
        'sent-pps-label', 'received-pps-label', 'out-of-order-label'];
      return { boxes: ['sent', 'loss', 'lost'].map((id) => text(`svg-stat-${id}`)), shown: labels.filter(shown) };
    });
    assert.deepEqual(panel, { boxes: ['0', '0%', '0'], shown: [] }, JSON.stringify(viewport));
    await page.close();
  }
});

test('fonts resolve from the tree as TrueType', async () => {
  const { page } = await open();
  const faces = await page.evaluate(async () => (await document.fonts.load('12px "Roboto Mono"')).length);
  assert.ok(faces > 0);
  const bold = await page.evaluate(async () => (await document.fonts.load('bold 12px "Roboto Mono"')).length);
  assert.ok(bold > 0);
  const family = await page.evaluate(() => getComputedStyle(document.getElementById('quarvelin-root')).fontFamily);
  assert.match(family, /Roboto Mono/);
  for (const name of ['roboto-mono-400', 'roboto-mono-700', 'inter-400', 'inter-500', 'inter-600', 'inter-700']) {
    const r = await page.request.get(`${server.origin}/fonts/${name}.ttf`);
    assert.equal(r.status(), 200);
    assert.equal(r.headers()['content-type'], 'font/ttf');
    const magic = (await r.body()).readUInt32BE(0);
    assert.equal(magic, 0x00010000, `${name} is TrueType`);
  }
  await page.close();
});

test('the manifest and every icon it names', async () => {
  const { page } = await open();
  const r = await page.request.get(`${server.origin}/icon/site.webmanifest`);
  const manifest = await r.json();
  assert.equal(manifest.name, 'Quarvelin™');
  assert.equal(manifest.short_name, 'QVN');
  assert.equal(manifest.start_url, '/?ref=manifest');
  assert.equal(manifest.icons.length, 7);
  for (const icon of [...manifest.icons.map((i) => i.src), '/icon/favicon.ico', '/icon/favicon.svg', '/icon/safari-pinned-tab.svg']) {
    const res = await page.request.get(`${server.origin}${icon}`);
    assert.equal(res.status(), 200, icon);
  }
  const sizes = await page.evaluate(async (srcs) => Promise.all(srcs.map((src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`);
    img.onerror = () => resolve('broken');
    img.src = src;
  }))), manifest.icons.filter((i) => i.type === 'image/png').map((i) => i.src));
  assert.deepEqual(sizes, manifest.icons.filter((i) => i.type === 'image/png').map((i) => i.sizes));
  await page.close();
});

test('theme: URL parameter, then cookie, then the system; the button names the other theme', async () => {
  const cases = [
    ['?mode=dark', 'light', 'light', 'dark'],
    ['?mode=light', null, 'dark', 'light'],
    ['', 'dark', 'light', 'dark'],
    ['', 'light', 'dark', 'light'],
    // The head script takes the system theme here; the program then applies the cookie.
    ['?mode=foo', 'dark', 'light', 'dark'],
    ['?mode=foo', 'light', 'dark', 'light'],
    ['', null, 'dark', 'dark'],
    ['?mode=', 'dark', 'light', 'dark'],
  ];
  for (const [query, cookie, system, expected] of cases) {
    const { page } = await open(query, { cookie, colorScheme: system });
    const got = await page.evaluate(() => ({
      theme: document.documentElement.getAttribute('data-theme'),
      dark: document.documentElement.classList.contains('dark'),
      bg: getComputedStyle(document.documentElement).getPropertyValue('--bg-color').trim(),
    }));
    assert.equal(got.theme, expected, `${query} cookie=${cookie} system=${system}`);
    assert.equal(got.dark, expected === 'dark');
    assert.equal(got.bg, expected === 'dark' ? '#09090b' : '#ffffff');
    assert.equal(await page.locator('#theme-btn').textContent(), expected === 'dark' ? 'Light' : 'Dark');
    await page.close();
  }
});

test('styles: glows only in the dark theme, upper-casing, narrow root stacks the card', async () => {
  const light = await open('?mode=light');
  assert.equal(await light.page.evaluate(() => getComputedStyle(document.getElementById('client-group')).filter), 'none');
  await light.page.close();

  const dark = await open('?mode=dark');
  const glow = await dark.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById('server-group'));
    return { name: s.animationName, duration: s.animationDuration };
  });
  assert.deepEqual(glow, { name: 'breathe', duration: '3s' });
  const texts = await dark.page.evaluate(() => {
    document.getElementById('settings-modal').classList.add('active');
    document.querySelector('.advanced-settings').open = true;
    const t = (sel) => document.querySelector(sel).innerText;
    return {
      small: t('[data-size="100"]'), jumbo: t('[data-size="9000"]'), reset: t('#reset-settings'),
      settings: t('#btn-settings'), theme: t('#theme-btn'),
    };
  });
  assert.deepEqual(texts, { small: 'SMALL (100B)', jumbo: 'JUMBO (9000B)', reset: 'RESET TO DEFAULTS', settings: 'Settings', theme: 'Light' });
  const active = await dark.page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('.preset-btn.active'));
    return { color: s.color, shadow: s.boxShadow };
  });
  assert.equal(active.color, 'rgb(59, 130, 246)');
  assert.match(active.shadow, /rgb\(239, 68, 68\) 0px 0px 10px/);
  await dark.page.close();

  // A root narrower than 350 or lower than 300 stacks the card's buttons at full width.
  for (const viewport of [{ width: 340, height: 600 }, { width: 800, height: 290 }]) {
    const small = await open('', { viewport });
    const card = await small.page.evaluate(() => {
      const cardEl = document.querySelector('.start-card');
      const test = document.getElementById('btn-test').getBoundingClientRect();
      const settings = document.getElementById('btn-settings').getBoundingClientRect();
      return { direction: getComputedStyle(cardEl).flexDirection, stacked: settings.top >= test.bottom, sameWidth: Math.abs(test.width - settings.width) < 1 };
    });
    assert.deepEqual(card, { direction: 'column', stacked: true, sameWidth: true }, JSON.stringify(viewport));
    await small.page.close();
  }
  assert.deepEqual(foreign, []);
});

test('the theme button switches and remembers the theme', async () => {
  const { page } = await open('', { colorScheme: 'light' });
  await page.click('#theme-btn');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await page.locator('#theme-btn').textContent(), 'Light');
  let cookies = await browser.context.cookies(server.origin);
  assert.equal(cookies.find((c) => c.name === 'mode')?.value, 'dark');
  await page.click('#theme-btn');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  cookies = await browser.context.cookies(server.origin);
  assert.equal(cookies.find((c) => c.name === 'mode')?.value, 'light');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('themeChanged', { detail: { theme: 'dark' } })));
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  await page.close();
});

test('settings: MAX unlimited, the slider back to 3655, invalid input, restore after reload', async () => {
  const { page } = await open('');
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.click('#btn-settings');
  await page.locator('.advanced-settings summary').click();
  await page.click('.preset-btn[data-preset="stress"]');
  const max = await page.evaluate(() => ({
    duration: document.getElementById('duration-value').textContent,
    count: document.getElementById('packet-count-display').textContent,
    slider: document.getElementById('duration-slider').value,
    mode: document.getElementById('calculation-mode-group').classList.contains('hidden'),
    realtime: document.querySelector('input[name="calculation-mode"][value="realtime"]').checked,
  }));
  assert.deepEqual(max, { duration: 'Unlimited', count: '\u221E Unlimited packets', slider: '3660', mode: false, realtime: true });
  await page.locator('#duration-slider').fill('3655');
  assert.equal(await page.locator('#duration-value').textContent(), '60m 55s');
  assert.equal(await page.locator('.slider-labels span:last-child').textContent(), '61m');
  assert.equal(await page.locator('#packet-count-display').textContent(), '73,100 packets');

  await page.locator('#packet-interval').fill('0');
  const invalid = await page.evaluate(() => ({
    error: document.querySelector('#packet-interval').parentElement.querySelector('.field-error-message').textContent,
    disabled: document.getElementById('start-test-from-modal').disabled,
    title: document.getElementById('start-test-from-modal').title,
    auto: document.getElementById('auto-interval').checked,
  }));
  assert.deepEqual(invalid, { error: 'Value must be greater than 0', disabled: true, title: 'Please fix validation errors before starting test', auto: false });
  await page.locator('#packet-size').focus();
  assert.equal(await page.locator('#packet-interval').inputValue(), '50', 'the previous interval is put back');

  await page.click('.size-preset-btn[data-size="1500"]');
  await page.click('.preset-btn[data-preset="quick"]');
  await page.reload();
  const restored = await page.evaluate(() => ({
    preset: document.querySelector('.preset-btn.active').dataset.preset,
    size: document.getElementById('packet-size').value,
    sizeActive: document.querySelector('.size-preset-btn.active')?.dataset.size,
    duration: document.getElementById('duration-value').textContent,
  }));
  assert.deepEqual(restored, { preset: 'quick', size: '1500', sizeActive: '1500', duration: '10s' });

  // A stored record with an unknown preset keeps the page working, with the default preset.
  await page.evaluate(() => {
    const s = JSON.parse(localStorage.getItem('testSettings'));
    s.preset = 'turbo';
    localStorage.setItem('testSettings', JSON.stringify(s));
  });
  await page.reload();
  assert.equal(await page.evaluate(() => document.querySelector('.preset-btn.active').dataset.preset), 'default');
  await page.evaluate(() => localStorage.clear());
  await page.close();
});
