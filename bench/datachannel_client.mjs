// A load client for the echo benches: many libdatachannel (node-datachannel, its own API
// rather than the W3C polyfill) peer connections in one process, each offering one
// unordered, never-retransmitted channel "udp-test" and taking the server's answer. It
// speaks the JSON lines of bench/pion_client/main.go (channel_peer.mjs's commands):
//   {id, new}, {id, answer}, {id, udp: {host, port}}, {id, run: "rate", ...}, {id, close}, {quit}
// Every message carries its sequence number and its send time on this process's monotonic
// clock; one 1 ms tick sends every peer's due messages, each peer at its own phase.
import nodeDataChannel from 'node-datachannel';
import dgram from 'node:dgram';
import { servePeer } from '../platform/rtc/testing/peer_page.mjs';

const peers = new Map();
const runs = new Set();

function adopt(id, peer) {
  const old = peers.get(id);
  if (old) old.close();
  peers.set(id, peer);
}

function onReply(peer, b) {
  const r = peer.run;
  if (!r) return;
  const at = performance.now();
  if (b.length < 12) { r.mismatched++; return; }
  const seq = b.readUInt32BE(0);
  if (seq >= r.sent) { r.mismatched++; return; }
  if (b.length !== r.size) r.mismatched++;
  if (r.seen[seq]) { r.duplicates++; return; }
  r.seen[seq] = 1;
  if (seq < r.highest) r.reordered++;
  else r.highest = seq;
  r.received++;
  r.rtts.push(at - b.readDoubleBE(4));
}

function offer(id) {
  return new Promise((resolve, reject) => {
    const pc = new nodeDataChannel.PeerConnection('load-' + id, { iceServers: [] });
    const dc = pc.createDataChannel('udp-test', { unordered: true, maxRetransmits: 0 });
    const peer = {
      pc, dc, run: null,
      opened: new Promise((res) => dc.onOpen(res)),
      write: (b) => dc.sendMessageBinary(b),
      close: () => { try { dc.close(); pc.close(); } catch {} },
    };
    dc.onMessage((m) => { if (typeof m !== 'string') onReply(peer, m); });
    adopt(id, peer);
    const timer = setTimeout(() => resolve(pc.localDescription().sdp), 3000);
    pc.onGatheringStateChange((state) => {
      if (state === 'complete') { clearTimeout(timer); resolve(pc.localDescription().sdp); }
    });
  });
}

async function answer(id, sdp) {
  const peer = peers.get(id);
  if (!peer) throw new Error('no peer ' + id);
  peer.pc.setRemoteDescription(sdp, 'answer');
  let timer;
  await Promise.race([peer.opened, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('channel udp-test did not open within 20 s')), 20000);
  })]);
  clearTimeout(timer);
}

async function openUdp(id, host, port) {
  const socket = dgram.createSocket({ type: 'udp4', recvBufferSize: 1 << 20 });
  await new Promise((resolve) => socket.connect(port, host, resolve));
  const peer = { run: null, write: (b) => socket.send(b), close: () => socket.close() };
  socket.on('message', (m) => onReply(peer, m));
  adopt(id, peer);
}

let ticking = false;
function tick() {
  const t = performance.now();
  for (const r of runs) {
    while (r.next <= t && r.sent < r.total) {
      const b = Buffer.alloc(r.size);
      b.writeUInt32BE(r.sent, 0);
      r.sent++;
      b.writeDoubleBE(performance.now(), 4);
      r.peer.write(b);
      r.next += r.interval;
    }
    if (r.sent >= r.total) { runs.delete(r); r.finished(); }
  }
  if (runs.size) setTimeout(tick, 1);
  else ticking = false;
}

async function rate(id, { ratePerSecond = 64, seconds = 20, size = 100, timeoutMs = 2000 }) {
  const peer = peers.get(id);
  if (!peer) throw new Error('no peer ' + id);
  size = Math.max(12, size);  // sequence number and send time
  const total = Math.round(ratePerSecond * seconds);
  const interval = 1000 / ratePerSecond;
  const r = { peer, size, total, interval, next: performance.now() + Math.random() * interval, sent: 0,
              seen: new Uint8Array(total), highest: -1, received: 0, duplicates: 0, reordered: 0,
              mismatched: 0, rtts: [] };
  peer.run = r;
  await new Promise((resolve) => {
    r.finished = resolve;
    if (!total) return resolve();
    runs.add(r);
    if (!ticking) { ticking = true; setTimeout(tick, 1); }
  });
  await new Promise((resolve) => setTimeout(resolve, timeoutMs));
  peer.run = null;
  const rtts = r.rtts.map((v) => Math.round(v * 10000) / 10000);
  return { sent: r.sent, received: r.received, lost: r.sent - r.received, duplicates: r.duplicates,
           reordered: r.reordered, mismatched: r.mismatched, rtts };
}

const calls = {
  peerNew: (id) => offer(id),
  peerAnswer: (id, sdp) => answer(id, sdp),
  peerRun: (id, run, msg) => {
    if (run !== 'rate') throw new Error('unknown run ' + run);
    return rate(id, msg);
  },
  peerClose: (id) => {
    const peer = peers.get(id);
    peers.delete(id);
    if (peer) peer.close();
  },
};
await servePeer(
  (fn, ...args) => calls[fn](...args),
  async (msg, reply) => {
    if (!msg.udp) throw new Error('unknown command');
    await openUdp(msg.id, msg.udp.host, msg.udp.port);
    reply({ id: msg.id, open: 'udp' });
  },
  async () => { for (const peer of peers.values()) peer.close(); },
);
