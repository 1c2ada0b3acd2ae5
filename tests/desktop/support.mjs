// Desktop programs under a virtual X server, for the desktop suites. Each suite runs inside
// the namespace runner (scripts/netns-run): Xvfb is started there with -displayfd, so
// displays never collide, and with -nolisten tcp. The program gets a fresh HOME and
// XDG_CONFIG_HOME, the switches headless WebKit needs, and the page mirror (mirror.js) as its
// test page script, so the suite sees the page's text and element rectangles on stdout.
//
// Waits are on conditions with generous limits; nothing here sleeps a fixed time to assert.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const mirrorScript = path.join(here, 'mirror.js');

/** The build folder: QUARVELIN_BUILD, else build/ beside the sources. */
export function buildDir() {
  return process.env.QUARVELIN_BUILD || path.join(repoRoot, 'build');
}

/** Where suites keep their screenshots: <build>/screenshots/<suite>. */
export function screenshotDir(suite) {
  const dir = path.join(buildDir(), 'screenshots', suite);
  mkdirSync(dir, { recursive: true });
  return dir;
}

export function shellFixtureProgram() {
  const candidates = [process.env.QUARVELIN_SHELL_FIXTURE, path.join(buildDir(), 'platform/shell/fixture/shell_fixture')];
  return candidates.find((p) => p && existsSync(p)) || null;
}

/** Polls `cond` until it gives a truthy value, which it returns; throws after `limit` ms. */
export async function waitFor(cond, { limit = 60_000, step = 50, what = 'condition' } = {}) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await cond();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${limit} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, step));
  }
}

/** Runs a tool; resolves {stdout, stderr} (stdout as a Buffer when `binary`). */
export function run(file, args, { env = process.env, binary = false, timeout = 60_000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout, maxBuffer: 256 * 1024 * 1024, encoding: binary ? 'buffer' : 'utf8' },
      (error, stdout, stderr) => {
        if (error) reject(Object.assign(error, { stdout, stderr }));
        else resolve({ stdout, stderr });
      });
  });
}

/**
 * Starts Xvfb on a free display; resolves {display, child, stop()}. It listens on the abstract
 * socket only, which belongs to the suite's network namespace. The socket file in
 * /tmp/.X11-unix is shared with every namespace on the machine: servers of suites running at
 * the same time all take the same display number there and replace each other's file, and a
 * client that prefers the file (python-xlib does) reaches another suite's server.
 */
export async function startXvfb({ screen = '1280x800x24' } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-nolisten', 'unix', '-screen', '0', screen, '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (c) => (log += c));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 60 s:\n${log}`)), 60_000);
    child.stdio[3].on('data', (c) => {
      text += c;
      const m = text.match(/^(\d+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve(`:${m[1]}`);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited (${code}):\n${log}`));
    });
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    display,
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/**
 * Starts Xvfb and `program` on it. `env` adds to (or, with undefined, removes from) the
 * program's environment; a function value gets the fresh home folder. Returns the desktop
 * handle described below; call cleanup() when done.
 */
export async function startDesktop({ program, args = [], env = {}, pageScript = mirrorScript, screen } = {}) {
  if (!program) throw new Error('no program to start');
  const home = await mkdtemp(path.join(os.tmpdir(), 'quarvelin-desktop-'));
  const runtimeDir = path.join(home, 'runtime');
  await mkdir(runtimeDir);
  await chmod(runtimeDir, 0o700);
  const xvfb = await startXvfb({ screen });
  const toolEnv = { ...process.env, DISPLAY: xvfb.display };
  const fullEnv = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: runtimeDir,
    NO_COLOR: '1',
    GDK_BACKEND: 'x11',
    // What WebKit needs without a GPU or an accessibility bus.
    NO_AT_BRIDGE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  delete fullEnv.WAYLAND_DISPLAY;
  if (pageScript) fullEnv.QUARVELIN_TEST_PAGE_SCRIPT = pageScript;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = typeof v === 'function' ? v(home) : v;
  }

  const child = spawn(program, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // Both streams at their end: only then is all the program's output read ('exit' can come
  // first). The page's own processes share the streams and may hold them a little longer.
  const outputClosed = new Promise((resolve) => child.once('close', () => resolve(true)));
  let mirrors = [];

  const desktop = {
    child,
    home,
    display: xvfb.display,
    env: fullEnv,
    stdout: '',
    stderr: '',
    consoleOutput: '', // console message lines of both streams, in arrival order
    exited,
    /** After the exit: waits until all the output is read, at most `limit` ms; whether it was. */
    async outputRead({ limit = 30_000 } = {}) {
      let timer;
      const late = new Promise((r) => (timer = setTimeout(() => r(false), limit)));
      return Promise.race([outputClosed, late]).finally(() => clearTimeout(timer));
    },
    /** Standard output's whole lines. */
    lines() {
      return desktop.stdout.split('\n').filter(Boolean);
    },
    /** Standard error's whole lines. */
    errorLines() {
      return desktop.stderr.split('\n').filter(Boolean);
    },
    /**
     * Texts of the page's console messages, in order ("CONSOLE LOG <text>" lines, which WebKit
     * writes to standard error; mirror lines left out).
     */
    consoleLines() {
      const out = [];
      for (const l of desktop.consoleOutput.split('\n')) {
        const m = l.match(/CONSOLE (?:LOG|INFO|WARN|ERROR|DEBUG) (.*)$/);
        if (m && !m[1].startsWith('MIRROR ')) out.push(m[1]);
      }
      return out;
    },
    /** The first stdout line that matches `match` (a RegExp or a predicate), once there is one. */
    async waitForLine(match, opts = {}) {
      const test = typeof match === 'function' ? match : (l) => match.test(l);
      return waitFor(() => desktop.lines().find(test), { what: `a line matching ${match}`, ...opts });
    },
    /** The latest page mirror: {seq, url, title, width, height, text, elements}. */
    mirror() {
      return mirrors.length ? mirrors[mirrors.length - 1] : null;
    },
    mirrors() {
      return mirrors;
    },
    /** Waits for a mirror for which `pred` holds, and returns it. */
    async waitForMirror(pred, opts = {}) {
      return waitFor(() => {
        const m = desktop.mirror();
        return m && pred(m) ? m : null;
      }, { what: 'the page mirror', ...opts });
    },
    /** The X id of the mapped top-level window titled exactly `title`. */
    async waitForWindow(title, opts = {}) {
      return waitFor(async () => {
        const found = await run('xdotool', ['search', '--onlyvisible', '--name', `^${escapeRegExp(title)}$`], {
          env: toolEnv,
        }).catch(() => null);
        const ids = found ? found.stdout.split('\n').filter(Boolean) : [];
        for (const id of ids) {
          const g = await desktop.geometry(id).catch(() => null);
          if (g && g.mapped) return id;
        }
        return null;
      }, { what: `a window titled ${title}`, step: 200, ...opts });
    },
    /** xwininfo's view of a window: {x, y, width, height, mapped, name}. */
    async geometry(id) {
      const { stdout } = await run('xwininfo', ['-id', String(id)], { env: toolEnv });
      const num = (label) => Number((stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
      return {
        x: num('Absolute upper-left X'),
        y: num('Absolute upper-left Y'),
        width: num('Width'),
        height: num('Height'),
        mapped: /Map State: IsViewable/.test(stdout),
        name: (stdout.match(/xwininfo: Window id: \S+ "(.*)"/) || [])[1] ?? null,
      };
    },
    /** Saves a PNG of window `id` (the whole screen when none) and returns its path. */
    async screenshot(file, id = null) {
      await mkdir(path.dirname(file), { recursive: true });
      await run('import', ['-window', id === null ? 'root' : String(id), file], { env: toolEnv });
      return file;
    },
    /** Reads an image's pixels: {width, height, at(x, y) -> [r, g, b, a]}. */
    pixels,
    /** Clicks at (x, y) inside window `id`. */
    async click(id, x, y) {
      await run('xdotool', ['mousemove', '--sync', '--window', String(id), String(Math.round(x)), String(Math.round(y))],
        { env: toolEnv });
      await run('xdotool', ['click', '1'], { env: toolEnv });
    },
    /** Moves the pointer to (x, y) inside window `id` (e.g. away from a hovered button). */
    async movePointer(id, x, y) {
      await run('xdotool', ['mousemove', '--sync', '--window', String(id), String(Math.round(x)), String(Math.round(y))],
        { env: toolEnv });
    },
    /** Resizes window `id` and waits until xwininfo shows the new size. */
    async windowSize(id, width, height) {
      await run('xdotool', ['windowsize', '--sync', String(id), String(width), String(height)], { env: toolEnv })
        .catch(() => null);
      return waitFor(async () => {
        const g = await desktop.geometry(id);
        return g.width === width && g.height === height ? g : null;
      }, { what: `window ${id} at ${width}x${height}` });
    },
    /** Clicks the middle of the element with id `elementId`, from the latest mirror. */
    async clickElement(id, elementId) {
      const m = await desktop.waitForMirror((s) => s.elements[elementId]?.visible, { what: `element #${elementId}` });
      const r = m.elements[elementId];
      await desktop.click(id, r.x + r.w / 2, r.y + r.h / 2);
    },
    /**
     * Types text into the focused element (click it first). Real key events: xdotool's --window
     * would send synthetic ones, which GTK drops. `id` is kept for symmetry and unused.
     */
    async type(id, text) {
      await run('xdotool', ['type', '--delay', '20', text], { env: toolEnv });
    },
    /** Sends key names (xdotool's: "ctrl+a", "BackSpace", "Return") to the focused element. */
    async key(id, ...keys) {
      await run('xdotool', ['key', ...keys], { env: toolEnv });
    },
    /** The CLIPBOARD selection's text, or null when nobody holds it. */
    async clipboard() {
      try {
        const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { env: toolEnv, timeout: 15_000 });
        return stdout;
      } catch {
        return null;
      }
    },
    /**
     * Asks window `id` to close as a window manager would (WM_DELETE_WINDOW), with the
     * close_window helper program (QUARVELIN_CLOSE_WINDOW, else the build folder's).
     */
    async closeWindow(id) {
      const helper = [process.env.QUARVELIN_CLOSE_WINDOW, path.join(buildDir(), 'platform/shell/fixture/close_window')]
        .find((p) => p && existsSync(p));
      if (!helper) throw new Error('close_window helper not built');
      await run(helper, [String(id)], { env: toolEnv });
    },
    /** Runs an X tool on this display. */
    tool(file, args, opts = {}) {
      return run(file, args, { env: toolEnv, ...opts });
    },
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 15_000))]);
      if (end === null) {
        child.kill('SIGKILL');
        return exited;
      }
      return end;
    },
    async cleanup() {
      await desktop.stop();
      await xvfb.stop();
      await rm(home, { recursive: true, force: true });
    },
  };
  const partial = { stdout: '', stderr: '' };
  const scan = (stream, chunk) => {
    desktop[stream] += chunk;
    partial[stream] += chunk;
    const parts = partial[stream].split('\n');
    partial[stream] = parts.pop();
    for (const l of parts) {
      if (l.includes(' CONSOLE ')) desktop.consoleOutput += `${l}\n`;
      const at = l.indexOf('CONSOLE LOG MIRROR ');
      if (at < 0) continue;
      try {
        mirrors.push(JSON.parse(l.slice(at + 'CONSOLE LOG MIRROR '.length)));
        if (mirrors.length > 200) mirrors = mirrors.slice(-100);
      } catch {
        // a cut line; the next mirror follows
      }
    }
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => scan('stdout', c));
  child.stderr.on('data', (c) => scan('stderr', c));
  return desktop;
}

/** {width, height, at(x, y) -> [r, g, b, a]} of an image file. */
export async function pixels(file) {
  const { stdout: size } = await run('identify', ['-format', '%w %h', file]);
  const [width, height] = size.trim().split(/\s+/).map(Number);
  const { stdout: data } = await run('convert', [file, '-depth', '8', 'rgba:-'], { binary: true });
  return {
    width,
    height,
    data,
    at(x, y) {
      const i = (Math.round(y) * width + Math.round(x)) * 4;
      return [data[i], data[i + 1], data[i + 2], data[i + 3]];
    },
  };
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** True when two colours differ by at most `tolerance` in each channel. */
export function near(a, b, tolerance = 12) {
  return a.length >= 3 && b.length >= 3 && [0, 1, 2].every((i) => Math.abs(a[i] - b[i]) <= tolerance);
}

export { readFile };
