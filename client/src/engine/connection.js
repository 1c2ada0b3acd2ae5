// The test engine's connection: one peer connection to the test server with one
// unordered, never-retransmitting data channel, and the offer/answer exchange with the
// server's offer endpoint. Its events go to the engine, and only while the peer
// connection and channel that raised them are still the current ones.

import { getServerUrl, stunUrlFor } from './addresses.js';

export const CONNECTION_TIMEOUT_MS = 30000;
const ICE_WAIT_START_MS = 2000;
const ICE_WAIT_RECONNECT_MS = 5000;
const CHANNEL_LABEL = 'udp-test';
const CHANNEL_OPTIONS = { ordered: false, maxRetransmits: 0 };

// Thrown inside a sequence whose test or connection is no longer current: it stops there.
export const STALE = Symbol('stale');

export function errorMessage(error) {
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

export class Connection {
  /**
   * engine: the TestEngine, which gets onConnected, onChannelOpen, handleMessage and
   * handleConnectionLoss; deps: optional stand-ins for RTCPeerConnection and fetch.
   */
  constructor(engine, deps = {}) {
    this.engine = engine;
    this.deps = deps;
    this.pc = null;
    this.dataChannel = null;
  }

  getStunUrl() {
    const origin = globalThis.location ? globalThis.location.origin : 'null';
    return stunUrlFor(globalThis.SERVER_CONFIG, globalThis.STUN_CONFIG, origin);
  }

  setupPeerConnection() {
    const PeerConnection = this.deps.RTCPeerConnection || globalThis.RTCPeerConnection;
    const stun = this.getStunUrl();
    // No candidate pool: the offer follows at once, so a pool gathers nothing sooner. With
    // one, Chromium 156 (mDNS names on) can hand over a pooled session's host candidate that
    // still carries the pool's ICE credentials; every check on it fails, and without a STUN
    // answer to fall back on the test ends on the connection time-out.
    const pc = new PeerConnection({
      iceServers: stun ? [{ urls: stun }] : [],
      iceTransportPolicy: 'all',
      iceCandidatePoolSize: 0,
    });
    this.pc = pc;
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const state = pc.connectionState;
      if (state === 'connected') {
        this.engine.onConnected();
      } else if (state === 'failed' || state === 'closed') {
        this.engine.handleConnectionLoss(`Connection ${state}`);
      }
    };
    return pc;
  }

  setupDataChannel(count, interval, duration) {
    const dc = this.pc.createDataChannel(CHANNEL_LABEL, { ...CHANNEL_OPTIONS });
    this.dataChannel = dc;
    dc.onopen = () => {
      if (dc !== this.dataChannel) return;
      this.engine.onChannelOpen(count, interval, duration);
    };
    dc.onmessage = (event) => {
      if (dc !== this.dataChannel) return;
      this.engine.handleMessage(event);
    };
    dc.onclose = () => {
      if (dc !== this.dataChannel) return;
      this.engine.handleConnectionLoss('Data channel closed');
    };
    dc.onerror = (event) => {
      if (dc !== this.dataChannel) return;
      const detail = event && event.error ? errorMessage(event.error) : 'unknown error';
      this.engine.handleConnectionLoss(`Data channel error: ${detail}`);
    };
    return dc;
  }

  /**
   * The offer/answer exchange on the current peer connection. The reconnection variant
   * waits longer for candidates and bounds the request, so that a hung server counts as
   * a failed attempt.
   */
  async exchangeOffer(test, variant) {
    const pc = this.pc;
    const reconnecting = variant === 'reconnect';
    const check = () => {
      if (!this.engine.isCurrent(test) || this.pc !== pc) throw STALE;
      if (reconnecting && !this.engine.wasDisconnected) throw STALE;
    };

    const offer = await pc.createOffer();
    check();
    await pc.setLocalDescription(offer);
    check();
    if (pc.iceGatheringState !== 'complete') {
      await this.waitForCandidates(pc, reconnecting ? ICE_WAIT_RECONNECT_MS : ICE_WAIT_START_MS, !reconnecting);
      check();
    }

    const fetchFn = this.deps.fetch || globalThis.fetch;
    const post = async (signal) => {
      const response = await fetchFn(getServerUrl('/webrtc/offer'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sdp: pc.localDescription }),
        signal,
      });
      check();
      if (response.status < 200 || response.status > 299) {
        throw new Error(`Server rejected offer: ${response.status}`);
      }
      return response.json();
    };
    const answer = reconnecting ? await this.withTimeout(post, CONNECTION_TIMEOUT_MS) : await post();
    check();
    await pc.setRemoteDescription(answer.sdp);
    check();
  }

  waitForCandidates(pc, waitMs, untilServerReflexive) {
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        clearTimeout(timer);
        pc.removeEventListener('icegatheringstatechange', onState);
        pc.removeEventListener('icecandidate', onCandidate);
        resolve();
      };
      const onState = () => {
        if (pc.iceGatheringState === 'complete') done();
      };
      const onCandidate = (event) => {
        const text = event && event.candidate && event.candidate.candidate;
        if (untilServerReflexive && typeof text === 'string' && text.includes('srflx')) done();
      };
      pc.addEventListener('icegatheringstatechange', onState);
      pc.addEventListener('icecandidate', onCandidate);
      timer = setTimeout(done, waitMs);
    });
  }

  /** Runs request(signal); rejects and aborts it when it takes longer than ms. */
  withTimeout(request, ms) {
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (controller) controller.abort();
        reject(new Error('Offer request timed out'));
      }, ms);
      request(controller ? controller.signal : undefined).then(
        (value) => {
          clearTimeout(timer);
          resolve(value);
        },
        (error) => {
          clearTimeout(timer);
          reject(error);
        },
      );
    });
  }

  /** Closes the channel, then the peer connection, and forgets both and their events. */
  close() {
    const dc = this.dataChannel;
    const pc = this.pc;
    this.dataChannel = null;
    this.pc = null;
    if (dc) {
      dc.onopen = dc.onmessage = dc.onclose = dc.onerror = null;
      try {
        dc.close();
      } catch {
        // already closed
      }
    }
    if (pc) {
      pc.onconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // already closed
      }
    }
  }
}
