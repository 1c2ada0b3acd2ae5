// Builds the browser client's served files into dist/ (or into the folder given as the
// first argument): the program as a minified bundle and in readable form, the two style
// sheets, the page, the shell bridge and the hand-made icons and manifest. The fonts and
// the raster icons are made by tools/make-client-assets.sh and committed as they are.
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const out = path.resolve(process.argv[2] || path.join(root, 'dist'));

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
    external: ['fonts/*'],
  });
}
for (const file of ['index.html', 'shell-bridge.js']) {
  await copyFile(path.join(here, 'static', file), path.join(out, file));
}
for (const file of ['favicon.svg', 'icon.svg', 'safari-pinned-tab.svg', 'site.webmanifest']) {
  await copyFile(path.join(here, 'static/icon', file), path.join(out, 'icon', file));
}
