// The controller page in Chromium without the desktop shell: a static server for
// src-controller/ on 127.0.0.1 (a secure context, so the clipboard works) and a fake of the
// shell's bridge that answers from a scenario, records the calls and fires events.
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { contentType, repoRoot } from '../../client/tests/browser/support.mjs';

export const pageDir = path.join(repoRoot, 'src-controller');

export const FONT_STYLESHEET =
  'https://fonts.googleapis.com/css2?family=Inter:wght@400;600;700&family=JetBrains+Mono:wght@400;500&display=swap';

/** Serves the three page files, nothing else. */
export async function servePage() {
  const files = new Set(['/index.html', '/main.js', '/app-icon.svg']);
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://x');
    if (!files.has(pathname)) {
      res.writeHead(404).end();
      return;
    }
    const file = path.join(pageDir, pathname);
    res.writeHead(200, { 'Content-Type': contentType(file) });
    res.end(await readFile(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const BUTTONS = {
  donate_label: 'Donate',
  donate_url: 'https://donate.halvenrook.example/Donate',
  updates_label: 'Need Help?',
  updates_url: 'http://www.halvenrook.example',
};

/**
 * Runs in the page before its script (addInitScript). `spec`:
 *   status        answers of get_server_status in turn, the last one repeated (default [true])
 *   info          the network info of the running server (get_network_info, start_server)
 *   busy          ports that start_server finds taken: one "server-log" warning each
 *   startError    a rejection text for start_server
 *   stopError     a rejection text for stop_server
 *   statusError   a rejection text for get_server_status
 *   buttons       'reject', or the button configuration
 *   keepAwake     'reject' to refuse the screen-awake command
 * window.bridge.calls records {name, args, at} (at: the page's clock); window.bridge.lines
 * records each console line when it appears, with its level and time.
 */
export function fakeBridge(spec) {
  const handlers = new Map();
  const calls = [];
  const lines = [];
  const info = { port: 4000, lan_ip: '10.201.0.1', is_mobile: false, ...spec.info };
  const status = spec.status || [true];
  let polls = 0;
  const emit = (event, payload) => {
    for (const handler of handlers.get(event) || []) handler({ event, id: 1, payload });
  };
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const commands = {
    get_button_config: () => (spec.buttons === 'reject' ? Promise.reject('no button configuration') : (spec.buttons || null)),
    get_server_status: () => {
      if (spec.statusError) return Promise.reject(spec.statusError);
      return status[Math.min(polls++, status.length - 1)];
    },
    get_network_info: () => info,
    async start_server({ port }) {
      if (port > 65535) {
        throw `invalid args \`port\` for command \`start_server\`: invalid value: integer \`${port}\`, expected u16`;
      }
      if (spec.startError) throw spec.startError;
      let bound = port;
      for (const busy of spec.busy || []) {
        if (busy !== bound) continue;
        await wait(50);
        emit('server-log', { message: `Port ${bound} is busy, trying next...`, level: 'warning' });
        bound += 1;
      }
      await wait(50);
      return { ...info, port: bound };
    },
    stop_server: () => (spec.stopError ? Promise.reject(spec.stopError) : null),
    open_url: () => null,
    'plugin:keep-screen-on|keep_screen_on': () => (spec.keepAwake === 'reject' ? Promise.reject('refused') : null),
  };
  window.bridge = { calls, lines, emit, called: (name) => calls.filter((c) => c.name === name) };
  window.__QUARVELIN_SHELL__ = {
    invoke(name, args = {}) {
      calls.push({ name, args, at: Date.now() });
      const command = commands[name];
      if (!command) return Promise.reject(`Command ${name} not found`);
      // Answers come back later, as from the desktop side.
      return Promise.resolve().then(() => command(args));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          const msg = node.querySelector?.('[class^="msg-"]');
          if (msg) lines.push({ text: msg.textContent, level: msg.className.slice(4), at: Date.now() });
        }
      }
    }).observe(document.getElementById('console'), { childList: true });
  });
}
