// The headless server program started as a user starts it from a shell (at most 1,024 file
// descriptors): a flood of offers and idle TCP connections must leave it serving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { connectPeer, headlessProgram, startServer, waitFor } from './support.mjs';

const program = headlessProgram();
const skip = program ? false : 'the headless server program is not built';

const OFFERS = 600;
// Client addresses of the flood; the loopback net answers on every one of them.
const FLOOD_FROM = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];

function startLimited() {
  return startServer({
    program: '/bin/sh',
    args: ['-c', 'ulimit -n 1024 && exec "$0" --port 0', program],
    env: { MAX_CONNECTIONS: '1000', MAX_CONNECTIONS_PER_IP: '1000', QUARVELIN_LOG: 'warn,quarvelin_server_lib::server=info' },
  });
}

/** The program's start-up line on its descriptors, once it is there. */
async function descriptorLine(server) {
  return waitFor(() => server.lines().find((l) => / HTTP connections, \d+ per client address/.test(l)));
}

/** The HTTP connection caps the program logged at start. */
async function caps(server) {
  const line = await descriptorLine(server);
  assert.ok(line, `no descriptor line:\n${server.stdout}`);
  const [, total, perAddress] = line.match(/(\d+) HTTP connections, (\d+) per client address/);
  return { total: Number(total), perAddress: Number(perAddress) };
}

/** One request over `agent`; resolves with { status, text }, or { error } when the connection failed. */
function request(agent, { port, localAddress, method = 'GET', path, body, forwardedFor }) {
  const headers = body ? { 'Content-Type': 'application/json' } : {};
  if (forwardedFor) headers['X-Forwarded-For'] = forwardedFor;
  return new Promise((resolve) => {
    const req = http.request(
      { host: '127.0.0.1', port, localAddress, agent, method, path, headers },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, text }));
        res.on('error', (error) => resolve({ error }));
      },
    );
    req.setTimeout(60_000, () => req.destroy(new Error('no answer within 60 s')));
    req.on('error', (error) => resolve({ error }));
    req.end(body);
  });
}

/** A data-channel offer as the page makes it; its peer is closed again, the text is reused. */
async function offerText() {
  const { default: wrtc } = await import('@roamhq/wrtc');
  const pc = new wrtc.RTCPeerConnection({ iceServers: [] });
  pc.createDataChannel('udp-test', { ordered: false, maxRetransmits: 0 });
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    setTimeout(resolve, 5000);
  });
  const sdp = pc.localDescription.sdp;
  pc.close();
  return JSON.stringify({ sdp: { type: 'offer', sdp } });
}

/** Idle TCP connections from `localAddress`; resolves once each is open or was closed by the server. */
async function openIdle(port, localAddress, n) {
  const sockets = await Promise.all(
    Array.from({ length: n }, () => new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port, localAddress });
      // Read what the server says (a refusal's 503), so that its close is seen.
      s.received = '';
      s.on('data', (chunk) => { s.received += chunk; });
      s.ended = new Promise((r) => s.once('close', r));
      s.once('connect', () => resolve(s));
      s.once('error', () => resolve(s));
    })),
  );
  return sockets;
}

/** Whether the server closed `socket` within `ms`. */
async function closedWithin(socket, ms) {
  return Promise.race([socket.ended.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]);
}

test('600 offers at once under a 1,024-descriptor limit: each answered, the program serving, and a later peer connects', { skip, timeout: 240_000 }, async () => {
  const server = await startLimited();
  const agents = FLOOD_FROM.map(() => new http.Agent({ keepAlive: true, maxSockets: 16 }));
  try {
    const body = await offerText();
    const started = await descriptorLine(server);
    assert.ok(started, `the start names the limit against MAX_CONNECTIONS:\n${server.stdout}`);
    assert.match(started, /File descriptor limit 1024 holds \d+ peer connections of \d+ descriptors each, fewer than MAX_CONNECTIONS 1000/);

    const health = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let healthChecks = 0;
    let healthFailures = [];
    let flooding = true;
    const watcher = (async () => {
      while (flooding) {
        const res = await request(health, { port: server.port, localAddress: '127.0.0.9', path: '/health' });
        healthChecks++;
        if (res.status !== 200) healthFailures.push(res.error?.message ?? res.status);
        await new Promise((r) => setTimeout(r, 200));
      }
    })();

    const results = await Promise.all(
      Array.from({ length: OFFERS }, (_, i) =>
        request(agents[i % agents.length], {
          port: server.port,
          localAddress: FLOOD_FROM[i % FLOOD_FROM.length],
          method: 'POST',
          path: '/webrtc/offer',
          body,
          // Each offer a client address of its own (a loopback peer is taken at its word), so
          // that no address's pace of new connections holds the flood back before the descriptors do.
          forwardedFor: `10.77.${i >> 8}.${i & 255}`,
        }),
      ),
    );
    flooding = false;
    await watcher;

    const answered = results.filter((r) => r.status === 200 && JSON.parse(r.text).sdp?.type === 'answer').length;
    const refused = results.filter((r) => r.status === 500 && r.text === 'Failed to create connection').length;
    const other = results.filter((r) => !(r.status === 200 || (r.status === 500 && r.text === 'Failed to create connection')));
    assert.deepEqual(other.slice(0, 5).map((r) => r.error?.message ?? `${r.status} ${r.text}`), [],
      `every offer gets an answer or the failure text (${other.length} did not):\n${server.stderr}\n${server.lines().filter((l) => !l.includes(' INFO ')).slice(0, 30).join('\n')}`);
    assert.equal(answered + refused, OFFERS);
    assert.ok(answered > 0, 'some offers fit');
    assert.ok(refused > 0, 'the flood reached the limit');
    // The refusal's line can trail its answer: the log is written from a thread of its own.
    assert.ok(await waitFor(() => /WARN .*File descriptor limit 1024 reached: room for \d+ peer connections/.test(server.stdout)),
      'the refusal names the limit');
    assert.equal(server.child.exitCode, null, `the program is still running:\n${server.stderr}`);
    assert.ok(healthChecks > 0);
    assert.deepEqual(healthFailures, [], '/health answered throughout');

    // The answered peers never connect: each fails and leaves the table.
    const empty = await waitFor(
      async () => {
        const res = await request(health, { port: server.port, localAddress: '127.0.0.9', path: '/health' });
        return res.status === 200 && JSON.parse(res.text).total_connections === 0;
      },
      { limit: 90_000, step: 1000 },
    );
    assert.ok(empty, 'the peers that never connected left');
    const peer = await connectPeer(server.origin);
    try {
      const reply = await peer.exchange(JSON.stringify({ seq: 1, timestamp: 1 }));
      assert.ok(reply, 'the later peer gets its echo');
    } finally {
      peer.close();
    }
    health.destroy();
  } finally {
    for (const a of agents) a.destroy();
    await server.cleanup();
  }
});

test('idle TCP connections up to the caps leave offers working', { skip, timeout: 120_000 }, async () => {
  const server = await startLimited();
  const sockets = [];
  const tester = new http.Agent({ keepAlive: true, maxSockets: 1 });
  try {
    const { total, perAddress } = await caps(server);
    // The tester's connection is open before the idle ones come.
    const first = await request(tester, { port: server.port, localAddress: '127.0.0.1', path: '/health' });
    assert.equal(first.status, 200);

    // One address past its own cap: the ones beyond it are closed at once.
    const own = await openIdle(server.port, '127.0.0.20', perAddress + 3);
    sockets.push(...own);
    const closed = await Promise.all(own.slice(perAddress).map((s) => closedWithin(s, 10_000)));
    assert.deepEqual(closed, [true, true, true], 'connections over the per-address cap are closed');
    for (const s of own.slice(perAddress)) {
      assert.match(s.received, /^HTTP\/1\.1 503 Service Unavailable\r\n[^]*\r\n\r\nToo many connections from this address, try again later$/);
    }
    assert.equal((await Promise.all(own.slice(0, perAddress).map((s) => closedWithin(s, 200)))).filter(Boolean).length, 0);

    // Further addresses fill the total; one more beyond it is closed.
    let open = perAddress + 1;  // the tester's and the first address's
    for (let a = 21; open < total; a++) {
      const n = Math.min(perAddress, total - open);
      sockets.push(...(await openIdle(server.port, `127.0.0.${a}`, n)));
      open += n;
    }
    const [over] = await openIdle(server.port, '127.0.0.99', 1);
    sockets.push(over);
    assert.ok(await closedWithin(over, 10_000), 'a connection over the total cap is closed');
    assert.match(over.received, /\r\n\r\nToo many connections, try again later$/);

    // Offers over the tester's connection still get peer connections, with their descriptors.
    const post = async (url, body) => {
      const res = await request(tester, { port: server.port, localAddress: '127.0.0.1', method: 'POST', path: new URL(url).pathname, body });
      if (res.error) throw res.error;
      return res;
    };
    const peer = await connectPeer(server.origin, { post });
    try {
      assert.ok(await peer.exchange(JSON.stringify({ seq: 1, timestamp: 1 })), 'the echo comes back');
    } finally {
      peer.close();
    }
    assert.equal(server.child.exitCode, null);
  } finally {
    for (const s of sockets) s.destroy();
    tester.destroy();
    await server.cleanup();
  }
});
