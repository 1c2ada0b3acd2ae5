// The controller window's page: waits for the server the application starts by itself,
// shows its address, and starts, stops and moves it through the shell's bridge.
const { invoke, listen } = window.__QUARVELIN_SHELL__;

const MAX_CHARS_EXPECTED = 95;
const MIN_FONT_SIZE = 15;
const SVG_NS = 'http://www.w3.org/2000/svg';

let isCurrentlyRunning = false;
let isProcessing = false;
let isSplashActive = true;
const initialLogQueue = [];
let isWakeLockProcessing = false;
let wakeLock = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

listen('server-log', (event) => log(event.payload.message, event.payload.level));

if (navigator.userAgent.toLowerCase().includes('android')) {
  document.documentElement.classList.add('is-android');
}

const appStartTime = Date.now();
const consoleEl = document.getElementById('console');
const toggleBtn = document.getElementById('toggleBtn');
const changePortBtn = document.getElementById('changePortBtn');
const portInput = document.getElementById('portInput');
const donateBtn = document.getElementById('donateBtn');
const updatesBtn = document.getElementById('updatesBtn');

/** An inline icon: `shapes` are [tag, attributes] pairs drawn in a 24 × 24 box. */
function svgIcon(shapes, attributes = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const [name, value] of Object.entries(attributes)) svg.setAttribute(name, value);
  for (const [tag, shapeAttributes] of shapes) {
    const shape = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(shapeAttributes)) shape.setAttribute(name, value);
    svg.appendChild(shape);
  }
  return svg;
}

function iconWrapper(icon, color, extra = {}) {
  const wrapper = document.createElement('span');
  wrapper.className = 'icon-wrapper';
  Object.assign(wrapper.style, { width: 'var(--icon-size)', height: 'var(--icon-size)', color }, extra);
  wrapper.appendChild(icon);
  return wrapper;
}

// Messages arrive from "server-log" events and error texts as well as from this script, so
// they go in as text; only the address line is a node of its own, built below.
function log(message, level = 'info') {
  if (isSplashActive) {
    initialLogQueue.push({ message, level });
    return;
  }
  const line = document.createElement('div');
  line.className = 'line animate';
  const prefix = document.createElement('span');
  prefix.className = 'prefix';
  prefix.textContent = 'Quarvelin-Server : ';
  const msg = document.createElement('span');
  msg.className = `msg-${level}`;
  if (message instanceof Node) msg.appendChild(message);
  else msg.textContent = String(message);
  line.append(prefix, msg);
  consoleEl.appendChild(line);
  requestAnimationFrame(() => {
    consoleEl.scrollTop = consoleEl.scrollHeight;
  });
}

function showToast(message) {
  const container = document.getElementById('toast-container');
  if (!container) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  const icon = svgIcon([['polyline', { points: '20 6 9 17 4 12' }]], {
    class: 'toast-icon', fill: 'none', stroke: 'currentColor', 'stroke-width': '3',
    'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  });
  const text = document.createElement('span');
  text.textContent = String(message);
  toast.append(icon, text);
  container.appendChild(toast);
  setTimeout(() => {
    toast.classList.add('exit');
    setTimeout(() => toast.remove(), 300);
  }, 2500);
}

/** "Listening on ▸ [url ⧉]": the chip carries the address to copy. */
function getNetworkLogHTML(info) {
  const url = `http://${info.lan_ip}:${info.port}`;
  const fragment = document.createDocumentFragment();
  const arrow = svgIcon([['path', { d: 'M8 5v14l11-7z', fill: 'currentColor' }]]);
  const clipboard = svgIcon([
    ['rect', { x: '8', y: '2', width: '8', height: '4', rx: '1' }],
    ['path', { d: 'M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2' }],
  ], {
    fill: 'none', stroke: 'currentColor', 'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
  });
  const chip = document.createElement('span');
  chip.className = 'copy-trigger';
  chip.setAttribute('data-copy', url);
  const address = document.createElement('span');
  address.textContent = url;
  chip.append(address, iconWrapper(clipboard, 'var(--accent-teal)', { marginLeft: '8px' }));
  fragment.append('Listening on ', iconWrapper(arrow, 'var(--accent-yellow)'), ' ', chip);
  return fragment;
}

function logAddress(info) {
  log(getNetworkLogHTML(info), 'info');
  if (info.is_mobile) log('⚠️ Wi-Fi or Ethernet is recommended.', 'warning');
}

function updateUIState() {
  toggleBtn.disabled = isProcessing;
  changePortBtn.disabled = isProcessing;
  portInput.disabled = isProcessing;
  if (isCurrentlyRunning) {
    toggleBtn.textContent = 'Stop Server';
    toggleBtn.className = 'btn-stop';
  } else {
    toggleBtn.textContent = 'Start Server';
    toggleBtn.className = 'btn-stop start-mode';
  }
  toggleBtn.style.opacity = isProcessing ? '0.6' : '1';
  toggleBtn.style.cursor = isProcessing ? 'wait' : 'pointer';
}

async function startServer(port) {
  if (isProcessing) return;
  isProcessing = true;
  updateUIState();
  try {
    let target = port;
    if (!target) target = parseInt(portInput.value, 10) || 4000;
    log(`Checking availability of port ${target}...`);
    await sleep(400);
    const info = await invoke('start_server', { port: target });
    log(`Port ${info.port} is available.`);
    log('Server starting...');
    await sleep(300);
    log('Server started.');
    logAddress(info);
    isCurrentlyRunning = true;
  } catch (error) {
    log(`Error: ${error}`, 'warning');
  } finally {
    isProcessing = false;
    updateUIState();
  }
}

async function stopServer() {
  if (isProcessing) return;
  isProcessing = true;
  updateUIState();
  try {
    log('Stopping...');
    await invoke('stop_server');
    await sleep(500);
    log('Server Stopped.', 'warning');
    isCurrentlyRunning = false;
  } catch (error) {
    log(`Error stopping: ${error}`, 'warning');
  } finally {
    isProcessing = false;
    updateUIState();
  }
}

async function flushInitialLogs() {
  while (initialLogQueue.length > 0) {
    const { message, level } = initialLogQueue.shift();
    log(message, level);
    await sleep(60);
  }
}

function hideSplash() {
  const splash = document.getElementById('splash');
  splash?.classList.add('hidden');
  isSplashActive = false;
  flushInitialLogs();
  setTimeout(() => {
    splash?.remove();
    updateConsoleFont();
  }, 600);
}

async function checkInitialStatus() {
  if (isProcessing) return;
  isProcessing = true;
  updateUIState();
  log('Initializing system components...');
  log('Connecting to background services...');
  log('Initializing network interfaces...');
  try {
    let running = false;
    for (let attempt = 0; attempt < 20; attempt++) {
      running = (await invoke('get_server_status')) === true;
      if (running) break;
      await sleep(500);
    }
    isCurrentlyRunning = running;
    if (running) {
      const info = await invoke('get_network_info');
      log(`Server automatically started on port ${info.port}`);
      logAddress(info);
      portInput.value = info.port;
    } else {
      log('Server could not start automatically. Please start it manually.', 'warning');
    }
  } catch (error) {
    console.error('Initial check failed:', error);
    log('Failed to detect server status.', 'warning');
  } finally {
    isProcessing = false;
    updateUIState();
    setTimeout(hideSplash, Math.max(0, 800 - (Date.now() - appStartTime)));
  }
}

async function initActionButtons() {
  try {
    const config = await invoke('get_button_config');
    donateBtn.querySelector('.label').textContent = config.donate_label;
    donateBtn.addEventListener('click', () => invoke('open_url', { url: config.donate_url }));
    updatesBtn.querySelector('.label').textContent = config.updates_label;
    updatesBtn.addEventListener('click', () => invoke('open_url', { url: config.updates_url }));
  } catch (error) {
    console.error('Failed to initialize action buttons:', error);
  }
}

async function changePort() {
  let newPort = parseInt(portInput.value, 10);
  if (Number.isNaN(newPort) || newPort < 1) {
    newPort = 4000;
    showToast('Invalid port. Using default 4000.');
  } else if (newPort > 65535) {
    newPort = 65535;
    showToast('Port capped at 65535.');
  }
  portInput.value = newPort;
  log(`Changing port to ${newPort}...`);
  if (isCurrentlyRunning) await stopServer();
  await startServer(newPort);
}

async function requestWakeLock() {
  if (isWakeLockProcessing) return;
  isWakeLockProcessing = true;
  try {
    await invoke('plugin:keep-screen-on|keep_screen_on', { enable: true });
    console.log('Native Wake Lock is active');
  } catch {
    if ('wakeLock' in navigator) {
      try {
        wakeLock = await navigator.wakeLock.request('screen');
      } catch {
        // Without either the screen may dim; nothing else depends on it.
      }
    }
  } finally {
    isWakeLockProcessing = false;
  }
}

async function handleFirstInteraction() {
  await requestWakeLock();
  document.removeEventListener('click', handleFirstInteraction);
  document.removeEventListener('touchstart', handleFirstInteraction);
}

function updateVh() {
  const height = window.visualViewport ? window.visualViewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--vh', `${height / 100}px`);
  window.scrollTo(0, 0);
}

function updateConsoleFont() {
  if (!consoleEl) return;
  const h1 = document.querySelector('header h1');
  const h1Size = h1 ? parseFloat(getComputedStyle(h1).fontSize) : 24;
  const style = getComputedStyle(consoleEl);
  let width = consoleEl.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  if (width <= 0) width = Math.max(320, window.innerWidth - 40);

  let target = MAX_CHARS_EXPECTED;
  if (width < 450) target = 105;
  else if (width >= 1000) target = 75;
  else if (width >= 750) target = 92;
  let size = Math.max(MIN_FONT_SIZE, width / (target * 0.52));

  const portrait = window.matchMedia('(orientation: portrait)').matches;
  if (width > 600) {
    let multiplier = 1.02;
    if (portrait && width >= 1000) multiplier = 1.30;
    else if (portrait && width >= 750) multiplier = 1.04;
    size = Math.max(size, h1Size * multiplier);
  } else if (width >= 450) {
    size = Math.max(size, h1Size);
  }

  consoleEl.style.fontSize = `${size}px`;
  document.documentElement.style.setProperty('--icon-size', `${0.9 * size}px`);
}

toggleBtn.addEventListener('click', () => (isCurrentlyRunning ? stopServer() : startServer()));
changePortBtn.addEventListener('click', changePort);
portInput.addEventListener('keydown', (event) => {
  if (['e', 'E', '.', '+', '-'].includes(event.key)) event.preventDefault();
});
portInput.addEventListener('input', () => {
  portInput.value = portInput.value.replace(/[^0-9]/g, '');
});

initActionButtons();
checkInitialStatus();

document.addEventListener('click', handleFirstInteraction);
document.addEventListener('touchstart', handleFirstInteraction);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') requestWakeLock();
});

function onResize() {
  updateVh();
  updateConsoleFont();
}
(window.visualViewport || window).addEventListener('resize', onResize);
onResize();

consoleEl.addEventListener('click', async (event) => {
  const chip = event.target instanceof Element ? event.target.closest('.copy-trigger') : null;
  if (!chip) return;
  const text = chip.getAttribute('data-copy');
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
    showToast('Link copied to clipboard');
  } catch (error) {
    console.error('Could not copy text: ', error);
    const area = document.createElement('textarea');
    area.value = text;
    // Off screen, and selectable although the page is not.
    Object.assign(area.style, { position: 'fixed', top: '-1000px', userSelect: 'text' });
    try {
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      showToast('Link copied to clipboard');
    } catch {
      log('Failed to copy to clipboard.', 'warning');
    } finally {
      area.remove();
    }
  }
});
