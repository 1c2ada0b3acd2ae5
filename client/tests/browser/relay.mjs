// A UDP relay of our own between Chromium and a WebRTC server, for measuring the page's
// figures against what the network really did. It delays every datagram and drops or
// holds back a share of the data-carrying ones in each direction (and, when asked, drops
// STUN at the same rates). Each decision is a
// function of the seed, the direction and the datagram's index in that direction, so a
// run's losses do not depend on timing, and the relay counts what it did.
//
// The browser learns only the relay's address (the answer's candidates are replaced) and
// the server only the relay's (the offer's are removed), so with the two ends in different
// namespaces no datagram can pass beside it.
import dgram from 'node:dgram';

/** A number in [0, 1) fixed by the seed and the keys (small integers). */
export function draw(seed, ...keys) {
  let h = (seed ^ 0x9e3779b9) >>> 0;
  for (const k of keys) {
    h = Math.imul(h ^ (k >>> 0), 0x85ebca6b) >>> 0;
    h ^= h >>> 13;
    h = Math.imul(h, 0xc2b2ae35) >>> 0;
    h ^= h >>> 16;
  }
  h = Math.imul(h ^ (h >>> 15), 0x2c1b3c6d) >>> 0;
  h = Math.imul(h ^ (h >>> 12), 0x297a2d39) >>> 0;
  return ((h ^ (h >>> 15)) >>> 0) / 4294967296;
}

const DIRECTIONS = { c2s: 1, s2c: 2 };
const DROP = 1;
const DELAY = 2;
const HOLD = 3;

// How many test messages (the page's packets of 100 bytes or their echoes) a datagram
// carries. A datagram holds one or more DTLS records, and an application-data record one
// SCTP packet: 49 bytes of DTLS (AES-GCM) and SCTP headers around its chunks. A message's
// DATA chunk takes 132 or 136 bytes on the way out and 140 to 148 back (its sequence
// numbers' digits, padded to four); a SACK beside them 16 bytes and 4 per gap block.
// Rounding over one mean size for both ways undercounted a bundle of seven or more (a
// loaded browser sends its late packets in one datagram), so each way divides by its own
// mid size with a slack that covers the spread of up to eight messages: exact while the
// control chunks beside them stay under about 80 bytes. SCTP control traffic alone
// (SACKs, heartbeats, FORWARD-TSNs), DTLS handshakes and STUN count 0; so do the
// association's set-up records, INIT-ACK and COOKIE-ECHO, whose cookie makes them look
// like a message or two: each is the first big one of its way.
const RECORD_OVERHEAD = 49;
const CHUNK_BYTES = { c2s: 134, s2c: 144 };
const CHUNK_SLACK = 32;

function recordsOf(buf) {
  const records = [];
  // STUN and anything else that is not DTLS (RFC 7983: DTLS starts with 20 to 63).
  if (buf.length < 13 || buf[0] < 20 || buf[0] > 63) return records;
  for (let at = 0; at + 13 <= buf.length;) {
    const size = 13 + buf.readUInt16BE(at + 11);
    records.push({ type: buf[at], size });
    at += size;
  }
  return records;
}

/** Counts messages in each direction; set-up records (see above) pass uncounted. */
class MessageCounter {
  constructor(direction) {
    this.chunkBytes = CHUNK_BYTES[direction];
    this.setUpSeen = false;
  }

  messagesIn(buf) {
    let messages = 0;
    for (const { type, size } of recordsOf(buf)) {
      if (type !== 23) continue;
      const m = Math.max(0, Math.floor((size - RECORD_OVERHEAD + CHUNK_SLACK) / this.chunkBytes));
      if (m > 0 && !this.setUpSeen) {
        this.setUpSeen = true;
        continue;
      }
      messages += m;
    }
    return messages;
  }
}

/** What a relay counted each way ({data, dropped, datagrams, held}) as the figures tests compare. */
export function countsOf(c2s, s2c) {
  const share = (d) => (d.data === 0 ? 0 : (100 * d.dropped) / d.data);
  return {
    c2sLossPercent: share(c2s),
    s2cLossPercent: share(s2c),
    c2sLost: c2s.dropped,
    s2cLost: s2c.dropped,
    lost: c2s.dropped + s2c.dropped,
    c2sData: c2s.data,
    s2cData: s2c.data,
    c2sHeld: c2s.held,
    s2cHeld: s2c.held,
    c2sStunLost: c2s.stunDropped,
    s2cStunLost: s2c.stunDropped,
    // Messages that rode in a datagram after another one.
    bundled: c2s.data - c2s.datagrams + s2c.data - s2c.datagrams,
  };
}

const mean = (values) => (values.length === 0 ? 0 : values.reduce((a, b) => a + b, 0) / values.length);

export class Relay {
  /**
   * host: the address to bind; seed; loss: {c2s, s2c} shares of data datagrams dropped;
   * delay and jitter (ms, uniform within +/- jitter) for every datagram; reorder: share of
   * data datagrams held back by holdMs more, so that later ones overtake them; stunLoss:
   * STUN datagrams (ICE checks and answers) are dropped at the same rates too.
   */
  constructor({ host, seed = 1, loss = {}, delay = 0, jitter = 0, reorder = 0, holdMs = 40, stunLoss = false }) {
    this.host = host;
    this.seed = seed >>> 0;
    this.loss = { c2s: loss.c2s ?? 0, s2c: loss.s2c ?? 0 };
    this.delay = delay;
    this.jitter = jitter;
    this.reorder = reorder;
    this.holdMs = holdMs;
    this.stunLoss = stunLoss;
    this.browserSide = dgram.createSocket('udp4');
    this.serverSide = dgram.createSocket('udp4');
    // The server's IPv4 candidates; once one answers, only the one that answered.
    this.upstream = [];
    this.browser = null;
    this.timers = new Set();
    // data and dropped count test messages; datagrams those that carried any.
    const side = (direction) => ({ data: 0, dropped: 0, datagrams: 0, held: 0, other: 0, stunDropped: 0, delays: [], counter: new MessageCounter(direction) });
    this.stats = { c2s: side('c2s'), s2c: side('s2c') };
  }

  async start() {
    await new Promise((r) => this.browserSide.bind(0, this.host, r));
    await new Promise((r) => this.serverSide.bind(0, this.host, r));
    this.port = this.browserSide.address().port;
    this.browserSide.on('message', (buf, from) => {
      this.browser = { address: from.address, port: from.port };
      if (this.upstream.length) this.forward('c2s', buf, this.serverSide, this.upstream);
    });
    this.serverSide.on('message', (buf, from) => {
      // A candidate can name an address its socket is not bound to: ICE checks go to
      // each until one answers, like ICE itself, and everything after to that one.
      if (this.upstream.length > 1) this.upstream = [{ address: from.address, port: from.port }];
      if (this.browser) this.forward('s2c', buf, this.browserSide, [this.browser]);
    });
    return this;
  }

  forward(direction, buf, socket, targets) {
    const s = this.stats[direction];
    const dir = DIRECTIONS[direction];
    const messages = s.counter.messagesIn(buf);
    const data = messages > 0;
    // Control traffic draws from its own sequence, so the data decisions stay fixed.
    const index = data ? s.datagrams++ : s.other++;
    const kind = data ? 0 : 1;
    if (data) s.data += messages;
    if (data && draw(this.seed, dir, kind, index, DROP) < this.loss[direction]) {
      s.dropped += messages;
      return;
    }
    // RFC 7983: STUN starts with 0 to 3.
    const stun = buf.length > 0 && buf[0] <= 3;
    if (stun && this.stunLoss && draw(this.seed, dir, kind, index, DROP) < this.loss[direction]) {
      s.stunDropped += 1;
      return;
    }
    let delay = Math.max(0, this.delay + (draw(this.seed, dir, kind, index, DELAY) * 2 - 1) * this.jitter);
    if (data && this.reorder > 0 && draw(this.seed, dir, kind, index, HOLD) < this.reorder) {
      delay += this.holdMs;
      s.held += 1;
    }
    const arrived = performance.now();
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      // What the relay really added: the timer's own lateness included.
      if (data) s.delays.push(performance.now() - arrived);
      for (const to of targets) socket.send(buf, to.port, to.address);
    }, delay);
    this.timers.add(timer);
  }

  /** The relay's own figures: loss each way in percent, and the delay it added. */
  truth() {
    const { c2s, s2c } = this.stats;
    return {
      ...countsOf(c2s, s2c),
      // The round trip the relay added, as a mean: the page's RTT is a smoothed mean, and a
      // mean round trip is the sum of each way's mean however the delays are spread (held
      // datagrams and the timers' lateness included).
      addedRtt: mean(c2s.delays) + mean(s2c.delays),
    };
  }

  close() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    this.browserSide.close();
    this.serverSide.close();
  }
}

const stripCandidates = (sdp) =>
  sdp.split(/\r\n/).filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n');

/** The answer's candidates replaced by the relay; the relay forwards to the IPv4 ones. */
function throughRelay(sdp, relay) {
  const lines = sdp.split(/\r\n/);
  const ipv4 = lines
    .filter((l) => l.startsWith('a=candidate:'))
    .map((l) => l.split(' '))
    .filter((f) => f[2].toLowerCase() === 'udp' && /^\d+\.\d+\.\d+\.\d+$/.test(f[4]) && f[4] !== '127.0.0.1');
  if (!ipv4.length) throw new Error(`no IPv4 candidate in the answer:\n${sdp}`);
  relay.upstream = ipv4.map((f) => ({ address: f[4], port: Number(f[5]) }));
  const out = [];
  let placed = false;
  for (const line of lines) {
    if (line.startsWith('a=candidate:')) {
      if (!placed) out.push(`a=candidate:1 1 udp 2130706431 ${relay.host} ${relay.port} typ host`);
      placed = true;
      continue;
    }
    out.push(line);
  }
  return out.join('\r\n');
}

/**
 * Routes the pages' offers (POST origin/webrtc/offer) through upstreamOffer(body), so that
 * the peer connection runs through the relay; relay() gives the relay of the moment.
 */
export async function routeOffersThroughRelay(context, origin, relay, upstreamOffer) {
  await context.route(`${origin}/webrtc/offer`, async (route) => {
    const current = relay();
    const body = JSON.parse(route.request().postData());
    body.sdp.sdp = stripCandidates(body.sdp.sdp);
    const answer = await upstreamOffer(body);
    answer.sdp.sdp = throughRelay(answer.sdp.sdp, current);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
}

/** The headless server's offer endpoint, called from this process. */
export function serverOffer(origin) {
  return async (body) => {
    const r = await fetch(`${origin}/webrtc/offer`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`server rejected offer: ${r.status} ${await r.text()}`);
    return r.json();
  };
}
