// Start of the desktop program quarvelin-server under Xvfb:
// - launch -> the window "Quarvelin-Server" mapped (xwininfo);
// - launch -> the first GET /health answered 200 (the automatic start);
// - launch -> the address line "Listening on ..." shown on the page, from the console line of
//   the acceptance suite's page script, with the page's own share of it from its start and
//   from its parsed document (its script has just run), against the splash's and queue's floor;
// - idle PSS, a few seconds after the page settled: of the program itself and of the WebKit
//   processes it started (web and network processes), from /proc/<pid>/smaps_rollup.
//
//   scripts/netns-run -- node bench/desktop-start.mjs [--starts 5] [--idle 5]
//
// Only inside the namespace runner: the program binds 0.0.0.0 and broadcasts at start.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { buildDir, startDesktop } from '../tests/desktop/support.mjs';

const { values: opt } = parseArgs({
  options: {
    starts: { type: 'string', default: '5' },
    idle: { type: 'string', default: '5' },
  },
});
const program = [process.env.QUARVELIN_DESKTOP_PROGRAM, path.join(buildDir(), 'src/quarvelin-server')].find(
  (p) => p && existsSync(p),
);
if (!program) {
  console.error('build the desktop program first (cmake --build build --target quarvelin-server)');
  process.exit(2);
}

const now = () => performance.timeOrigin + performance.now();
const summary = (xs, unit, digits = 1) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(digits)} ${unit}, min ${s[0].toFixed(digits)} ${unit}, max ${s.at(-1).toFixed(digits)} ${unit}`;
};

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Every descendant of `root`: [pid, command name].
function descendants(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      parent.set(Number(name), [ppid, stat.slice(stat.indexOf('(') + 1, close)]);
    } catch {}
  }
  const out = [];
  for (const [pid, [ppid, comm]] of parent) {
    for (let p = ppid; p > 1; p = parent.get(p)?.[0] ?? 0) {
      if (p === root) {
        out.push([pid, comm]);
        break;
      }
    }
  }
  return out;
}

// The acceptance suite's page script: a console line for each line the page logs, with the
// page's own clock, which WebKit writes to the program's standard streams.
const linesScript = path.join(path.dirname(new URL(import.meta.url).pathname), '../tests/desktop/acceptance-page.js');

/** When the address line reached us, and the page's clock when it appeared there. */
function addressShown(desktop) {
  return new Promise((resolve) => {
    let seen = '';
    const look = (chunk) => {
      seen += chunk;
      const m = seen.match(/LINE (\{"text":"Listening on[^\n]*\})/);
      if (m) {
        const line = JSON.parse(m[1]);
        resolve({ at: now(), inPage: line.at, sinceScript: line.at - line.ready });
      }
    };
    desktop.child.stdout.on('data', look);
    desktop.child.stderr.on('data', look);
  });
}

async function until(cond, limit = 120_000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

const mapped = [];
const healthy = [];
const shownAt = [];
const shownInPage = [];
const sinceScript = [];
const appPss = [];
const webkitPss = [];
for (let i = 0; i < Number(opt.starts); i++) {
  // startDesktop starts Xvfb first and resolves right after spawning the program.
  const desktop = await startDesktop({ program, pageScript: linesScript, env: { QUARVELIN_LOG: 'warn' } });
  const launchedAt = now();
  try {
    const listening = addressShown(desktop);
    const health = until(async () => {
      try {
        const res = await fetch('http://10.201.0.1:4000/health');
        return res.status === 200 ? now() : null;
      } catch {
        return null;
      }
    });
    const window = desktop.waitForWindow('Quarvelin-Server', { step: 20 }).then(() => now());
    mapped.push((await window) - launchedAt);
    healthy.push((await health) - launchedAt);
    const shown = await listening;
    shownAt.push(shown.at - launchedAt);
    shownInPage.push(shown.inPage);
    sinceScript.push(shown.sinceScript);
    await new Promise((r) => setTimeout(r, Number(opt.idle) * 1000));
    appPss.push(pssKiB(desktop.child.pid) / 1024);
    const kids = descendants(desktop.child.pid).filter(([, comm]) => /WebKit/i.test(comm));
    webkitPss.push(kids.reduce((sum, [pid]) => sum + pssKiB(pid), 0) / 1024);
    if (i === 0) console.log(`WebKit processes: ${kids.map(([, c]) => c).join(', ') || 'none found'}`);
  } finally {
    await desktop.cleanup();
  }
}

console.log(`desktop start, ${opt.starts} launches, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);
console.log(`launch -> window mapped:        ${summary(mapped, 'ms')}`);
console.log(`launch -> first /health 200:    ${summary(healthy, 'ms')}`);
console.log(`launch -> "Listening on" shown: ${summary(shownAt, 'ms')}`);
console.log(`  of which page start -> shown: ${summary(shownInPage, 'ms')}`);
// The module script runs just before the document counts as parsed, so this is a shade low.
console.log(`  and document parsed -> shown: ${summary(sinceScript, 'ms')} (floor: 800 ms splash + 4 x 60 ms)`);
console.log(`idle PSS, quarvelin-server:     ${summary(appPss, 'MiB')}`);
console.log(`idle PSS, its WebKit processes: ${summary(webkitPss, 'MiB')}`);
