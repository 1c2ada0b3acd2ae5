// The page tests again and again in one document, in a Chromium that hides its host
// addresses behind mDNS names as a user's does, against the program in LAN-only mode: it
// cannot resolve those names and reaches the page through peer-reflexive candidates alone.
// Every test must complete, with no candidate of another ICE session (support.mjs,
// watchPeerConnections).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultSettings, serializeSettings } from '../../client/src/page/settings.js';
import { keepToOrigin, launchBrowser, watchPeerConnections } from '../../client/tests/browser/support.mjs';
import { headlessProgram, startServer } from './support.mjs';

const skip = headlessProgram() ? false : 'the headless server program is not built';

// 8 pages: the program takes 10 connections from one address, and 10 new ones at once.
// With a candidate pool, a round of them starting their second or later test showed a
// candidate of another session in about half the rounds (15 cores): the 7 rounds here miss
// it in 1 run of 100.
const PAGES = 8;
const TESTS = 8;
// Settings stored by an earlier visit: a 1-second test (the page takes 1 to 300 s from its
// storage, its slider starts at 5), so that a test with its wait for the last echoes takes 6 s.
const STORED = serializeSettings({ ...defaultSettings(), duration: 1, packetCount: 64 });

/** The page's `n`th peer connection, once the page has closed it or it has shown a foreign candidate. */
async function ended(page, n) {
  for (;;) {
    const made = await page.evaluate((i) => window.peerConnections[i], n);
    if (made && (made.closed || made.foreign.length > 0)) return made;
    await page.waitForTimeout(100);
  }
}

async function openPage(context, origin) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((text) => localStorage.setItem('testSettings', text), STORED);
  await page.goto(`${origin}/`);
  assert.equal(await page.locator('#packet-count-display').textContent(), '64 packets');
  return { page, errors };
}

/** The page's `n`th test, started now: it must complete. */
async function testOnce(page, n, what) {
  // The start button stays hidden once a test has started: a user reloads to test again.
  // Pressed from here, each test's peer connection is made in the same document, as a
  // reconnection's is, where the fault shows: with the page's configuration, 10 of 60
  // offers made in one document had it, 0 of 60 made each after a reload.
  if (n === 0) await page.click('#btn-test');
  else await page.evaluate(() => document.getElementById('btn-test').click());
  const made = await ended(page, n);
  assert.deepEqual(made.foreign, [], `${what}: candidates of another ICE session`);
  const dialogs = await page.locator('.error-modal-overlay').allTextContents();
  assert.deepEqual(dialogs, [], `${what}: the error dialog`);
  assert.ok(made.states.includes('connected'), `${what}: ${made.states}`);
}

test('the page tests again and again in one document, mDNS names on, LAN-only', { skip, timeout: 300_000 }, async () => {
  const server = await startServer({ env: { STUN_URL: 'none' } });
  const browser = await launchBrowser({ mdns: true });
  try {
    const foreign = await keepToOrigin(browser.context, server.origin);
    await watchPeerConnections(browser.context);
    const pages = [];
    for (let i = 0; i < PAGES; i++) pages.push(await openPage(browser.context, server.origin));
    // A round starts every page's next test at once, when the last round has ended: 8 new
    // connections every 6 s or more, within the program's pace.
    for (let n = 0; n < TESTS; n++) {
      await Promise.all(pages.map(({ page }, i) => testOnce(page, n, `page ${i + 1}, test ${n + 1}`)));
    }
    for (const { errors } of pages) assert.deepEqual(errors, []);
    assert.deepEqual(foreign, []);
  } finally {
    await browser.close();
    await server.cleanup();
  }
});
