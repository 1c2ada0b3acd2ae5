"""An aiortc (Python) peer for the interop suite: it offers, as the test page does, one
unordered channel without retransmissions, and speaks the echo protocol.

    aiortc_peer.py <origin> suite     one connection: pings, the size limit
    aiortc_peer.py <origin> bench N   N connections, each timed from offer to open

Every result is one JSON line on standard output.
"""
import asyncio
import json
import logging
import sys
import time
import urllib.request

from aiortc import RTCPeerConnection, RTCSessionDescription

logging.basicConfig(level=logging.WARNING)


def post_offer(origin, sdp):
    body = json.dumps({"sdp": {"type": "offer", "sdp": sdp}}).encode()
    request = urllib.request.Request(
        origin + "/webrtc/offer", data=body, headers={"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


class Peer:
    async def connect(self, origin):
        self.pc = RTCPeerConnection()
        self.channel = self.pc.createDataChannel("udp-test", ordered=False, maxRetransmits=0)
        self.replies = asyncio.Queue()
        opened = asyncio.Event()
        self.channel.on("open", opened.set)
        self.channel.on("message", lambda m: self.replies.put_nowait(m if isinstance(m, bytes) else m.encode()))
        await self.pc.setLocalDescription(await self.pc.createOffer())  # gathers fully
        start = time.monotonic()
        loop = asyncio.get_running_loop()
        answer = await loop.run_in_executor(None, post_offer, origin, self.pc.localDescription.sdp)
        self.candidates = answer["sdp"]["sdp"].count("a=candidate:")
        await self.pc.setRemoteDescription(RTCSessionDescription(answer["sdp"]["sdp"], "answer"))
        await asyncio.wait_for(opened.wait(), 20)
        self.open_ms = (time.monotonic() - start) * 1000

    async def exchange(self, message):
        self.channel.send(message)
        return await asyncio.wait_for(self.replies.get(), 5)

    async def ping(self, seq, received):
        msg = '{"seq":%d,"timestamp":%d,"data":"aiortc"}' % (seq, 1000 + seq)
        want = '{"seq":%d,"timestamp":%d,"s_rx":%d,"data":"aiortc"}' % (seq, 1000 + seq, received)
        reply = await self.exchange(msg.encode())
        if reply != want.encode():
            raise RuntimeError("ping %d: reply %r, want %r" % (seq, reply[:200], want))

    async def close(self):
        await self.pc.close()


async def suite(origin):
    peer = Peer()
    try:
        await peer.connect(origin)
        for seq in range(1, 21):
            await peer.ping(seq, seq)
        big = b"a" * 65536
        reply = await peer.exchange(big)
        if reply != big:
            raise RuntimeError("65,536 bytes: %d bytes back" % len(reply))
        # Dropped: the next reply is the ping's, and the counter did not move.
        peer.channel.send(b"a" * 65537)
        await peer.ping(21, 21)
        return {"ok": True, "open_ms": peer.open_ms, "candidates": peer.candidates}
    except Exception as e:  # reported, not raised: the driver reads the line
        return {"error": "%s: %s" % (type(e).__name__, e)}
    finally:
        if hasattr(peer, "pc"):
            await peer.close()


async def bench(origin, rounds):
    for _ in range(rounds):
        peer = Peer()
        try:
            await peer.connect(origin)
            await peer.ping(1, 1)
        except Exception as e:
            print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}), flush=True)
            return 1
        finally:
            if hasattr(peer, "pc"):
                await peer.close()
        print(json.dumps({"open_ms": peer.open_ms, "candidates": peer.candidates}), flush=True)
    return 0


def main():
    origin, mode = sys.argv[1], sys.argv[2]
    if mode == "suite":
        print(json.dumps(asyncio.run(suite(origin))), flush=True)
        return 0
    return asyncio.run(bench(origin, int(sys.argv[3]) if len(sys.argv) > 3 else 20))


if __name__ == "__main__":
    sys.exit(main())
