// The controller page in Chromium against a fake of the shell's bridge, with Playwright's
// clock driving every pause and timer, so the timings are exact even on a loaded machine:
// start-up, start, stop, Change Port, the port field, the copy chip, the link buttons,
// keep-awake, text that carries markup, and the layout at the desktop window's sizes
// (screenshots in QUARVELIN_BUILD/screenshots/controller-page).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { keepToOrigin, launchBrowser } from '../../client/tests/browser/support.mjs';
import { BUTTONS, FONT_STYLESHEET, fakeBridge, servePage } from './page-support.mjs';

const shots = path.join(process.env.QUARVELIN_BUILD || os.tmpdir(), 'screenshots', 'controller-page');
// The page's clock stands still at T0 while it loads; times below are ms after that.
const T0 = 1000;
const YELLOW = 'rgb(250, 204, 21)';
const WHITE = 'rgb(255, 255, 255)';
const STARTUP = ['Initializing system components...', 'Connecting to background services...', 'Initializing network interfaces...'];
const ADDRESS = (url) => new RegExp(`^Listening on\\s+${url.replace(/[.]/g, '\\.')}$`);

let server;
let browser;
let foreign;

before(async () => {
  await mkdir(shots, { recursive: true });
  server = await servePage();
  browser = await launchBrowser();
  // Generous: a loaded 2-core machine is slow to start and draw.
  browser.context.setDefaultTimeout(60_000);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  foreign = await keepToOrigin(browser.context, server.origin);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the page over the fake bridge with `spec` (page-support.mjs) and the clock paused.
 * `extra` runs in the page before its script, after the bridge.
 */
async function open(spec = {}, { viewport = { width: 980, height: 650 }, extra = null, hangFonts = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  const devConsole = [];
  page.on('console', (message) => devConsole.push(`${message.type()}: ${message.text()}`));
  await page.setViewportSize(viewport);
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(T0);
  await page.addInitScript(fakeBridge, { buttons: BUTTONS, ...spec });
  if (extra) await page.addInitScript(extra);
  // A font service that never answers holds the load event back, but nothing the page runs.
  if (hangFonts) await page.route(FONT_STYLESHEET, () => {});
  await page.goto(`${server.origin}/index.html`, { waitUntil: hangFonts ? 'domcontentloaded' : 'load' });
  const run = (ms) => page.clock.runFor(ms);
  return {
    page,
    run,
    // A real click at the element's middle. Playwright's wait for a still element would
    // run against the paused clock and only cost time; the page is at rest when clicked.
    click: (selector) => page.click(selector, { force: true }),
    devConsole,
    /** Console lines so far: text, level, ms after T0, colour. */
    lines: () => page.evaluate((t0) => {
      const colours = [...document.querySelectorAll('#console .line [class^="msg-"]')].map((m) => getComputedStyle(m).color);
      return window.bridge.lines.map((line, i) => ({ ...line, at: line.at - t0, colour: colours[i] }));
    }, T0),
    texts: async () => (await page.evaluate(() => window.bridge.lines.map((l) => l.text))),
    calls: (name) => page.evaluate((n) => window.bridge.called(n).map(({ args, at }) => ({ args, at })), name),
    toggle: () => page.evaluate(() => {
      const b = document.getElementById('toggleBtn');
      return { text: b.textContent, classes: b.className, disabled: b.disabled, opacity: b.style.opacity, cursor: b.style.cursor };
    }),
    field: () => page.inputValue('#portInput'),
    toasts: () => page.evaluate(() => [...document.querySelectorAll('#toast-container .toast')].map((t) => t.textContent)),
    /** Past the splash and its queue: at most 20 polls, 800 ms, and the queued lines. */
    settle: () => run(20 * 500 + 2000),
    async close() {
      assert.deepEqual(problems, []);
      await page.close();
    },
  };
}

const running = { text: 'Stop Server', classes: 'btn-stop', disabled: false, opacity: '1', cursor: 'pointer' };
const stopped = { text: 'Start Server', classes: 'btn-stop start-mode', disabled: false, opacity: '1', cursor: 'pointer' };
const NEVER = Array(20).fill(false);

describe('start-up', () => {
  test('a server already running: splash for 800 ms, then the queued lines 60 ms apart', async () => {
    const p = await open();
    await p.run(799);
    assert.equal(await p.page.getAttribute('#splash', 'class'), null);
    assert.deepEqual(await p.lines(), []);
    await p.run(1);
    assert.equal(await p.page.getAttribute('#splash', 'class'), 'hidden');
    await p.run(599);
    assert.ok(await p.page.$('#splash'), 'the splash fades before it goes');
    await p.run(1);
    assert.equal(await p.page.$('#splash'), null);

    const lines = await p.lines();
    assert.deepEqual(lines.slice(0, 4).map(({ text, level, at, colour }) => ({ text, level, at, colour })), [
      { text: STARTUP[0], level: 'info', at: 800, colour: WHITE },
      { text: STARTUP[1], level: 'info', at: 860, colour: WHITE },
      { text: STARTUP[2], level: 'info', at: 920, colour: WHITE },
      { text: 'Server automatically started on port 4000', level: 'info', at: 980, colour: WHITE },
    ]);
    assert.match(lines[4].text, ADDRESS('http://10.201.0.1:4000'));
    assert.equal(lines[4].at, 1040);
    assert.equal(lines.length, 5);
    assert.equal(await p.page.getAttribute('.copy-trigger', 'data-copy'), 'http://10.201.0.1:4000');
    assert.equal(await p.field(), '4000');
    assert.deepEqual(await p.toggle(), running);
    assert.equal((await p.calls('get_server_status')).length, 1);
    // The web fonts are asked for once; refused here, the page shows in the fallback stack.
    assert.deepEqual([...new Set(foreign)], [FONT_STYLESHEET]);
    assert.match(await p.page.$eval('h1', (h) => getComputedStyle(h).fontFamily), /^Inter, system-ui/);
    await p.close();
  });

  test('a font service that never answers holds nothing up', async () => {
    const p = await open({}, { hangFonts: true });
    await p.run(1000);
    assert.equal((await p.lines()).length, 4);
    assert.match(await p.page.$eval('h1', (h) => getComputedStyle(h).fontFamily), /^Inter, system-ui/);
    await p.close();
  });

  test('the port of the running server goes into the field, with the Wi-Fi line for a mobile link', async () => {
    const p = await open({ info: { port: 4321, lan_ip: '192.168.7.9', is_mobile: true } });
    await p.settle();
    const lines = await p.lines();
    assert.equal(lines[3].text, 'Server automatically started on port 4321');
    assert.match(lines[4].text, ADDRESS('http://192.168.7.9:4321'));
    assert.deepEqual([lines[5].text, lines[5].level, lines[5].colour], ['⚠️ Wi-Fi or Ethernet is recommended.', 'warning', YELLOW]);
    assert.equal(lines.length, 6);
    assert.equal(await p.field(), '4321');
    await p.close();
  });

  test('polls every 500 ms while the server is not up yet; the controls wait', async () => {
    const p = await open({ status: [false, false, true] });
    assert.deepEqual(await p.toggle(), { ...stopped, disabled: true, opacity: '0.6', cursor: 'wait' });
    assert.equal(await p.page.isDisabled('#changePortBtn'), true);
    assert.equal(await p.page.isDisabled('#portInput'), true);
    await p.run(1000);
    assert.deepEqual((await p.calls('get_server_status')).map((c) => c.at - T0), [0, 500, 1000]);
    // The status sequence ended after the 800 ms, so the splash goes at once (a timer of
    // 0 ms runs a moment later).
    await p.run(5);
    assert.equal(await p.page.getAttribute('#splash', 'class'), 'hidden');
    await p.run(1000);
    const at = (await p.lines()).map((l) => l.at);
    assert.ok(at[0] >= 1000 && at[0] <= 1005, `first line at ${at[0]}`);
    assert.deepEqual(at.map((t) => t - at[0]), [0, 60, 120, 180, 240]);
    assert.deepEqual(await p.toggle(), running);
    await p.close();
  });

  test('20 negative polls: the warning line and a Start Server button', async () => {
    const p = await open({ status: NEVER });
    await p.settle();
    const polls = (await p.calls('get_server_status')).map((c) => c.at - T0);
    assert.deepEqual(polls, Array.from({ length: 20 }, (_, i) => i * 500));
    const lines = await p.lines();
    assert.deepEqual(lines.map((l) => l.text), [...STARTUP, 'Server could not start automatically. Please start it manually.']);
    assert.deepEqual([lines[3].level, lines[3].colour], ['warning', YELLOW]);
    // After the 20th answer and its pause.
    assert.ok(lines[0].at >= 10_000 && lines[0].at <= 10_005, `first line at ${lines[0].at}`);
    assert.deepEqual(await p.toggle(), stopped);
    assert.deepEqual(await p.calls('get_network_info'), []);
    await p.close();
  });

  test('a refused status query: the failure line, and the developer console has the reason', async () => {
    const p = await open({ statusError: 'state unavailable' });
    await p.settle();
    assert.deepEqual(await p.texts(), [...STARTUP, 'Failed to detect server status.']);
    assert.ok(p.devConsole.some((m) => m.startsWith('error: Initial check failed:') && m.includes('state unavailable')), p.devConsole.join('\n'));
    assert.deepEqual(await p.toggle(), stopped);
    await p.close();
  });
});

describe('start, stop and Change Port', () => {
  /** The lines logged after the start-up ones, with their times from `from`. */
  async function linesSince(p, count, from) {
    return (await p.lines()).slice(count).map((l) => ({ text: l.text, level: l.level, at: l.at - from }));
  }
  const now = (p) => p.page.evaluate((t0) => Date.now() - t0, T0);

  test('ports 4000 and 4001 busy: both warnings come up during the start, then 4002', async () => {
    const p = await open({ status: NEVER, busy: [4000, 4001] });
    await p.settle();
    const before = (await p.lines()).length;
    const from = await now(p);
    await p.click('#toggleBtn');
    assert.equal((await p.toggle()).disabled, true);
    await p.run(2000);
    const lines = await linesSince(p, before, from);
    assert.deepEqual(lines.slice(0, 6), [
      { text: 'Checking availability of port 4000...', level: 'info', at: 0 },
      { text: 'Port 4000 is busy, trying next...', level: 'warning', at: 450 },
      { text: 'Port 4001 is busy, trying next...', level: 'warning', at: 500 },
      { text: 'Port 4002 is available.', level: 'info', at: 550 },
      { text: 'Server starting...', level: 'info', at: 550 },
      { text: 'Server started.', level: 'info', at: 850 },
    ]);
    assert.match(lines[6].text, ADDRESS('http://10.201.0.1:4002'));
    assert.equal(lines.length, 7);
    const colours = (await p.lines()).slice(before + 1, before + 3).map((l) => l.colour);
    assert.deepEqual(colours, [YELLOW, YELLOW]);
    assert.deepEqual((await p.calls('start_server')).map((c) => [c.args, c.at - T0 - from]), [[{ port: 4000 }, 400]]);
    assert.deepEqual(await p.toggle(), running);
    await p.close();
  });

  // The desktop side answers a stop alike whether or not a server ran.
  test('Stop Server: "Stopping...", then "Server Stopped." 500 ms later', async () => {
    const p = await open();
    await p.settle();
    const before = (await p.lines()).length;
    const from = await now(p);
    await p.click('#toggleBtn');
    await p.run(499);
    assert.deepEqual(await linesSince(p, before, from), [{ text: 'Stopping...', level: 'info', at: 0 }]);
    assert.equal((await p.toggle()).disabled, true);
    await p.run(1);
    assert.deepEqual((await linesSince(p, before, from))[1], { text: 'Server Stopped.', level: 'warning', at: 500 });
    assert.deepEqual(await p.toggle(), stopped);
    await p.close();
  });

  test('a refused stop: the reason, and the page still counts the server as running', async () => {
    const p = await open({ stopError: 'task gone' });
    await p.settle();
    const before = (await p.lines()).length;
    await p.click('#toggleBtn');
    await p.run(1000);
    assert.deepEqual((await p.texts()).slice(before), ['Stopping...', 'Error stopping: task gone']);
    assert.deepEqual(await p.toggle(), running);
    await p.close();
  });

  // The field's text, whether the server runs, the toast, the port asked for, the lines.
  const cases = [
    { name: 'while stopped: no stop lines', field: '4100', status: NEVER, toast: [], port: 4100, stops: false },
    { name: 'while running: stop first', field: '4100', status: [true], toast: [], port: 4100, stops: true },
    { name: 'an empty field', field: '', status: [true], toast: ['Invalid port. Using default 4000.'], port: 4000, stops: true },
    { name: 'zero', field: '0', status: NEVER, toast: ['Invalid port. Using default 4000.'], port: 4000, stops: false },
    { name: 'above 65535', field: '70000', status: NEVER, toast: ['Port capped at 65535.'], port: 65535, stops: false },
  ];
  for (const c of cases) {
    test(`Change Port, ${c.name}`, async () => {
      const p = await open({ status: c.status });
      await p.settle();
      await p.page.fill('#portInput', c.field);
      const before = (await p.lines()).length;
      await p.click('#changePortBtn');
      assert.deepEqual(await p.toasts(), c.toast);
      assert.equal(await p.field(), String(c.port));
      await p.run(3000);
      const texts = (await p.texts()).slice(before);
      const expected = [
        `Changing port to ${c.port}...`,
        ...(c.stops ? ['Stopping...', 'Server Stopped.'] : []),
        `Checking availability of port ${c.port}...`,
        `Port ${c.port} is available.`, 'Server starting...', 'Server started.',
      ];
      assert.deepEqual(texts.slice(0, -1), expected);
      assert.match(texts.at(-1), ADDRESS(`http://10.201.0.1:${c.port}`));
      assert.deepEqual((await p.calls('start_server')).map((call) => call.args), [{ port: c.port }]);
      assert.equal((await p.calls('stop_server')).length, c.stops ? 1 : 0);
      assert.deepEqual(await p.toggle(), running);
      // Toasts leave after 2.5 s and a 0.3 s exit.
      assert.deepEqual(await p.toasts(), []);
      await p.close();
    });
  }

  test('a toast takes its exit class at 2.5 s and is gone 300 ms later', async () => {
    const p = await open({ status: NEVER });
    await p.settle();
    await p.page.fill('#portInput', '0');
    await p.click('#changePortBtn');
    await p.run(2499);
    assert.equal(await p.page.getAttribute('.toast', 'class'), 'toast');
    await p.run(1);
    assert.equal(await p.page.getAttribute('.toast', 'class'), 'toast exit');
    await p.run(299);
    assert.equal((await p.toasts()).length, 1);
    await p.run(1);
    assert.equal((await p.toasts()).length, 0);
    await p.close();
  });

  test('Start Server with 70000 in the field: sent as it is, and the refusal shown', async () => {
    const p = await open({ status: NEVER });
    await p.settle();
    await p.page.fill('#portInput', '70000');
    const before = (await p.lines()).length;
    await p.click('#toggleBtn');
    await p.run(1000);
    assert.deepEqual((await p.calls('start_server')).map((c) => c.args), [{ port: 70000 }]);
    const lines = (await p.lines()).slice(before);
    assert.deepEqual(lines.map((l) => [l.text, l.level]), [
      ['Checking availability of port 70000...', 'info'],
      ['Error: invalid args `port` for command `start_server`: invalid value: integer `70000`, expected u16', 'warning'],
    ]);
    assert.deepEqual(await p.toggle(), stopped);
    await p.close();
  });

  test('the port field swallows e, E, ., + and -, and pasted letters vanish', async () => {
    const p = await open();
    await p.settle();
    await p.page.fill('#portInput', '');
    await p.page.focus('#portInput');
    await p.page.keyboard.type('4e1.5+-0E');
    assert.equal(await p.field(), '4150');
    await p.page.evaluate(() => navigator.clipboard.writeText('12ab34'));
    await p.page.keyboard.press('Control+A');
    await p.page.keyboard.press('Control+V');
    assert.equal(await p.field(), '1234');
    await p.close();
  });
});

describe('copy chip', () => {
  const refuseClipboard = () => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  };
  // Init scripts run alone, so this one repeats the refusal above.
  const breakCopyCommand = () => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
    document.execCommand = () => {
      throw new Error('no copy command');
    };
  };
  const cases = [
    { name: 'through the clipboard', extra: null, copied: true },
    { name: 'through the copy command when the clipboard refuses', extra: refuseClipboard, copied: true },
    { name: 'neither works', extra: breakCopyCommand, copied: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await open({ info: { port: 4002 } }, { extra: c.extra });
      await p.settle();
      // Something else on the clipboard first, so a copy that did nothing shows; past the
      // page's own refusal, if any.
      await p.page.evaluate(async () => {
        const write = Object.getPrototypeOf(navigator.clipboard).writeText;
        await write.call(navigator.clipboard, 'before');
      });
      const before = (await p.lines()).length;
      // On the icon inside the chip: the chip is found from the target.
      await p.click('.copy-trigger .icon-wrapper');
      await p.run(10);
      const clipboard = await p.page.evaluate(() => navigator.clipboard.readText());
      const added = (await p.texts()).slice(before);
      if (c.copied) {
        assert.equal(clipboard, 'http://10.201.0.1:4002');
        assert.deepEqual(await p.toasts(), ['Link copied to clipboard']);
        assert.deepEqual(added, []);
      } else {
        assert.equal(clipboard, 'before');
        assert.deepEqual(await p.toasts(), []);
        assert.deepEqual(added, ['Failed to copy to clipboard.']);
      }
      assert.equal(p.devConsole.some((m) => m.startsWith('error: Could not copy text: ')), c.extra !== null);
      assert.equal(await p.page.$('textarea'), null);
      await p.close();
    });
  }
});

describe('link buttons and keep-awake', () => {
  test('the labels and addresses come from the button configuration', async () => {
    const p = await open();
    await p.settle();
    assert.equal(await p.page.textContent('#donateBtn .label'), 'Donate');
    assert.equal(await p.page.textContent('#updatesBtn .label'), 'Need Help?');
    await p.click('#donateBtn');
    await p.click('#updatesBtn');
    assert.deepEqual((await p.calls('open_url')).map((c) => c.args), [
      { url: 'https://donate.halvenrook.example/Donate' },
      { url: 'http://www.halvenrook.example' },
    ]);
    await p.close();
  });

  test('a refused button configuration leaves the document labels and inert buttons', async () => {
    const p = await open({ buttons: 'reject' });
    await p.settle();
    assert.equal(await p.page.textContent('#donateBtn .label'), 'Donate');
    assert.equal(await p.page.textContent('#updatesBtn .label'), 'Updates');
    await p.click('#donateBtn');
    await p.click('#updatesBtn');
    assert.deepEqual(await p.calls('open_url'), []);
    assert.ok(p.devConsole.some((m) => m.startsWith('error: Failed to initialize action buttons:')), p.devConsole.join('\n'));
    await p.close();
  });

  const recordWakeLock = () => {
    window.wakeLockRequests = [];
    Object.defineProperty(navigator, 'wakeLock', {
      value: { request: (kind) => window.wakeLockRequests.push(kind) && Promise.resolve({ kind }) },
    });
  };
  for (const keepAwake of ['ok', 'reject']) {
    test(`keep-awake on the first interaction and on each return to view (command ${keepAwake})`, async () => {
      const p = await open({ keepAwake }, { extra: recordWakeLock });
      await p.settle();
      assert.deepEqual(await p.calls('plugin:keep-screen-on|keep_screen_on'), []);
      await p.click('#console');
      await p.run(10);
      await p.click('#console');
      await p.page.dispatchEvent('body', 'touchstart');
      await p.run(10);
      const asked = async () => (await p.calls('plugin:keep-screen-on|keep_screen_on')).map((c) => c.args);
      assert.deepEqual(await asked(), [{ enable: true }]);
      await p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await p.run(10);
      assert.deepEqual(await asked(), [{ enable: true }, { enable: true }]);
      const fallback = await p.page.evaluate(() => window.wakeLockRequests);
      assert.deepEqual(fallback, keepAwake === 'ok' ? [] : ['screen', 'screen']);
      assert.equal(p.devConsole.filter((m) => m === 'log: Native Wake Lock is active').length, keepAwake === 'ok' ? 2 : 0);
      await p.close();
    });
  }
});

describe('text that carries markup shows as text', () => {
  const IMG = '<img src=x onerror="window.pwned=1"><b>bold</b>';
  const cases = [
    {
      name: 'a server-log payload',
      spec: { status: NEVER },
      act: (p) => p.page.evaluate((m) => window.bridge.emit('server-log', { message: m, level: 'warning' }), IMG),
      text: IMG,
    },
    {
      name: 'a start refusal',
      spec: { status: NEVER, startError: IMG },
      act: (p) => p.click('#toggleBtn'),
      text: `Error: ${IMG}`,
    },
    {
      name: 'an address from the desktop side',
      spec: { info: { lan_ip: `"><img src=x onerror="window.pwned=1">` } },
      act: async () => {},
      url: `http://"><img src=x onerror="window.pwned=1">:4000`,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await open(c.spec);
      await p.settle();
      await c.act(p);
      await p.run(2000);
      const texts = await p.texts();
      if (c.text) assert.equal(texts.at(-1), c.text);
      if (c.url) {
        assert.ok(texts.some((t) => t.endsWith(c.url)), texts.join('\n'));
        assert.equal(await p.page.getAttribute('.copy-trigger', 'data-copy'), c.url);
      }
      assert.equal(await p.page.$$eval('#console img, #console b', (found) => found.length), 0);
      assert.equal(await p.page.evaluate(() => window.pwned), undefined);
      await p.close();
    });
  }
});

describe('layout', () => {
  const visible = (p, sel) => p.page.$eval(sel, (el) => getComputedStyle(el).display !== 'none');
  const px = (p, sel, prop) => p.page.$eval(sel, (el, name) => parseFloat(getComputedStyle(el)[name]), prop);

  // The console's font: the width of its content area over 92 characters at 0.52 em each,
  // and never below the heading times 1.02 in a landscape window (22.4 px × 1.02).
  test('the desktop window at 980 × 650', async () => {
    const p = await open({ info: { is_mobile: true } });
    await p.settle();
    assert.equal(await px(p, 'h1', 'fontSize'), 22.4);
    assert.equal(await px(p, '#console', 'paddingLeft'), 16);
    assert.equal(await visible(p, '.line .prefix'), true);
    const font = await px(p, '#console', 'fontSize');
    assert.ok(Math.abs(font - 22.85) < 0.1, `console font ${font}px`);
    const icon = await p.page.$eval('.icon-wrapper', (el) => el.getBoundingClientRect().width);
    assert.ok(Math.abs(icon - 0.9 * font) < 0.1, `icon ${icon}px`);
    await p.page.mouse.move(0, 0);
    assert.equal(await p.page.$eval('#toggleBtn', (b) => getComputedStyle(b).backgroundColor), 'rgb(239, 68, 68)');
    await p.page.screenshot({ path: path.join(shots, 'page-980x650.png') });
    await p.close();
  });

  // Window size, then the console font expected there (each a different branch).
  const sizes = [
    { name: 'a wide window', viewport: { width: 1280, height: 800 }, font: 1232 / (75 * 0.52), prefix: true, header: true },
    { name: 'a tall tablet', viewport: { width: 820, height: 1180 }, font: 25.6 * 1.04, prefix: false, header: true },
    { name: 'a narrow portrait window', viewport: { width: 400, height: 760 }, font: 15, prefix: false, header: true, shot: 'page-narrow-400x760.png' },
    { name: 'a low landscape window', viewport: { width: 900, height: 420 }, font: 22.4 * 1.02, prefix: false, header: false, shot: 'page-low-900x420.png' },
  ];
  for (const s of sizes) {
    test(`${s.name}, resized to after load`, async () => {
      const p = await open();
      await p.settle();
      await p.page.setViewportSize(s.viewport);
      await p.run(50);
      assert.equal(await visible(p, '.line .prefix'), s.prefix);
      assert.equal(await visible(p, 'header'), s.header);
      const font = await px(p, '#console', 'fontSize');
      assert.ok(Math.abs(font - s.font) < 0.1, `console font ${font}px, expected ${s.font}`);
      const vh = await p.page.evaluate(() => document.documentElement.style.getPropertyValue('--vh'));
      assert.equal(vh, `${s.viewport.height / 100}px`);
      if (!s.header) {
        // Everything in one row: every control's middle at the same height.
        const middles = await p.page.$$eval('.action-bar button, .port-input-group', (els) =>
          els.map((el) => {
            const r = el.getBoundingClientRect();
            return Math.round(r.top + r.height / 2);
          }));
        assert.equal(new Set(middles).size, 1, `rows at ${middles}`);
        const bar = await p.page.$eval('.action-bar', (el) => el.getBoundingClientRect());
        assert.ok(bar.right <= s.viewport.width + 0.5 && bar.bottom <= s.viewport.height + 0.5);
      }
      if (s.shot) await p.page.screenshot({ path: path.join(shots, s.shot) });
      await p.close();
    });
  }
});
