// Builds the browser client's served files into dist/ (or into the folder given as the
// first argument): the program as a minified bundle and in readable form, the two style
// sheets, the page, the shell bridge and the hand-made icons and manifest. The fonts and
// the raster icons are made by tools/make-client-assets.sh and committed as they are.
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const out = path.resolve(process.argv[2] || path.join(root, 'dist'));

// Constant, so that the build is reproducible; it only defeats browser caches.
const VERSION = '1776439146467';
// The maker's site, until the owner supplies a real one.
const SITE_URL = 'http://www.halvenrook.example';

const program = {
  entryPoints: [path.join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  target: ['es2020'],
  legalComments: 'none',
  logLevel: 'warning',
};

await mkdir(path.join(out, 'icon'), { recursive: true });
await build({ ...program, outfile: path.join(out, 'bundle.min.js'), minify: true });
await build({ ...program, outfile: path.join(out, 'main.js'), minify: false });
for (const sheet of ['styles', 'fonts']) {
  await build({
    entryPoints: [path.join(here, `styles/${sheet}.css`)],
    outfile: path.join(out, `${sheet}.min.css`),
    minify: true,
    legalComments: 'none',
    logLevel: 'warning',
  });
}
const head = await build({
  entryPoints: [path.join(here, 'src/page/head.js')],
  bundle: true,
  format: 'iife',
  target: ['es2020'],
  minify: true,
  write: false,
  legalComments: 'none',
  logLevel: 'warning',
});
const page = (await readFile(path.join(here, 'static/index.html'), 'utf8'))
  .replaceAll('@VERSION@', VERSION)
  .replaceAll('@SITE_URL@', SITE_URL)
  .replace('@HEAD_SCRIPT@', () => head.outputFiles[0].text.trim());
await writeFile(path.join(out, 'index.html'), page);
await copyFile(path.join(here, 'static/shell-bridge.js'), path.join(out, 'shell-bridge.js'));
for (const file of ['favicon.svg', 'icon.svg', 'safari-pinned-tab.svg', 'site.webmanifest']) {
  await copyFile(path.join(here, 'static/icon', file), path.join(out, 'icon', file));
}
