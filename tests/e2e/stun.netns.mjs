// Server-reflexive candidates in the program's answers: with its own STUN responder on the
// namespace's address as STUN_URL, and with a STUN server that is slow to answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { HOST, headlessProgram, startServer, waitFor } from './support.mjs';

const skip = headlessProgram() ? false : 'the headless server program is not built';

// A fixed offer: the answer is all these tests look at, so no peer has to exist.
const OFFER = [
  'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
  'a=ice-ufrag:Xk3d', 'a=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc',
  'a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF',
  'a=setup:actpass', 'a=mid:0', 'a=sctp-port:5000', 'a=max-message-size:262144', '',
].join('\r\n');

// The log is written from a thread of its own, so a line can trail the answer; the time-out
// warning comes before the answer's own line, which is therefore waited for.
async function answered(server) {
  assert.ok(await waitFor(() => server.lines().some((l) => l.includes('Successfully created answer for '))),
    'the answer\'s log line');
  return server.lines();
}

async function candidates(origin) {
  const res = await fetch(`${origin}/webrtc/offer`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sdp: { type: 'offer', sdp: OFFER } }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const { sdp } = await res.json();
  return sdp.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate:')).map((l) => {
    const f = l.split(' ');
    return { address: f[4], port: Number(f[5]), type: f[7], raddr: f[9] ?? null, rport: f[11] ? Number(f[11]) : null };
  });
}

/** An RFC 5389 server that maps every request to 203.0.113.5:40000 after `delayMs`; none when null. */
async function slowStunServer(delayMs) {
  const socket = dgram.createSocket('udp4');
  const seen = { requests: 0, closed: false };
  socket.on('message', (msg, from) => {
    if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0001 || msg.readUInt32BE(4) !== 0x2112a442) return;
    seen.requests++;
    if (delayMs === null) return;
    const reply = Buffer.alloc(32);
    reply.writeUInt16BE(0x0101, 0);
    reply.writeUInt16BE(12, 2);
    msg.copy(reply, 4, 4, 20);
    reply.writeUInt16BE(0x0020, 20);
    reply.writeUInt16BE(8, 22);
    reply.writeUInt16BE(0x0001, 24);
    reply.writeUInt16BE(40000 ^ 0x2112, 26);
    [203, 0, 113, 5].forEach((b, i) => (reply[28 + i] = b ^ reply[4 + i]));
    setTimeout(() => seen.closed || socket.send(reply, from.port, from.address), delayMs);
  });
  await new Promise((resolve) => socket.bind(0, HOST, resolve));
  return { port: socket.address().port, seen, close: () => {
    seen.closed = true;
    socket.close();
  } };
}

test('the program\'s own STUN responder as STUN_URL', { skip, timeout: 60_000 }, async () => {
  const rows = [
    // Behind a NAT whose address is not ours: the mapping the responder sees is the real one.
    { nat: '198.51.100.7', want: (p) => [{ address: '198.51.100.7', port: p, type: 'host', raddr: null, rport: null },
      { address: HOST, port: p, type: 'srflx', raddr: HOST, rport: p }] },
    // No NAT on the way: the mapping equals the host candidate, which stands for both.
    { nat: undefined, want: (p) => [{ address: HOST, port: p, type: 'host', raddr: null, rport: null }] },
  ];
  for (const row of rows) {
    const server = await startServer({
      env: { STUN_URL: `stun:${HOST}:3478`, STUN_PORT: '3478', NAT_1TO1_IP: row.nat, ICE_GATHERING_TIMEOUT_SECS: '5' },
    });
    try {
      const got = await candidates(server.origin);
      assert.deepEqual(got, row.want(got[0]?.port), `NAT ${row.nat}`);
      assert.ok(!(await answered(server)).some((l) => l.includes('ICE gathering timeout')), 'gathering completed in time');
    } finally {
      await server.cleanup();
    }
  }
});

test('gathering waits for a slow STUN server until ICE_GATHERING_TIMEOUT_SECS', { skip, timeout: 60_000 }, async () => {
  const rows = [
    { delayMs: 1000, timeout: '3', srflx: true, warned: false },
    { delayMs: null, timeout: '1', srflx: false, warned: true },  // never answers
  ];
  for (const row of rows) {
    const stun = await slowStunServer(row.delayMs);
    const server = await startServer({
      env: { STUN_URL: `stun:${HOST}:${stun.port}`, STUN_PORT: '3478', ICE_GATHERING_TIMEOUT_SECS: row.timeout },
    });
    try {
      const got = await candidates(server.origin);
      const what = `delay ${row.delayMs}, timeout ${row.timeout}`;
      assert.ok(stun.seen.requests > 0, `${what}: no request with the magic cookie`);
      assert.deepEqual(got.filter((c) => c.type === 'srflx').map((c) => `${c.address}:${c.port}`),
        row.srflx ? ['203.0.113.5:40000'] : [], what);
      assert.ok(got.some((c) => c.type === 'host' && c.address === HOST), what);
      assert.equal((await answered(server)).some((l) => / ICE gathering timeout for \S+ but continuing with gathered candidates$/.test(l)),
        row.warned, `${what}: the time-out warning`);
    } finally {
      await server.cleanup();
      stun.close();
    }
  }
});
