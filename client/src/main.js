// The test page's program: one test engine and one view, the settings dialog with its
// presets and stored settings, the start buttons, the theme and the error display.
import { TestEngine } from './engine/test-engine.js';
import { VisualizationEngine } from './view/visualization-engine.js';
import { ErrorHandler } from './page/errors.js';
import { attachThemeHandlers, initializeTheme } from './page/theme.js';
import {
  InputValidator, buildPresets, defaultSettings, durationText, loadSettings as loadStored,
  packetCountText, platformOf, saveSettings as saveStored, STORAGE_KEY,
} from './page/settings.js';

const UNLIMITED_SLIDER = 3660;

const testEngine = new TestEngine();
const visualEngine = new VisualizationEngine();
let testSettings = defaultSettings();

const forward = {
  'test:started': (d) => visualEngine.onTestStarted(d),
  'test:completed': (d) => visualEngine.onTestCompleted(d),
  'packet:sent': (d) => visualEngine.onPacketSent(d),
  'packet:received': (d) => visualEngine.onPacketReceived(d),
  'metrics:update': (d) => visualEngine.onMetricsUpdate(d),
  'loss-tracking:ready': () => visualEngine.onLossTrackingReady(),
  'test:disconnected': (d) => visualEngine.onDisconnected(d),
  'test:reconnected': (d) => visualEngine.onReconnected(d),
};
for (const [event, handler] of Object.entries(forward)) testEngine.on(event, handler);
testEngine.on('test:error', (data) => {
  ErrorHandler.showError(ErrorHandler.mapErrorMessage(data.message), data.message, () => window.location.reload());
});

const PRESETS = buildPresets(window.TEST_CONFIG);
const platform = platformOf(window.TEST_CONFIG);

const root = document.getElementById('quarvelin-root');
const $ = (id) => root.querySelector(`#${id}`);
const el = {
  overlay: $('start-overlay'),
  test: $('btn-test'),
  settings: $('btn-settings'),
  modal: $('settings-modal'),
  close: $('close-settings'),
  durationValue: $('duration-value'),
  slider: $('duration-slider'),
  modeGroup: $('calculation-mode-group'),
  interval: $('packet-interval'),
  auto: $('auto-interval'),
  metrics: $('show-network-metrics'),
  count: $('packet-count-display'),
  size: $('packet-size'),
  reset: $('reset-settings'),
  startFromModal: $('start-test-from-modal'),
};
const presetButtons = [...root.querySelectorAll('.preset-btn')];
const sizeButtons = [...root.querySelectorAll('.size-preset-btn')];
const sliderRightLabel = root.querySelector('.slider-labels span:last-child');

function toast(message) {
  ErrorHandler.showToast(message, 'warning');
}

function saveSettings() {
  if (!saveStored(window.localStorage, testSettings)) toast('Settings could not be saved. Your changes may be lost.');
}

function loadSettings() {
  let storage;
  try {
    storage = window.localStorage;
  } catch {
    toast('Could not load saved settings. Using defaults.');
    return null;
  }
  return loadStored(storage, platform, toast);
}

function updatePacketCountDisplay() {
  el.count.textContent = packetCountText(testSettings.packetCount);
}

function setActivePreset(key) {
  for (const b of presetButtons) b.classList.toggle('active', b.dataset.preset === key);
}

function setActiveSize(size) {
  for (const b of sizeButtons) b.classList.toggle('active', Number(b.dataset.size) === size);
}

function showUnlimited() {
  el.durationValue.textContent = 'Unlimited';
  if (sliderRightLabel) sliderRightLabel.textContent = 'Unlimited';
}

function updateCalculationModeVisibility() {
  const d = testSettings.duration;
  const show = testSettings.preset === 'stress' && (d === Infinity || d >= 300);
  if (show) {
    el.modeGroup.classList.remove('hidden');
    if (!testSettings.calculationMode) {
      testSettings.calculationMode = 'realtime';
      const radio = root.querySelector('input[name="calculation-mode"][value="realtime"]');
      if (radio) radio.checked = true;
    }
  } else {
    el.modeGroup.classList.add('hidden');
    testSettings.calculationMode = 'cumulative';
  }
}

function showFieldValidation(fieldId, result) {
  const field = $(fieldId);
  let line = field.parentElement.querySelector('.field-error-message');
  if (!line) {
    line = document.createElement('div');
    line.className = 'field-error-message';
    field.parentElement.appendChild(line);
  }
  if (result.valid) {
    field.classList.remove('field-error');
    line.style.display = 'none';
  } else {
    field.classList.add('field-error');
    line.textContent = result.error;
    line.style.display = 'block';
  }
}

function updateSaveButtonState() {
  const blocked = root.querySelector('.field-error') !== null;
  const b = el.startFromModal;
  b.disabled = blocked;
  b.style.opacity = blocked ? '0.5' : '1';
  b.style.cursor = blocked ? 'not-allowed' : 'pointer';
  if (blocked) b.title = 'Please fix validation errors before starting test';
  else b.removeAttribute('title');
}

function showSettings() {
  el.modal.classList.add('active');
}

function hideSettings() {
  el.modal.classList.remove('active');
}

function startTest() {
  el.overlay.classList.add('hidden');
  const s = testSettings;
  testEngine.startTest(s.packetCount, s.packetInterval, s.direction, s.duration, s.packetSize, s.autoInterval, s.calculationMode, s.realtimeWindow);
}

function applyPreset(key) {
  const preset = PRESETS[key];
  if (!preset) return;
  testSettings.preset = key;
  setActivePreset(key);
  testSettings.packetInterval = preset.interval;
  testSettings.calculationMode = null;
  if (platform === 'self' && preset.duration === Infinity) {
    el.slider.max = String(UNLIMITED_SLIDER);
    el.slider.value = String(UNLIMITED_SLIDER);
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    showUnlimited();
  } else {
    el.slider.max = '300';
    el.slider.value = String(preset.duration);
    testSettings.duration = preset.duration;
    testSettings.packetCount = preset.count;
    el.durationValue.textContent = durationText(preset.duration);
    if (sliderRightLabel) sliderRightLabel.textContent = '5m';
  }
  el.interval.value = String(preset.interval);
  updatePacketCountDisplay();
  updateCalculationModeVisibility();
  saveSettings();
}

function onSliderInput() {
  const value = Number(el.slider.value);
  if (platform === 'self' && value >= UNLIMITED_SLIDER) {
    testSettings.duration = Infinity;
    testSettings.packetCount = Infinity;
    showUnlimited();
  } else {
    testSettings.duration = value;
    if (testSettings.packetInterval > 0) {
      testSettings.packetCount = Math.ceil((value * 1000) / testSettings.packetInterval);
      updatePacketCountDisplay();
    }
    el.durationValue.textContent = durationText(value);
    const max = Number(el.slider.max);
    if (sliderRightLabel) sliderRightLabel.textContent = max >= 3600 ? `${Math.floor(max / 60)}m` : '5m';
  }
  updateCalculationModeVisibility();
  saveSettings();
}

function restoreSettings() {
  const loaded = loadSettings();
  if (!loaded) {
    setActivePreset(testSettings.preset);
    return;
  }
  Object.assign(testSettings, loaded);
  const s = testSettings;
  setActivePreset(s.preset);
  const direction = root.querySelector(`input[name="direction"][value="${s.direction}"]`);
  if (direction) direction.checked = true;
  if (s.duration === Infinity) {
    el.slider.max = String(UNLIMITED_SLIDER);
    el.slider.value = String(UNLIMITED_SLIDER);
    showUnlimited();
  } else {
    const max = platform === 'self' && s.duration > 300 ? UNLIMITED_SLIDER : 300;
    el.slider.max = String(max);
    el.slider.value = String(Math.min(s.duration, max));
    el.durationValue.textContent = durationText(s.duration);
    if (sliderRightLabel) sliderRightLabel.textContent = max === UNLIMITED_SLIDER ? '60m' : '5m';
  }
  el.interval.value = String(s.packetInterval);
  el.auto.checked = s.autoInterval !== false;
  el.metrics.checked = Boolean(s.showNetworkMetrics);
  visualEngine.setShowNetworkMetrics(Boolean(s.showNetworkMetrics));
  updatePacketCountDisplay();
  el.size.value = String(s.packetSize);
  setActiveSize(s.packetSize);
  if (s.calculationMode) {
    const mode = root.querySelector(`input[name="calculation-mode"][value="${s.calculationMode}"]`);
    if (mode) mode.checked = true;
  }
  updateCalculationModeVisibility();
}

function resetSettings() {
  if (!window.confirm('Reset all settings to defaults?')) return;
  try {
    window.localStorage.removeItem(STORAGE_KEY);
  } catch {
    // nothing stored to remove
  }
  testSettings = defaultSettings();
  setActivePreset('default');
  const both = root.querySelector('input[name="direction"][value="both"]');
  if (both) both.checked = true;
  el.slider.max = '300';
  el.slider.value = '30';
  el.durationValue.textContent = '30s';
  if (sliderRightLabel) sliderRightLabel.textContent = '5m';
  el.interval.value = '15.625';
  el.auto.checked = true;
  updatePacketCountDisplay();
  el.size.value = '100';
  setActiveSize(null);
  el.metrics.checked = false;
  visualEngine.setShowNetworkMetrics(false);
  for (const r of root.querySelectorAll('input[name="calculation-mode"]')) r.checked = false;
  updateCalculationModeVisibility();
}

// ---- handlers ----

for (const b of presetButtons) b.addEventListener('click', () => applyPreset(b.dataset.preset));
el.slider.addEventListener('input', onSliderInput);
for (const r of root.querySelectorAll('input[name="calculation-mode"]')) {
  r.addEventListener('change', () => {
    testSettings.calculationMode = r.value;
    saveSettings();
  });
}
for (const r of root.querySelectorAll('input[name="direction"]')) {
  r.addEventListener('change', () => {
    testSettings.direction = r.value;
    saveSettings();
  });
}
el.interval.addEventListener('input', () => {
  if (testSettings.autoInterval) {
    testSettings.autoInterval = false;
    el.auto.checked = false;
  }
  showFieldValidation('packet-interval', InputValidator.validatePacketInterval(el.interval.value));
  updateSaveButtonState();
});
el.interval.addEventListener('change', () => {
  const result = InputValidator.validatePacketInterval(el.interval.value);
  if (!result.valid) {
    el.interval.value = String(testSettings.packetInterval);
    return;
  }
  testSettings.packetInterval = result.value;
  el.interval.value = String(result.value);
  if (testSettings.duration !== Infinity) {
    testSettings.packetCount = Math.ceil((testSettings.duration * 1000) / result.value);
    updatePacketCountDisplay();
  }
  saveSettings();
});
el.size.addEventListener('input', () => {
  showFieldValidation('packet-size', InputValidator.validatePacketSize(el.size.value, platform));
  updateSaveButtonState();
});
el.size.addEventListener('change', () => {
  const result = InputValidator.validatePacketSize(el.size.value, platform);
  if (!result.valid) {
    el.size.value = String(testSettings.packetSize);
    return;
  }
  testSettings.packetSize = result.value;
  el.size.value = String(result.value);
  setActiveSize(null);
  saveSettings();
});
for (const b of sizeButtons) {
  b.addEventListener('click', () => {
    const size = Number(b.dataset.size);
    testSettings.packetSize = size;
    el.size.value = String(size);
    setActiveSize(size);
    showFieldValidation('packet-size', { valid: true });
    updateSaveButtonState();
    saveSettings();
  });
}
el.auto.addEventListener('change', () => {
  testSettings.autoInterval = el.auto.checked;
  if (el.auto.checked) {
    const preset = PRESETS[testSettings.preset];
    if (preset) testSettings.packetInterval = preset.interval;
    el.interval.value = String(testSettings.packetInterval);
    showFieldValidation('packet-interval', { valid: true });
    updateSaveButtonState();
  }
  saveSettings();
});
el.metrics.addEventListener('change', () => {
  testSettings.showNetworkMetrics = el.metrics.checked;
  visualEngine.setShowNetworkMetrics(el.metrics.checked);
  saveSettings();
});
el.reset.addEventListener('click', resetSettings);
el.settings.addEventListener('click', showSettings);
el.close.addEventListener('click', hideSettings);
el.modal.addEventListener('click', (event) => {
  if (event.target === el.modal) hideSettings();
});
el.test.addEventListener('click', startTest);
el.startFromModal.addEventListener('click', () => {
  hideSettings();
  startTest();
});
attachThemeHandlers(document);
window.addEventListener('beforeunload', () => testEngine.cleanup());

// ---- start ----

initializeTheme(document);
restoreSettings();
el.test.textContent = 'TEST PACKET LOSS';
updatePacketCountDisplay();
if (platform === 'web') {
  el.size.max = '1500';
  if (Number(el.size.value) > 1500) {
    el.size.value = '1500';
    testSettings.packetSize = 1500;
  }
  const jumbo = root.querySelector('.size-preset-btn[data-size="9000"]');
  if (jumbo) jumbo.style.display = 'none';
}
