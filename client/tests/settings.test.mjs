import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  InputValidator, buildPresets, defaultSettings, durationText, loadSettings, packetCountText,
  platformOf, saveSettings, serializeSettings, STORAGE_KEY,
} from '../src/page/settings.js';
import { ERROR_CATALOG, ErrorHandler } from '../src/page/errors.js';
import { cookieText, getCookie, initialTheme } from '../src/page/theme.js';

const V = InputValidator;

test('validation for both platforms', () => {
  const range = (min, max) => `Value must be between ${min} and ${max}`;
  const cases = [
    // [operation, value, platform, expected value or error]
    [V.validatePacketInterval, '15.625', 'web', 15.625],
    [V.validatePacketInterval, 'abc', 'web', 'Invalid input - not a number'],
    [V.validatePacketInterval, '0', 'self', 'Value must be greater than 0'],
    [V.validatePacketInterval, 10001, 'self', range(0, 10000)],
    [V.validatePacketSize, '20', 'self', range(50, 9000)],
    [V.validatePacketSize, '9000', 'self', 9000],
    [V.validatePacketSize, '9000', 'web', range(50, 1500)],
    [V.validatePacketSize, '1500abc', 'web', 1500],
    [V.validatePacketCount, Infinity, 'web', 'This value exceeds the platform limit of 6000'],
    [V.validatePacketCount, 'Infinity', 'self', Infinity],
    [V.validatePacketCount, '6001', 'web', 'This value exceeds the platform limit of 6000'],
    [V.validatePacketCount, 100000, 'self', 100000],
    [V.validatePacketCount, 0, 'self', 'Value must be greater than 0'],
    [V.validateDuration, Infinity, 'web', 'This value exceeds the platform limit of 300 seconds'],
    [V.validateDuration, Infinity, 'self', Infinity],
    [V.validateDuration, 3600, 'self', 3600],
    [V.validateDuration, 3601, 'self', range(1, 3600)],
    [V.validateDuration, 301, 'web', range(1, 300)],
    [V.validateDuration, '0', 'web', range(1, 300)],
    [V.validateRealtimeWindow, 10, 'web', 10],
    [V.validateRealtimeWindow, 4, 'web', range(5, 60)],
    [V.validateRealtimeWindow, 'x', 'web', 'Invalid input - not a number'],
  ];
  for (const [check, value, platform, expected] of cases) {
    const got = check(value, platform);
    const label = `${check.name}(${String(value)}, ${platform})`;
    if (typeof expected === 'string') assert.deepEqual(got, { valid: false, value: null, error: expected }, label);
    else assert.deepEqual(got, { valid: true, value: expected, error: null }, label);
  }
  assert.equal(V.validatePacketSize(2000).valid, false, 'the platform defaults to web');
  assert.deepEqual(V.validateSettings({ packetSize: 20, duration: 30 }, 'self'), {
    valid: false, errors: ['packetSize: Value must be between 50 and 9000'],
  });
  assert.deepEqual(V.validateSettings({}, 'web'), { valid: true, errors: [] });
});

test('presets, platform and the dialog texts', () => {
  const presets = buildPresets({
    platform: 'self',
    presets: { quick: { duration: 10, packetCount: 640, interval: 15.625 }, max: { duration: Infinity, packetCount: Infinity, interval: 50 } },
  });
  assert.deepEqual(presets.quick, { label: 'QUICK', duration: 10, count: 640, interval: 15.625 });
  assert.deepEqual(presets.default, { label: 'DEFAULT', duration: 30, count: 1920, interval: 15.625 });
  assert.deepEqual(presets.stress, { label: 'MAX', duration: Infinity, count: Infinity, interval: 50 });
  assert.deepEqual(buildPresets(undefined).quick, { label: 'QUICK', duration: 10, count: 200, interval: 50 });
  assert.equal(platformOf(undefined), 'web');
  assert.equal(platformOf({ platform: 'self' }), 'self');

  const durations = [[30, '30s'], [5, '5s'], [60, '1m'], [90, '1m 30s'], [120, '2m'], [300, '5m'], [3655, '60m 55s'], [Infinity, 'Unlimited']];
  for (const [s, text] of durations) assert.equal(durationText(s), text);
  assert.equal(packetCountText(1920, 'en-US'), '1,920 packets');
  assert.equal(packetCountText(73100, 'en-US'), '73,100 packets');
  assert.equal(packetCountText(Infinity, 'en-US'), '\u221E Unlimited packets');
});

function fakeStorage(initial = {}, { refuse = false, throwOnRead = false } = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem(k) {
      if (throwOnRead) throw new Error('SecurityError');
      return items.has(k) ? items.get(k) : null;
    },
    setItem(k, v) {
      if (refuse) throw new Error('QuotaExceededError');
      items.set(k, v);
    },
    removeItem(k) {
      items.delete(k);
    },
  };
}

test('stored settings: written form and loading', () => {
  const settings = { ...defaultSettings(), preset: 'stress', duration: Infinity, packetCount: Infinity };
  const text = serializeSettings(settings);
  assert.deepEqual(Object.keys(JSON.parse(text)), Object.keys(defaultSettings()));
  assert.match(text, /"duration":"Infinity"/);
  const storage = fakeStorage();
  assert.equal(saveSettings(storage, settings), true);
  assert.deepEqual(loadSettings(storage, 'self', assert.fail), settings);
  assert.equal(saveSettings(fakeStorage({}, { refuse: true }), settings), false);

  const stored = (record) => fakeStorage({ [STORAGE_KEY]: JSON.stringify(record) });
  const cases = [
    ['nothing stored', fakeStorage(), 'self', null, true],
    ['version 1 is removed', stored({ ...defaultSettings(), version: 1 }), 'self', null, false],
    ['no version is removed', stored({ duration: 30 }), 'self', null, false],
    ['version 3 is used', stored({ ...defaultSettings(), version: 3 }), 'self', { ...defaultSettings(), version: 3 }, true],
    ['an invalid field drops the item', stored({ ...defaultSettings(), duration: 3630 }), 'self', null, false],
    ['an unlimited count on the web drops it', stored({ ...defaultSettings(), packetCount: 'Infinity' }), 'web', null, false],
    ['an unknown preset, direction or mode takes its default',
      stored({ ...defaultSettings(), preset: 'turbo', direction: 'sideways', calculationMode: 'magic' }), 'self',
      defaultSettings(), true],
  ];
  for (const [name, storage2, platform, expected, kept] of cases) {
    const had = storage2.items.has(STORAGE_KEY);
    assert.deepEqual(loadSettings(storage2, platform, assert.fail), expected, name);
    assert.equal(storage2.items.has(STORAGE_KEY), had && kept, name);
  }
});

test('stored settings that cannot be read: a warning, and the item stays', () => {
  for (const storage of [fakeStorage({ [STORAGE_KEY]: '{not json' }), fakeStorage({}, { throwOnRead: true })]) {
    const warnings = [];
    assert.equal(loadSettings(storage, 'self', (m) => warnings.push(m)), null);
    assert.deepEqual(warnings, ['Could not load saved settings. Using defaults.']);
  }
  const storage = fakeStorage({ [STORAGE_KEY]: '{not json' });
  loadSettings(storage, 'self', () => {});
  assert.equal(storage.items.get(STORAGE_KEY), '{not json');
});

test('theme: URL parameter, then cookie, then the system', () => {
  const cases = [
    ['light', 'dark', 'dark', 'light'],
    ['blue', 'dark', 'light', 'dark'],
    [null, '', 'dark', 'dark'],
    [null, 'light', 'dark', 'light'],
    ['', 'dark', 'light', 'dark'],
  ];
  for (const [url, cookie, system, expected] of cases) assert.equal(initialTheme(url, cookie, system), expected);
  assert.equal(getCookie('mode', 'a=1; mode=dark; mode=light'), 'light', 'the last pair wins');
  assert.equal(getCookie('mode', 'mode=%64ark'), 'dark');
  assert.equal(getCookie('mode', 'mode=%E0%A4%A'), '', 'undecodable counts as none');
  assert.equal(getCookie('mode', 'other=1'), '');
  assert.equal(cookieText('mode', 'dark', 365, Date.UTC(2026, 0, 1)), 'mode=dark; expires=Fri, 01 Jan 2027 00:00:00 GMT; path=/; SameSite=Lax');
});

test('engine messages and their catalogue entries', () => {
  const cases = [
    ['Connection timeout - please check your network and firewall settings', 'CONNECTION_TIMEOUT'],
    ['Data channel closed', 'DATA_CHANNEL_ERROR'],
    ['Data channel error: SCTP failure', 'DATA_CHANNEL_ERROR'],
    ['Failed to start: Server rejected offer: 503', 'CONNECTION_FAILED'],
    ['Failed to start: Offer request timed out', 'CONNECTION_FAILED'],
    ['Failed to start: DataChannel gone', 'DATA_CHANNEL_ERROR'],
    ['Connection failed', 'CONNECTION_FAILED'],
    ['Connection closed', 'CONNECTION_FAILED'],
    ['Connection lost. Failed to reconnect after 10 attempts.', 'CONNECTION_FAILED'],
  ];
  for (const [message, key] of cases) assert.equal(ErrorHandler.mapErrorMessage(message), key, message);
  assert.deepEqual(Object.keys(ERROR_CATALOG), ['CONNECTION_FAILED', 'CONNECTION_TIMEOUT', 'DATA_CHANNEL_ERROR']);
});
