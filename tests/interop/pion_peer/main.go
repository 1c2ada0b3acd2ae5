// A pion (Go) peer for the interop suite: it offers, as the test page does, one
// unordered channel without retransmissions, and speaks the echo protocol.
//
//	pion_peer <origin> suite     one connection: pings, the size limit
//	pion_peer <origin> bench N   N connections, each timed from offer to open
//
// Every result is one JSON line on standard output.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/pion/datachannel"
	"github.com/pion/webrtc" // Debian's v3 sources, built in GOPATH mode
)

type peer struct {
	pc         *webrtc.PeerConnection
	channel    datachannel.ReadWriteCloser
	replies    chan []byte
	openMs     float64
	candidates int
}

func connect(origin string) (*peer, error) {
	settings := webrtc.SettingEngine{}
	settings.DetachDataChannels() // reads with a buffer of our own: replies reach 65,536 bytes
	settings.SetICEMulticastDNSMode(0)
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return nil, err
	}
	var ordered = false
	var retransmits uint16 = 0
	dc, err := pc.CreateDataChannel("udp-test", &webrtc.DataChannelInit{Ordered: &ordered, MaxRetransmits: &retransmits})
	if err != nil {
		pc.Close()
		return nil, err
	}
	opened := make(chan datachannel.ReadWriteCloser, 1)
	dc.OnOpen(func() {
		if raw, err := dc.Detach(); err == nil {
			opened <- raw
		}
	})
	offer, err := pc.CreateOffer(nil)
	if err == nil {
		gathered := webrtc.GatheringCompletePromise(pc)
		err = pc.SetLocalDescription(offer)
		<-gathered
	}
	if err != nil {
		pc.Close()
		return nil, err
	}
	start := time.Now()
	body, _ := json.Marshal(map[string]any{"sdp": pc.LocalDescription()})
	res, err := http.Post(origin+"/webrtc/offer", "application/json", bytes.NewReader(body))
	if err != nil {
		pc.Close()
		return nil, err
	}
	text, _ := io.ReadAll(res.Body)
	res.Body.Close()
	if res.StatusCode != 200 {
		pc.Close()
		return nil, fmt.Errorf("offer refused: %d %s", res.StatusCode, text)
	}
	var answer struct {
		Sdp webrtc.SessionDescription `json:"sdp"`
	}
	if err := json.Unmarshal(text, &answer); err != nil {
		pc.Close()
		return nil, err
	}
	if err := pc.SetRemoteDescription(answer.Sdp); err != nil {
		pc.Close()
		return nil, err
	}
	p := &peer{pc: pc, replies: make(chan []byte, 64), candidates: strings.Count(answer.Sdp.SDP, "a=candidate:")}
	select {
	case p.channel = <-opened:
	case <-time.After(20 * time.Second):
		pc.Close()
		return nil, errors.New("data channel did not open within 20 s")
	}
	p.openMs = float64(time.Since(start).Microseconds()) / 1000
	go func() {
		buf := make([]byte, 1<<18)
		for {
			n, err := p.channel.Read(buf)
			if err != nil {
				close(p.replies)
				return
			}
			p.replies <- append([]byte(nil), buf[:n]...)
		}
	}()
	return p, nil
}

// Sends one message and returns the next reply, or an error after 5 s.
func (p *peer) exchange(msg []byte) ([]byte, error) {
	if _, err := p.channel.Write(msg); err != nil {
		return nil, err
	}
	select {
	case reply, ok := <-p.replies:
		if !ok {
			return nil, errors.New("channel closed")
		}
		return reply, nil
	case <-time.After(5 * time.Second):
		return nil, errors.New("no reply within 5 s")
	}
}

func ping(p *peer, seq, received int) error {
	msg := fmt.Sprintf(`{"seq":%d,"timestamp":%d,"data":"pion"}`, seq, 1000+seq)
	want := fmt.Sprintf(`{"seq":%d,"timestamp":%d,"s_rx":%d,"data":"pion"}`, seq, 1000+seq, received)
	reply, err := p.exchange([]byte(msg))
	if err != nil {
		return fmt.Errorf("ping %d: %w", seq, err)
	}
	if string(reply) != want {
		return fmt.Errorf("ping %d: reply %q, want %q", seq, reply, want)
	}
	return nil
}

func suite(origin string) map[string]any {
	p, err := connect(origin)
	if err != nil {
		return map[string]any{"error": err.Error()}
	}
	defer p.pc.Close()
	for seq := 1; seq <= 20; seq++ {
		if err := ping(p, seq, seq); err != nil {
			return map[string]any{"error": err.Error()}
		}
	}
	big := bytes.Repeat([]byte("p"), 65536)
	reply, err := p.exchange(big)
	if err != nil || !bytes.Equal(reply, big) {
		return map[string]any{"error": fmt.Sprintf("65,536 bytes: %v (%d bytes back)", err, len(reply))}
	}
	// pion/sctp cannot send a message over 65,536 bytes: the server's drop of one is
	// left to the other peers.
	if err := ping(p, 21, 21); err != nil {
		return map[string]any{"error": err.Error()}
	}
	return map[string]any{"ok": true, "open_ms": p.openMs, "candidates": p.candidates, "skipped": "65,537 bytes"}
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: pion_peer <origin> suite|bench N")
		os.Exit(2)
	}
	origin, mode := os.Args[1], os.Args[2]
	out := json.NewEncoder(os.Stdout)
	if mode == "suite" {
		out.Encode(suite(origin))
		return
	}
	rounds := 20
	if len(os.Args) > 3 {
		rounds, _ = strconv.Atoi(os.Args[3])
	}
	for i := 0; i < rounds; i++ {
		p, err := connect(origin)
		if err != nil {
			out.Encode(map[string]any{"error": err.Error()})
			os.Exit(1)
		}
		err = ping(p, 1, 1)
		p.pc.Close()
		if err != nil {
			out.Encode(map[string]any{"error": err.Error()})
			os.Exit(1)
		}
		out.Encode(map[string]any{"open_ms": p.openMs, "candidates": p.candidates})
	}
}
