// The interop peers as commands: `<argv...> <origin> suite|bench N` prints JSON lines.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');

export function peerCommands() {
  const w3c = (stack) => ({ argv: [process.execPath, path.join(here, 'w3c_peer.mjs'), stack] });
  const pion = [process.env.QUARVELIN_PION_PEER, path.join(repoRoot, 'build/tests/interop/pion-peer')]
    .find((p) => p && existsSync(p));
  return {
    chromium: w3c('chromium'),
    wrtc: w3c('wrtc'),
    'node-datachannel': w3c('node-datachannel'),
    // Debian's interpreter, which has Debian's python3-aiortc.
    aiortc: { argv: ['/usr/bin/python3', path.join(here, 'aiortc_peer.py')] },
    pion: pion ? { argv: [pion] } : { argv: [], skip: 'the pion peer is not built' },
  };
}
