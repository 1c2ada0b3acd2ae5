// The test settings: defaults, presets, validation of what the user types, the texts the
// dialog shows, and the stored form in local storage.

export const SETTINGS_VERSION = 2;
export const STORAGE_KEY = 'testSettings';

export function defaultSettings() {
  return {
    version: SETTINGS_VERSION,
    preset: 'default',
    duration: 30,
    direction: 'both',
    packetInterval: 15.625,
    packetCount: 1920,
    packetSize: 100,
    autoInterval: true,
    showNetworkMetrics: false,
    calculationMode: null,
    realtimeWindow: 10,
  };
}

export const ERROR_MESSAGES = {
  OUT_OF_RANGE: 'Value must be between {min} and {max}',
  POSITIVE_REQUIRED: 'Value must be greater than 0',
  PLATFORM_LIMIT: 'This value exceeds the platform limit of {max}',
  NAN_ERROR: 'Invalid input - not a number',
};

function fill(key, values = {}) {
  return ERROR_MESSAGES[key].replace(/\{(\w+)\}/g, (_, name) => String(values[name]));
}

const ok = (value) => ({ valid: true, value, error: null });
const fail = (key, values) => ({ valid: false, value: null, error: fill(key, values) });
const isInfinity = (value) => value === Infinity || value === 'Infinity';

/** Whole numbers come from the leading digits of the text (as parseInt reads them). */
function wholeNumber(value) {
  return typeof value === 'number' ? Math.trunc(value) : parseInt(value, 10);
}

export class InputValidator {
  static validatePacketInterval(value) {
    const n = typeof value === 'number' ? value : parseFloat(value);
    if (Number.isNaN(n)) return fail('NAN_ERROR');
    if (n <= 0) return fail('POSITIVE_REQUIRED');
    if (n > 10000) return fail('OUT_OF_RANGE', { min: 0, max: 10000 });
    return ok(n);
  }

  static validatePacketSize(value, platform = 'web') {
    const n = wholeNumber(value);
    const max = platform === 'self' ? 9000 : 1500;
    if (Number.isNaN(n)) return fail('NAN_ERROR');
    if (n < 50 || n > max) return fail('OUT_OF_RANGE', { min: 50, max });
    return ok(n);
  }

  static validatePacketCount(value, platform = 'web') {
    if (isInfinity(value)) return platform === 'self' ? ok(Infinity) : fail('PLATFORM_LIMIT', { max: '6000' });
    const n = wholeNumber(value);
    if (Number.isNaN(n)) return fail('NAN_ERROR');
    if (n <= 0) return fail('POSITIVE_REQUIRED');
    if (platform !== 'self' && n > 6000) return fail('PLATFORM_LIMIT', { max: 6000 });
    return ok(n);
  }

  static validateDuration(value, platform = 'web') {
    if (isInfinity(value)) return platform === 'self' ? ok(Infinity) : fail('PLATFORM_LIMIT', { max: '300 seconds' });
    const n = wholeNumber(value);
    const max = platform === 'self' ? 3600 : 300;
    if (Number.isNaN(n)) return fail('NAN_ERROR');
    if (n < 1 || n > max) return fail('OUT_OF_RANGE', { min: 1, max });
    return ok(n);
  }

  static validateRealtimeWindow(value) {
    const n = wholeNumber(value);
    if (Number.isNaN(n)) return fail('NAN_ERROR');
    if (n < 5 || n > 60) return fail('OUT_OF_RANGE', { min: 5, max: 60 });
    return ok(n);
  }

  static validateSettings(settings, platform = 'web') {
    const checks = [
      ['packetInterval', (v) => InputValidator.validatePacketInterval(v)],
      ['packetSize', (v) => InputValidator.validatePacketSize(v, platform)],
      ['packetCount', (v) => InputValidator.validatePacketCount(v, platform)],
      ['duration', (v) => InputValidator.validateDuration(v, platform)],
      ['realtimeWindow', (v) => InputValidator.validateRealtimeWindow(v)],
    ];
    const errors = [];
    for (const [field, check] of checks) {
      if (!(field in settings)) continue;
      const result = check(settings[field]);
      if (!result.valid) errors.push(`${field}: ${result.error}`);
    }
    return { valid: errors.length === 0, errors };
  }
}

/** The presets from the page's TEST_CONFIG, with fallbacks for what it lacks. */
export function buildPresets(testConfig) {
  const p = (testConfig && testConfig.presets) || {};
  const pick = (name, key, fallback) => (p[name] && p[name][key] !== undefined ? p[name][key] : fallback);
  return {
    quick: { label: 'QUICK', duration: pick('quick', 'duration', 10), count: pick('quick', 'packetCount', 200), interval: pick('quick', 'interval', 50) },
    default: { label: 'DEFAULT', duration: pick('default', 'duration', 30), count: pick('default', 'packetCount', 1920), interval: pick('default', 'interval', 15.625) },
    stress: { label: 'MAX', duration: pick('max', 'duration', 300), count: pick('max', 'packetCount', 6000), interval: pick('max', 'interval', 50) },
  };
}

export function platformOf(testConfig) {
  return (testConfig && testConfig.platform) || 'web';
}

/** 30s, 1m 30s, 2m; "Unlimited" for no limit. */
export function durationText(seconds) {
  if (seconds === Infinity) return 'Unlimited';
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
}

/** The packet count line, with the locale's digit grouping. */
export function packetCountText(count, locale) {
  if (count === Infinity) return '\u221E Unlimited packets';
  return `${count.toLocaleString(locale)} packets`;
}

/** The stored form: keys in the record's order, no limit written as "Infinity". */
export function serializeSettings(settings) {
  return JSON.stringify(settings, (key, value) => (value === Infinity ? 'Infinity' : value));
}

const PRESET_KEYS = ['quick', 'default', 'stress'];
const DIRECTIONS = ['both', 'c2s', 's2c'];
const MODES = [null, 'cumulative', 'realtime'];

/**
 * The stored settings, or null when there are none usable. An older version or a number
 * that fails validation removes the item; a preset, direction or calculation mode that the
 * page does not know takes its default, as it would break the page otherwise. A parse
 * failure keeps the item and reports through onUnreadable.
 */
export function loadSettings(storage, platform, onUnreadable) {
  let record;
  try {
    const text = storage.getItem(STORAGE_KEY);
    if (text === null || text === undefined) return null;
    record = JSON.parse(text);
  } catch {
    onUnreadable('Could not load saved settings. Using defaults.');
    return null;
  }
  const remove = () => {
    try {
      storage.removeItem(STORAGE_KEY);
    } catch {
      // nothing more to do
    }
    return null;
  };
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return remove();
  if (typeof record.version !== 'number' || record.version < SETTINGS_VERSION) return remove();
  for (const key of ['duration', 'packetCount']) {
    if (record[key] === 'Infinity') record[key] = Infinity;
  }
  if (!InputValidator.validateSettings(record, platform).valid) return remove();
  const defaults = defaultSettings();
  if ('preset' in record && !PRESET_KEYS.includes(record.preset)) record.preset = defaults.preset;
  if ('direction' in record && !DIRECTIONS.includes(record.direction)) record.direction = defaults.direction;
  if ('calculationMode' in record && !MODES.includes(record.calculationMode)) {
    record.calculationMode = defaults.calculationMode;
  }
  return record;
}

/** Writes the settings; answers false when the storage refused them. */
export function saveSettings(storage, settings) {
  try {
    storage.setItem(STORAGE_KEY, serializeSettings(settings));
    return true;
  } catch {
    return false;
  }
}
