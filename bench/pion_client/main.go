// A load client for the echo benches: many pion (Go) peer connections in one process,
// each offering one unordered, never-retransmitted channel "udp-test" and taking the
// server's answer. It speaks channel_peer.mjs's JSON lines on standard input and output:
//
//	in:  {id, new: {}}             -> {id, offer: sdp}
//	     {id, answer: sdp}         -> {id, open: "udp-test"} once the channel opens
//	     {id, udp: {host, port}}   -> {id, open: "udp"}: a plain UDP socket in the channel's place
//	     {id, run: "rate", ratePerSecond, seconds, size, timeoutMs}
//	                               -> {id, result: {sent, received, lost, duplicates,
//	                                   reordered, mismatched, rtts: [ms...]}}
//	     {id, close: true}         -> {id, closed: true}
//	     {quit: true}
//	out: {id, error: text} when a command fails
//
// Every message carries its sequence number and its send time on this process's
// monotonic clock, so a round trip is timed from the echo itself, and a table of the
// sequence numbers seen counts losses, duplicates and reordering. The sends of every
// rate run in the process come from one scheduler goroutine per core, each peer at its
// own phase, so the peers' messages are spread over the period as independent browsers'
// would be rather than sent in bursts.
package main

import (
	"bufio"
	"container/heap"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"runtime"
	"strconv"
	"sync"
	"time"

	"github.com/pion/webrtc" // Debian's v3 sources, built in GOPATH mode
)

var epoch = time.Now()

func now() int64 { return int64(time.Since(epoch)) } // monotonic nanoseconds

var out struct {
	sync.Mutex
	w *bufio.Writer
}

func emit(line []byte) {
	out.Lock()
	out.w.Write(line)
	out.w.WriteByte('\n')
	out.w.Flush()
	out.Unlock()
}

func emitJSON(v any) {
	b, _ := json.Marshal(v)
	emit(b)
}

// One peer: a WebRTC connection with its channel, or a plain UDP socket.
type peer struct {
	pc     *webrtc.PeerConnection
	opened chan io.ReadWriteCloser
	conn   io.ReadWriteCloser // the detached channel or the UDP socket
	mu     sync.Mutex
	run    *rateRun // the rate run in progress, if any
}

var peers struct {
	sync.Mutex
	m map[int]*peer
}

func lookup(id int) (*peer, error) {
	peers.Lock()
	defer peers.Unlock()
	p := peers.m[id]
	if p == nil {
		return nil, fmt.Errorf("no peer %d", id)
	}
	return p, nil
}

var api *webrtc.API

func newAPI() *webrtc.API {
	s := webrtc.SettingEngine{}
	s.DetachDataChannels() // plain reads and writes, without a callback per message
	s.SetICEMulticastDNSMode(0)
	s.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	return webrtc.NewAPI(webrtc.WithSettingEngine(s))
}

func offer(id int) (string, error) {
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	if err != nil {
		return "", err
	}
	ordered := false
	var retransmits uint16
	dc, err := pc.CreateDataChannel("udp-test", &webrtc.DataChannelInit{Ordered: &ordered, MaxRetransmits: &retransmits})
	if err != nil {
		pc.Close()
		return "", err
	}
	p := &peer{pc: pc, opened: make(chan io.ReadWriteCloser, 1)}
	dc.OnOpen(func() {
		if raw, err := dc.Detach(); err == nil {
			p.opened <- raw
		}
	})
	o, err := pc.CreateOffer(nil)
	if err != nil {
		pc.Close()
		return "", err
	}
	gathered := webrtc.GatheringCompletePromise(pc)
	if err := pc.SetLocalDescription(o); err != nil {
		pc.Close()
		return "", err
	}
	select {
	case <-gathered:
	case <-time.After(3 * time.Second):
	}
	peers.Lock()
	if old := peers.m[id]; old != nil {
		old.close()
	}
	peers.m[id] = p
	peers.Unlock()
	return pc.LocalDescription().SDP, nil
}

func answer(id int, sdp string) error {
	p, err := lookup(id)
	if err != nil {
		return err
	}
	if err := p.pc.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeAnswer, SDP: sdp}); err != nil {
		return err
	}
	select {
	case conn := <-p.opened:
		p.start(conn)
		return nil
	case <-time.After(20 * time.Second):
		return errors.New("channel udp-test did not open within 20 s")
	}
}

func openUDP(id int, host string, port int) error {
	conn, err := net.DialUDP("udp4", nil, &net.UDPAddr{IP: net.ParseIP(host), Port: port})
	if err != nil {
		return err
	}
	conn.SetReadBuffer(1 << 20)
	p := &peer{}
	peers.Lock()
	if old := peers.m[id]; old != nil {
		old.close()
	}
	peers.m[id] = p
	peers.Unlock()
	p.start(conn)
	return nil
}

func (p *peer) close() {
	if p.conn != nil {
		p.conn.Close()
	}
	if p.pc != nil {
		p.pc.Close()
	}
}

// Reads replies until the channel or socket closes.
func (p *peer) start(conn io.ReadWriteCloser) {
	p.conn = conn
	go func() {
		buf := make([]byte, 1<<16)
		for {
			n, err := conn.Read(buf)
			if err != nil {
				return
			}
			at := now()
			p.mu.Lock()
			if r := p.run; r != nil {
				r.reply(buf[:n], at)
			}
			p.mu.Unlock()
		}
	}()
}

// What one peer's rate run has sent and seen. Guarded by its peer's mutex.
type rateRun struct {
	p          *peer
	size       int
	total      int
	interval   int64 // nanoseconds between messages
	next       int64 // when the next message is due
	sent       int
	seen       []bool // by sequence number
	highest    int
	received   int
	duplicates int
	reordered  int
	mismatched int
	rtts       []int64
	done       chan struct{} // closed after the last send
	buf        []byte
}

func (r *rateRun) reply(b []byte, at int64) {
	if len(b) < 12 {
		r.mismatched++
		return
	}
	seq := int(binary.BigEndian.Uint32(b))
	if seq >= r.sent {
		r.mismatched++
		return
	}
	if len(b) != r.size {
		r.mismatched++
	}
	if r.seen[seq] {
		r.duplicates++
		return
	}
	r.seen[seq] = true
	if seq < r.highest {
		r.reordered++
	} else {
		r.highest = seq
	}
	r.received++
	r.rtts = append(r.rtts, at-int64(binary.BigEndian.Uint64(b[4:])))
}

// Sends the next message; false once the run has sent them all.
func (r *rateRun) send() bool {
	r.p.mu.Lock()
	seq := r.sent
	r.sent++
	r.p.mu.Unlock()
	binary.BigEndian.PutUint32(r.buf, uint32(seq))
	binary.BigEndian.PutUint64(r.buf[4:], uint64(now()))
	r.p.conn.Write(r.buf) // a failed send shows as a loss
	if seq+1 >= r.total {
		close(r.done)
		return false
	}
	r.next += r.interval
	return true
}

// A scheduler: the runs it sends for, by when each is next due.
type scheduler struct {
	mu   sync.Mutex
	runs runHeap
	wake chan struct{}
}

type runHeap []*rateRun

func (h runHeap) Len() int           { return len(h) }
func (h runHeap) Less(i, j int) bool { return h[i].next < h[j].next }
func (h runHeap) Swap(i, j int)      { h[i], h[j] = h[j], h[i] }
func (h *runHeap) Push(x any)        { *h = append(*h, x.(*rateRun)) }
func (h *runHeap) Pop() any {
	old := *h
	r := old[len(old)-1]
	*h = old[:len(old)-1]
	return r
}

func (s *scheduler) add(r *rateRun) {
	s.mu.Lock()
	heap.Push(&s.runs, r)
	s.mu.Unlock()
	select {
	case s.wake <- struct{}{}:
	default:
	}
}

func (s *scheduler) loop() {
	timer := time.NewTimer(time.Hour)
	for {
		s.mu.Lock()
		var due []*rateRun
		t := now()
		for len(s.runs) > 0 && s.runs[0].next <= t {
			due = append(due, heap.Pop(&s.runs).(*rateRun))
		}
		s.mu.Unlock()
		var again []*rateRun
		for _, r := range due {
			if r.send() {
				again = append(again, r)
			}
		}
		s.mu.Lock()
		for _, r := range again {
			heap.Push(&s.runs, r)
		}
		wait := time.Hour
		if len(s.runs) > 0 {
			wait = time.Duration(s.runs[0].next - now())
		}
		s.mu.Unlock()
		if wait <= 0 {
			continue
		}
		timer.Reset(wait)
		select {
		case <-timer.C:
		case <-s.wake:
			if !timer.Stop() {
				<-timer.C
			}
		}
	}
}

var schedulers []*scheduler

type rateArgs struct {
	RatePerSecond float64 `json:"ratePerSecond"`
	Seconds       float64 `json:"seconds"`
	Size          int     `json:"size"`
	TimeoutMs     int     `json:"timeoutMs"`
}

func rate(id int, a rateArgs) ([]byte, error) {
	p, err := lookup(id)
	if err != nil {
		return nil, err
	}
	if p.conn == nil {
		return nil, errors.New("not open")
	}
	if a.RatePerSecond <= 0 {
		a.RatePerSecond = 64
	}
	if a.Seconds <= 0 {
		a.Seconds = 20
	}
	if a.Size < 12 {
		a.Size = 12 // sequence number and send time
	}
	if a.TimeoutMs <= 0 {
		a.TimeoutMs = 2000
	}
	total := int(a.RatePerSecond*a.Seconds + 0.5)
	interval := int64(1e9 / a.RatePerSecond)
	r := &rateRun{p: p, size: a.Size, total: total, interval: interval, seen: make([]bool, total),
		highest: -1, rtts: make([]int64, 0, total), done: make(chan struct{}), buf: make([]byte, a.Size)}
	// Each peer at its own phase within the first period.
	r.next = now() + rand.Int63n(interval)
	p.mu.Lock()
	p.run = r
	p.mu.Unlock()
	if total == 0 {
		close(r.done)
	} else {
		schedulers[id%len(schedulers)].add(r)
	}
	<-r.done
	time.Sleep(time.Duration(a.TimeoutMs) * time.Millisecond)
	p.mu.Lock()
	p.run = nil
	p.mu.Unlock()

	b := make([]byte, 0, 256+8*len(r.rtts))
	b = append(b, `{"id":`...)
	b = strconv.AppendInt(b, int64(id), 10)
	b = append(b, `,"result":{"sent":`...)
	b = strconv.AppendInt(b, int64(r.sent), 10)
	for _, f := range []struct {
		name  string
		value int
	}{{"received", r.received}, {"lost", r.sent - r.received}, {"duplicates", r.duplicates},
		{"reordered", r.reordered}, {"mismatched", r.mismatched}} {
		b = append(b, `,"`...)
		b = append(b, f.name...)
		b = append(b, `":`...)
		b = strconv.AppendInt(b, int64(f.value), 10)
	}
	b = append(b, `,"rtts":[`...)
	for i, ns := range r.rtts {
		if i > 0 {
			b = append(b, ',')
		}
		b = strconv.AppendFloat(b, float64(ns)/1e6, 'f', 4, 64)
	}
	b = append(b, "]}}"...)
	return b, nil
}

type command struct {
	ID     int              `json:"id"`
	New    *json.RawMessage `json:"new"`
	Answer string           `json:"answer"`
	UDP    *struct {
		Host string `json:"host"`
		Port int    `json:"port"`
	} `json:"udp"`
	Run   string `json:"run"`
	Close bool   `json:"close"`
	Quit  bool   `json:"quit"`
	rateArgs
}

func handle(c command) {
	fail := func(err error) { emitJSON(map[string]any{"id": c.ID, "error": err.Error()}) }
	switch {
	case c.New != nil:
		sdp, err := offer(c.ID)
		if err != nil {
			fail(err)
			return
		}
		emitJSON(map[string]any{"id": c.ID, "offer": sdp})
	case c.Answer != "":
		if err := answer(c.ID, c.Answer); err != nil {
			fail(err)
			return
		}
		emitJSON(map[string]any{"id": c.ID, "open": "udp-test"})
	case c.UDP != nil:
		if err := openUDP(c.ID, c.UDP.Host, c.UDP.Port); err != nil {
			fail(err)
			return
		}
		emitJSON(map[string]any{"id": c.ID, "open": "udp"})
	case c.Run == "rate":
		line, err := rate(c.ID, c.rateArgs)
		if err != nil {
			fail(err)
			return
		}
		emit(line)
	case c.Run != "":
		fail(fmt.Errorf("unknown run %q", c.Run))
	case c.Close:
		peers.Lock()
		p := peers.m[c.ID]
		delete(peers.m, c.ID)
		peers.Unlock()
		if p != nil {
			p.close()
		}
		emitJSON(map[string]any{"id": c.ID, "closed": true})
	default:
		fail(errors.New("unknown command"))
	}
}

func main() {
	out.w = bufio.NewWriterSize(os.Stdout, 1<<16)
	peers.m = map[int]*peer{}
	api = newAPI()
	for i := 0; i < runtime.GOMAXPROCS(0); i++ {
		s := &scheduler{wake: make(chan struct{}, 1)}
		schedulers = append(schedulers, s)
		go s.loop()
	}
	in := bufio.NewReaderSize(os.Stdin, 1<<16)
	for {
		line, err := in.ReadBytes('\n')
		if len(line) > 1 {
			var c command
			if json.Unmarshal(line, &c) != nil {
				continue
			}
			if c.Quit {
				break
			}
			go handle(c)
		}
		if err != nil {
			break
		}
	}
	peers.Lock()
	for _, p := range peers.m {
		p.close()
	}
	peers.Unlock()
	os.Exit(0)
}
