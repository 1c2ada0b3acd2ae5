// The unpacked package's quarvelin-server under Xvfb, started by check-package.sh inside the
// namespace runner (QUARVELIN_PACKAGE_ROOT is the unpacked root): the window maps at its size
// with the product's icon and the class the desktop entry names, the server answers /health
// on 4000, and the warning sign is drawn as a colour emoji, not in the text's colour (which is
// how a fallback glyph or an empty box draws). The window's picture is kept as
// <build>/controller-window.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { buildDir, pixels, repoRoot, startDesktop, waitFor } from '../desktop/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = '10.201.0.1';
const root = process.env.QUARVELIN_PACKAGE_ROOT;
const skip = root ? false : 'QUARVELIN_PACKAGE_ROOT unset (check-package.sh sets it)';
// The warning line's colour (--accent-yellow) over the console's black.
const TEXT = [0xfa, 0xcc, 0x15];

async function desktopEntry() {
  const text = await readFile(path.join(root, 'usr/share/applications/com.quarvelin.server.desktop'), 'utf8');
  return Object.fromEntries(text.split('\n').filter((l) => /^\w+=/.test(l)).map((l) => l.split(/=(.*)/s).slice(0, 2)));
}

async function health(port) {
  const { stdout } = await promisify(execFile)('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10',
    `http://${HOST}:${port}/health`]);
  return Number(stdout);
}

/** How far a colour lies from every blend of the text colour over black. */
function offTextColour([r, g, b]) {
  const t = Math.max(0, Math.min(1, (r * TEXT[0] + g * TEXT[1] + b * TEXT[2]) / TEXT.reduce((s, c) => s + c * c, 0)));
  return Math.max(...[r, g, b].map((c, i) => Math.abs(c - t * TEXT[i])));
}

test('the unpacked desktop program: window, class, icon, /health and the warning sign', { skip, timeout: 300_000 },
  async () => {
    const entry = await desktopEntry();
    const program = path.join(root, 'usr/bin', entry.Exec);
    const desktop = await startDesktop({ program, pageScript: path.join(here, 'sign.js'), env: { QUARVELIN_LOG: 'info' } });
    try {
      const id = await desktop.waitForWindow(entry.Name);
      const g = await desktop.geometry(id);
      assert.deepEqual([g.width, g.height], [980, 650]);

      const { stdout: cls } = await desktop.tool('xprop', ['-id', id, 'WM_CLASS']);
      assert.equal(cls.trim(), `WM_CLASS(STRING) = "${entry.StartupWMClass}", "${entry.StartupWMClass}"`);
      // _NET_WM_ICON: width, height, then ARGB pixels, one CARDINAL each.
      const { stdout: iconText } = await desktop.tool('xprop', ['-id', id, '-notype', '32c', '_NET_WM_ICON']);
      const icon = iconText.replace(/^[^=]*=/, '').split(',').map((s) => Number(s.trim()));
      const rgba = await readFile(path.join(repoRoot, 'icons/32x32.rgba'));
      assert.deepEqual(icon.slice(0, 2), [32, 32]);
      const want = [];
      for (let i = 0; i < rgba.length; i += 4) want.push(((rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]) >>> 0);
      assert.deepEqual(icon.slice(2), want, 'the window icon is the product logo');

      assert.equal(await waitFor(() => health(4000).then((s) => s === 200 && s).catch(() => null), { what: '/health on 4000' }),
        200);

      const line = await waitFor(() => desktop.consoleLines().find((l) => l.startsWith('SIGN ')), { what: 'the warning sign' });
      const sign = JSON.parse(line.slice('SIGN '.length));
      const file = path.join(buildDir(), 'controller-window.png');
      // The line slides in over 0.4 s: retried until the sign stands drawn in its colours.
      // Antialiased text lies within a few levels of the blends; with the emoji font about 300
      // of the sign's pixels lie further off, without it (an empty box) none.
      const drawn = await waitFor(async () => {
        const img = await pixels(await desktop.screenshot(file, id));
        let coloured = 0;
        for (let y = Math.ceil(sign.y); y < Math.floor(sign.y + sign.h); y++) {
          for (let x = Math.ceil(sign.x); x < Math.floor(sign.x + sign.w); x++) if (offTextColour(img.at(x, y)) > 20) coloured++;
        }
        return coloured >= 40 && coloured;
      }, { limit: 30_000, step: 250, what: `the warning sign in colour at ${JSON.stringify(sign)} (see ${file})` });
      console.log(`warning sign: ${drawn} pixels in colours of its own; picture ${file}`);
    } finally {
      await desktop.cleanup();
    }
  });
