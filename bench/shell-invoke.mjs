// Invoke -> answer through the desktop shell's bridge, timed in the page: 1,000 calls one at a
// time (p50, p99), the same number in flight at once, and calls answered from a runtime worker.
//
//   scripts/netns-run -- node bench/shell-invoke.mjs [--calls 1000]
//
// Runs the shell fixture under its own Xvfb (see tests/desktop/support.mjs).
import { parseArgs } from 'node:util';
import os from 'node:os';
import { shellFixtureProgram, startDesktop, waitFor } from '../tests/desktop/support.mjs';

const { values: opt } = parseArgs({ options: { calls: { type: 'string', default: '1000' } } });
const program = shellFixtureProgram();
if (!program) {
  console.error('build the shell fixture first (cmake --build build --target shell_fixture)');
  process.exit(2);
}
const desktop = await startDesktop({
  program,
  env: { QUARVELIN_FIXTURE_PAGE: `bench.html?calls=${Number(opt.calls)}` },
});
try {
  const line = await waitFor(() => desktop.consoleLines().find((l) => l.startsWith('BENCH ')), {
    limit: 600_000, what: 'the page to finish',
  });
  const r = JSON.parse(line.slice(6));
  if (r.error) throw new Error(r.error);
  const ms = (x) => `${x.toFixed(3)} ms`;
  console.log(`machine: ${os.cpus().length} cores, load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  console.log(`invoke -> answer, ${r.calls} calls one at a time: p50 ${ms(r.sequential.p50)}, p99 ${ms(r.sequential.p99)}, max ${ms(r.sequential.max)}; mean ${ms(r.sequential.mean)}`);
  console.log('(the page clock counts whole milliseconds here, so p50 and p99 are rounded; the mean is from the total)');
  console.log(`${r.calls} calls in flight at once: all answered in ${ms(r.concurrent.total)}; each p50 ${ms(r.concurrent.p50)}, p99 ${ms(r.concurrent.p99)}`);
  console.log(`answered from a runtime worker (${Math.min(r.calls, 200)} calls): p50 ${ms(r.worker.p50)}, p99 ${ms(r.worker.p99)}`);
} finally {
  await desktop.cleanup();
}
