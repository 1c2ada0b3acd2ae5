// The desktop application as a user meets it: the real quarvelin-server under Xvfb inside
// the namespace runner, with a fresh configuration folder and a stub xdg-open first in PATH.
// The page's text comes through the page mirror; acceptance-page.js adds each console line
// and the layout figures the mirror lacks. The namespace has no way out, so the web-font
// request fails and the screenshots show the fallback fonts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { buildDir, mirrorScript, near, pixels, screenshotDir, startDesktop, waitFor } from './support.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);

export function serverProgram() {
  const candidates = [process.env.QUARVELIN_DESKTOP_PROGRAM, path.join(buildDir(), 'src/quarvelin-server')];
  return candidates.find((p) => p && existsSync(p)) || null;
}

const program = serverProgram();
const skip = program ? false : 'quarvelin-server is not built (QUARVELIN_DESKTOP_PROGRAM unset)';
const ADDRESS = 'http://10.201.0.1';

/** The page mirror and the acceptance script in one test page script. */
async function pageScript(dir) {
  const file = path.join(dir, 'page-script.js');
  const parts = await Promise.all([readFile(mirrorScript, 'utf8'), readFile(path.join(here, 'acceptance-page.js'), 'utf8')]);
  await writeFile(file, parts.join('\n'));
  return file;
}

/** An xdg-open that records each call's arguments, one line each. */
async function stubOpener(dir) {
  const bin = path.join(dir, 'bin');
  const record = path.join(dir, 'opened.txt');
  await mkdir(bin);
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  return { bin, opened: async () => (existsSync(record) ? (await readFile(record, 'utf8')).split('\n').filter(Boolean) : []) };
}

/** {text, level} of every console line so far, from the LINE messages. */
export function consoleText(desktop) {
  return desktop.consoleLines().filter((l) => l.startsWith('LINE ')).map((l) => {
    const { text, level } = JSON.parse(l.slice(5));
    return { text, level };
  });
}

function latestLayout(desktop) {
  const all = desktop.consoleLines().filter((l) => l.startsWith('LAYOUT '));
  return all.length ? JSON.parse(all.at(-1).slice(7)) : null;
}

async function health(port) {
  try {
    const res = await fetch(`${ADDRESS}:${port}/health`, { signal: AbortSignal.timeout(10_000) });
    return res.status;
  } catch {
    return 'refused';
  }
}

test('the controller window: address, start and stop, Change Port, copy, links, layouts', { skip, timeout: 540_000 }, async (t) => {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-acceptance-'));
  const opener = await stubOpener(scratch);
  const desktop = await startDesktop({
    program,
    pageScript: await pageScript(scratch),
    env: { PATH: `${opener.bin}:${process.env.PATH}` },
  });
  t.after(async () => {
    await desktop.cleanup();
    await rm(scratch, { recursive: true, force: true });
  });
  const shots = screenshotDir('acceptance');
  const id = await desktop.waitForWindow('Quarvelin-Server', { limit: 120_000 });
  const lines = () => consoleText(desktop);
  const texts = () => lines().map((l) => l.text);
  const count = (re) => texts().filter((s) => re.test(s)).length;
  const waitForText = (re, n = 1) => waitFor(() => count(re) >= n, { limit: 120_000, what: `${n} console line(s) ${re}` });
  const listening = (port) => new RegExp(`^Listening on\\s+${ADDRESS.replace(/\./g, '\\.')}:${port}$`);

  /** The colour of the toggle button near its left edge, with the pointer elsewhere. */
  async function toggleColour(file) {
    await desktop.movePointer(id, 2, 2);
    const m = desktop.mirror();
    const r = m.elements.toggleBtn;
    const img = await pixels(await desktop.screenshot(path.join(shots, file), id));
    return img.at(r.x + 8, r.y + r.h / 2);
  }
  const waitForColour = (hex, file) => {
    const want = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    return waitFor(async () => near(await toggleColour(file), want, 6), { limit: 60_000, what: `the toggle in ${hex}` });
  };

  // After launch: the address the server listens on, then the Wi-Fi line, since the veth
  // "q0" is named neither Wi-Fi nor Ethernet.
  await waitForText(listening(4000));
  await waitForText(/^⚠️ Wi-Fi or Ethernet is recommended\.$/);
  const at = texts().findIndex((s) => listening(4000).test(s));
  assert.deepEqual(lines()[at + 1], { text: '⚠️ Wi-Fi or Ethernet is recommended.', level: 'warning' });
  await desktop.waitForMirror((m) => m.elements.portInput?.value === '4000' && !m.elements.splash);
  await waitForColour('#ef4444', 'running.png');
  assert.equal(await health(4000), 200);

  // Stop, then start again.
  await desktop.clickElement(id, 'toggleBtn');
  await waitForText(/^Server Stopped\.$/);
  assert.ok(texts().includes('Stopping...'));
  await waitForColour('#10b981', 'stopped.png');
  assert.equal(await health(4000), 'refused');
  await desktop.clickElement(id, 'toggleBtn');
  await waitForText(listening(4000), 2);
  await waitForColour('#ef4444', 'running-again.png');

  // Change Port to 4100: saved, and served there.
  await desktop.waitForMirror((m) => m.elements.portInput && !m.elements.portInput.disabled);
  await desktop.clickElement(id, 'portInput');
  await desktop.key(id, 'ctrl+a');
  await desktop.type(id, '4100');
  await desktop.waitForMirror((m) => m.elements.portInput.value === '4100');
  await desktop.clickElement(id, 'changePortBtn');
  await waitForText(listening(4100));
  const config = path.join(desktop.home, 'config', 'com.quarvelin.server', 'config.json');
  assert.deepEqual(JSON.parse(await readFile(config, 'utf8')), { last_port: 4100 });
  assert.equal(await health(4100), 200);
  assert.equal(await health(4000), 'refused');

  // The address chip copies the address.
  const chip = await waitFor(() => {
    const layout = latestLayout(desktop);
    return layout?.chip?.copy === `${ADDRESS}:4100` ? layout.chip : null;
  }, { what: 'the copy chip of port 4100' });
  await desktop.click(id, chip.x + chip.w / 2, chip.y + chip.h / 2);
  await waitFor(async () => (await desktop.clipboard()) === `${ADDRESS}:4100`, { what: 'the address on the clipboard' });
  await desktop.waitForMirror((m) => m.text.includes('Link copied to clipboard'));

  // The two link buttons open the maker's pages in the browser.
  await desktop.waitForMirror((m) => m.elements.updatesBtn?.text === 'Need Help?');
  await desktop.clickElement(id, 'donateBtn');
  await waitFor(async () => (await opener.opened()).length === 1, { what: 'the donation page to open' });
  await desktop.clickElement(id, 'updatesBtn');
  await waitFor(async () => (await opener.opened()).length === 2, { what: 'the help page to open' });
  assert.deepEqual(await opener.opened(), ['https://donate.halvenrook.example/Donate', 'http://www.halvenrook.example']);

  // The layouts: the default size, a narrow window and a low one.
  const sizes = [
    { file: 'window-980x650.png', size: [980, 650], header: true, prefix: true },
    { file: 'window-narrow-420x760.png', size: [420, 760], header: true, prefix: false },
    { file: 'window-low-900x420.png', size: [900, 420], header: false, prefix: false },
  ];
  for (const s of sizes) {
    await desktop.windowSize(id, ...s.size);
    const layout = await waitFor(() => {
      const l = latestLayout(desktop);
      return l && l.width === s.size[0] && l.height === s.size[1] ? l : null;
    }, { what: `the page at ${s.size.join('x')}` });
    assert.equal(layout.header, s.header, `header at ${s.size}`);
    assert.equal(layout.prefix, s.prefix, `prefix at ${s.size}`);
    if (s.size[0] === 980) {
      assert.equal(layout.h1Font, 22.4);
      assert.ok(Math.abs(layout.consoleFont - 22.85) < 0.3, `console font ${layout.consoleFont}px`);
    }
    const img = await pixels(await desktop.screenshot(path.join(shots, s.file), id));
    assert.deepEqual([img.width, img.height], s.size);
    // The white header, or the console where it is hidden; the console's right padding,
    // left of where a scroll bar would be, is black.
    assert.ok(near(img.at(4, 4), s.header ? [255, 255, 255] : [0, 0, 0]), `top-left corner at ${s.size}`);
    const box = desktop.mirror().elements.console;
    assert.ok(near(img.at(box.x + box.w - 14, box.y + box.h / 2), [0, 0, 0]), `console at ${s.size}`);
  }
});
