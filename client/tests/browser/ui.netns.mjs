// The page as a user drives it, over real WebRTC against the independent echo peer:
// shorten the test in the settings, press TEST PACKET LOSS, watch it run and finish.
// Screenshots go to QUARVELIN_BUILD (or the temporary folder).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { keepToOrigin, launchBrowser, makeEchoPeer, startServer } from './support.mjs';

const peer = await makeEchoPeer();
const server = await startServer({ host: '10.201.0.1', offer: peer.offer });
after(async () => {
  peer.close();
  await server.close();
});
const shots = path.join(process.env.QUARVELIN_BUILD || os.tmpdir(), 'client-screenshots');

const sizes = [
  ['desktop', { width: 1280, height: 720 }, 'light'],
  ['phone', { width: 390, height: 844 }, 'dark'],
];
for (const [name, viewport, theme] of sizes) {
  test(`a short test from the settings dialog (${name}, ${theme})`, { timeout: 120_000 }, async () => {
    const browser = await launchBrowser();
    try {
      const foreign = await keepToOrigin(browser.context, server.origin);
      const page = await browser.context.newPage();
      await page.setViewportSize(viewport);
      await page.goto(`${server.origin}/?mode=${theme}`);
      assert.equal(await page.locator('#packet-count-display').textContent(), '1,920 packets');
      await page.click('#btn-settings');
      await page.locator('#duration-slider').fill('5');
      assert.equal(await page.locator('#duration-value').textContent(), '5s');
      await page.locator('.advanced-settings summary').click();
      assert.equal(await page.locator('#packet-count-display').textContent(), '320 packets');
      await page.click('#start-test-from-modal');
      await page.waitForFunction(() => Number(document.getElementById('svg-stat-sent')?.textContent) > 50, null, { timeout: 30_000 });
      await page.waitForFunction(() => document.querySelectorAll('#packets-c2s g, #packets-s2c g').length > 0, null, { timeout: 10_000 });
      await page.screenshot({ path: path.join(shots, `${name}-${theme}-running.png`) });
      await page.waitForFunction(() => document.getElementById('svg-stat-sent')?.textContent === '320', null, { timeout: 30_000 });
      await page.waitForTimeout(4000);
      await page.screenshot({ path: path.join(shots, `${name}-${theme}-finished.png`) });
      const figures = await page.evaluate(() => ({
        sent: document.getElementById('svg-stat-sent').textContent,
        loss: document.getElementById('svg-stat-loss').textContent,
        lost: document.getElementById('svg-stat-lost').textContent,
        toasts: document.querySelectorAll('.error-toast').length,
        dialog: document.querySelectorAll('.error-modal-overlay').length,
        stored: JSON.parse(localStorage.getItem('testSettings')).duration,
      }));
      assert.deepEqual(figures, { sent: '320', loss: '0%', lost: '0', toasts: 0, dialog: 0, stored: 5 });
      assert.deepEqual(foreign, []);
    } finally {
      await browser.close();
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
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(`${refusing.origin}/`);
    await page.click('#btn-test');
    await page.waitForSelector('#error-detail-modal', { timeout: 30_000 });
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
    await browser.close();
    await refusing.close();
  }
});
