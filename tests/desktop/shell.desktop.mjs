// The desktop shell's backend under Xvfb: the fixture program's window and page, the bridge's
// answers and refusals, an event from a worker thread, the clipboard, and a screenshot.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

import { readFile } from 'node:fs/promises';

import { near, pixels, screenshotDir, shellFixtureProgram, startDesktop, startXvfb, waitFor } from './support.mjs';

function results(desktop) {
  const out = {};
  for (const line of desktop.consoleLines()) {
    const m = line.match(/^RESULT (\S+) (.*)$/);
    if (m) out[m[1]] = JSON.parse(m[2]);
  }
  return out;
}

test('the fixture window shows its page and the bridge answers', { timeout: 300_000 }, async (t) => {
  const desktop = await startDesktop({ program: shellFixtureProgram() });
  t.after(() => desktop.cleanup());

  const id = await desktop.waitForWindow('Shell Fixture');
  const geometry = await desktop.geometry(id);
  assert.equal(geometry.width, 980);
  assert.equal(geometry.height, 650);
  assert.equal(geometry.name, 'Shell Fixture');

  // The page's own script runs every case in turn; the last one only after a refused navigation.
  const got = await waitFor(() => {
    const r = results(desktop);
    return 'still_here' in r || 'error' in r ? r : null;
  }, { limit: 180_000, what: 'the page to run its cases' });
  assert.equal(got.error, undefined);

  assert.deepEqual(got.module, { bridge: 'object', secure: true, clipboard: 'function' });
  assert.deepEqual(got.echo, { resolved: { a: 1, s: 'x', nested: { b: [1, 2] } } });
  assert.equal(JSON.stringify(got.echo.resolved), '{"a":1,"s":"x","nested":{"b":[1,2]}}', 'members keep their order');
  assert.deepEqual(got.fail, { rejected: 'it failed on purpose', type: 'string' });
  assert.deepEqual(got.unknown, { rejected: 'Command no_such_command not found', type: 'string' });
  assert.deepEqual(got.bytes, { resolved: 4 }, 'a typed array travels as a bytes payload');
  assert.deepEqual(got.decode, {
    rejected: 'invalid args `url` for command `need_url`: invalid type: integer `5`, expected a string',
    type: 'string',
  });
  assert.deepEqual(got.silent, { rejected: 'Command silent gave no answer', type: 'string' });
  assert.deepEqual(got.keep_screen_on, { resolved: null });
  assert.deepEqual(got.window_close, { rejected: 'Command plugin:window|close not allowed by ACL', type: 'string' });
  assert.deepEqual(got.version, { resolved: '1.2.3' });
  assert.deepEqual(got.worker, { answer: { resolved: 'answered from a worker' }, event: { from: 'worker', n: 1 } });
  const malformed = { rejected: 'Malformed bridge message: it needs a command name', type: 'string' };
  assert.deepEqual(got.malformed, {
    number: malformed, nameless: malformed, numeric_name: malformed, not_json: malformed,
    object: { resolved: { z: 1 } },
  });
  assert.deepEqual(got.fetch, {
    script: [200, 'text/javascript'],
    page: [200, 'text/html'],
    upper: 404,
    slash: 404,
    missing: 404,
    root: 404,
  });
  assert.equal(got.window_open, true, 'window.open gives null: no new window');
  assert.equal(got.still_here, 'quarvelin://localhost/index.html', 'the http navigation was refused');
  // The page's results come from its own process, the refusal's line from the shell's log
  // thread: the line can come later, so it is waited for.
  await desktop.waitForLine((l) => l.includes('Refused navigation to http://10.201.0.1:8080/'));

  // A real click on the copy button reaches the X clipboard.
  await desktop.clickElement(id, 'copy');
  await waitFor(() => 'copied' in results(desktop), { what: 'the copy to finish' });
  assert.equal(results(desktop).copied, true);
  const copied = await waitFor(async () => (await desktop.clipboard()) === 'http://copied.example:4000', {
    what: 'the clipboard to hold the text',
  });
  assert.ok(copied);

  // The page is painted: the marker box sits in the window's bottom-right corner.
  const file = await desktop.screenshot(path.join(screenshotDir('desktop'), 'shell-fixture.png'), id);
  const image = await waitFor(async () => {
    const img = await pixels(await desktop.screenshot(file, id));
    return near(img.at(img.width - 40, img.height - 40), [250, 20, 140]) ? img : null;
  }, { what: 'the marker to be painted' });
  assert.equal(image.width, 980);
  assert.ok(near(image.at(500, 300), [16, 32, 48]), 'the page background fills the window');

  // Closing the window ends the process at once, with status 0.
  await desktop.closeWindow(id);
  const end = await Promise.race([desktop.exited, new Promise((r) => setTimeout(() => r(null), 60_000))]);
  assert.deepEqual(end, { code: 0, signal: null });
});

test('a setup hook that fails ends the program with 101, every line it logged written', { timeout: 120_000 }, async () => {
  // More lines than the log's thread writes in the moment before the program ends.
  const desktop = await startDesktop({ program: shellFixtureProgram(), pageScript: null,
    env: { QUARVELIN_FIXTURE_SETUP_FAILS: '2000', QUARVELIN_LOG: 'info' } });
  try {
    const end = await Promise.race([desktop.exited, new Promise((r) => setTimeout(() => r(null), 60_000))]);
    assert.deepEqual(end, { code: 101, signal: null }, desktop.stderr);
    assert.ok(await desktop.outputRead(), 'the output ends with the program');
    assert.match(desktop.stderr, /^error while running the setup hook: it failed on purpose$/m);
    const logged = desktop.lines().filter((l) => / INFO fixture: setup line \d+ of 2000$/.test(l));
    assert.equal(logged.length, 2000);
    assert.ok(logged.at(-1).endsWith('setup line 2000 of 2000'));
  } finally {
    await desktop.cleanup();
  }
});

test('the virtual display is reachable from this namespace only', async () => {
  // A socket file would be shared with the suites of other namespaces, which take the same
  // display number: their clients could close this suite's windows, and ours theirs.
  const xvfb = await startXvfb();
  try {
    const socket = `/tmp/.X11-unix/X${xvfb.display.slice(1)}`;
    const bound = (await readFile('/proc/self/net/unix', 'utf8')).split('\n').map((l) => l.trim().split(/\s+/)[7])
      .filter(Boolean);
    assert.ok(bound.includes(`@${socket}`), `no abstract socket ${socket}:\n${bound.join('\n')}`);
    assert.ok(!bound.includes(socket), `the server bound the shared socket file ${socket}`);
  } finally {
    await xvfb.stop();
  }
});
