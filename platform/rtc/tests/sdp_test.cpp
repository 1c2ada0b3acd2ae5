// The offer parser and answer writer, and what set_remote_description makes of bad offers.
#include "sdp.hpp"
#include "rtc_testing/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>

using namespace rtc_test;
namespace sdp = platform::rtc::sdp;

namespace {

// Replaces only the first occurrence of from, so callers pick a fragment that is unique in the
// offer. A missing fragment throws, so a case never runs on an unchanged offer and passes or fails
// for the wrong reason.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no " + from);
  return text.replace(at, from.size(), to);
}

// Erases from the first match of prefix through the newline that ends its line, so a CRLF line
// goes whole and only the earliest match is removed. If no newline follows, find gives npos, npos
// + 1 wraps to 0, and the unsigned count 0 - at becomes huge, which erase clamps to the end of the
// text.
std::string remove_line(std::string text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) throw std::logic_error("no " + prefix);
  return text.erase(at, text.find('\n', at) + 1 - at);
}

// A Chromium offer with audio before the data channel and two host candidates.
const std::string kChromiumOffer =
    "v=0\r\n"
    "o=- 8231 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab+/\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 10.201.0.1 50123 typ host generation 0 network-cost 999\r\n"
    "a=candidate:2 1 udp 2113939711 4f6e1f0c-2f0a-4b1e-9c3c-2b1b6f0f6a11.local 50124 typ host\r\n"
    "a=ice-ufrag:Xk3d\r\n"
    "a=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
    "01:23:45:67:89:AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The older data-channel form (aiortc, older libwebrtc): the SCTP port as the m= line's
// format and a=sctpmap in place of a=sctp-port.
std::string sctpmap_offer(const std::string& port = "5000") {
  // Both replacements throw unless sample_offer() holds the newer protocol string and
  // a=sctp-port:5000. The port string goes into both the m= format and the a=sctpmap, so the two
  // agree unless a case edits one of them.
  return replace(replace(sample_offer(), "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP " + port), "a=sctp-port:5000",
                 "a=sctpmap:" + port + " webrtc-datachannel 65535");
}

}  // namespace

// The audio section comes first, so the data section is index 1, and its credentials (Xk3d, not
// the audio section's Ab+/) are the ones taken. The digest mixes hex case: byte 5 is written "ab"
// and reads as 0xAB, and the 32 colon-separated pairs give 32 bytes. Candidates are kept without
// their "a=" prefix, and rfind at position 0 tests for that prefix.
TEST(SdpTest, ParsesTheDataSectionOfABrowserOffer) {
  auto offer = sdp::parse_offer(kChromiumOffer);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->data_section, 1u);
  EXPECT_TRUE(offer->bundled);
  EXPECT_EQ(offer->ice_ufrag, "Xk3d");
  EXPECT_EQ(offer->ice_pwd, "q8bS0rOjd7wPgd1fM2yVZ4Qc");
  EXPECT_EQ(offer->fingerprint.algorithm, "sha-256");
  ASSERT_EQ(offer->fingerprint.digest.size(), 32u);
  EXPECT_EQ(offer->fingerprint.digest[5], 0xAB);
  EXPECT_EQ(offer->setup, sdp::Setup::ActPass);
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 262144u);
  ASSERT_EQ(offer->candidates.size(), 2u);
  EXPECT_EQ(offer->candidates[0].rfind("candidate:1 1 udp", 0), 0u);
}

// With a=sctp-port, a=max-message-size and a=setup gone, the parser falls back to port 5000, a
// 65536-byte message limit and Setup::Active. The ufrag moved to just after t= is then taken from
// session level.
TEST(SdpTest, DefaultsAndSessionLevelAttributes) {
  std::string text = sample_offer();
  text = remove_line(text, "a=sctp-port");
  text = remove_line(text, "a=max-message-size");
  text = remove_line(text, "a=setup");
  // Credentials and fingerprint at session level apply to the section.
  text = remove_line(text, "a=ice-ufrag");
  text = replace(text, "t=0 0\r\n", "t=0 0\r\na=ice-ufrag:Sess\r\n");
  auto offer = sdp::parse_offer(text);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->ice_ufrag, "Sess");
  EXPECT_EQ(offer->sctp_port, 5000);
  EXPECT_EQ(offer->max_message_size, 65536u);
  EXPECT_EQ(offer->setup, sdp::Setup::Active);
  // Bare "\n" line ends work as well.
  std::string unix_text = text;
  // std::erase drops every CR, turning each CRLF into LF, so the same offer is checked with bare
  // line ends.
  std::erase(unix_text, '\r');
  EXPECT_TRUE(sdp::parse_offer(unix_text));
}

TEST(SdpTest, RemoteCandidatesAreBoundedAndUnusableAddressesSkipped) {
  struct Case {
    const char* address;
    bool kept;
  } cases[] = {
      {"10.201.0.1", true},
      {"192.0.2.7", true},
      {"2001:db8::1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"ff02::fb", false},
      {"4f6e1f0c-2f0a-4b1e-9c3c-2b1b6f0f6a11.local", true},  // left to ICE
  };
  // Each case inserts one extra candidate just before the data section's ufrag line, beside the
  // two it already has. A kept address makes three candidates; a skipped one leaves two, with
  // skipped_candidates at 1. Multicast, broadcast and unspecified addresses are skipped, while a
  // .local name is kept.
  for (const auto& c : cases) {
    const std::string line = std::string("a=candidate:1 1 udp 2113937151 ") + c.address + " 50123 typ host\r\n";
    auto offer = sdp::parse_offer(replace(kChromiumOffer, "a=ice-ufrag:Xk3d\r\n", line + "a=ice-ufrag:Xk3d\r\n"));
    ASSERT_TRUE(offer) << c.address << ": " << offer.error();
    EXPECT_EQ(offer->candidates.size(), c.kept ? 3u : 2u) << c.address;
    EXPECT_EQ(offer->skipped_candidates, c.kept ? 0u : 1u) << c.address;
  }

  // 40 candidates: the first 32 are kept, in order.
  std::string many;
  // Candidate i gets foundation i and address 10.201.0.(i+1), giving 40 distinct lines whose
  // foundations let the order be checked below.
  for (int i = 0; i < 40; ++i) {
    many += "a=candidate:" + std::to_string(i) + " 1 udp 2113937151 10.201.0." + std::to_string(i + 1) +
            " 50123 typ host\r\n";
  }
  // The two stock candidates are removed first, so only the 40 added ones meet the limit. With 32
  // kept, 40 - 32 = 8 are skipped, which shows that over-limit candidates count in
  // skipped_candidates too.
  std::string text = remove_line(remove_line(kChromiumOffer, "a=candidate:1 "), "a=candidate:2 ");
  auto offer = sdp::parse_offer(replace(text, "a=ice-ufrag:Xk3d\r\n", many + "a=ice-ufrag:Xk3d\r\n"));
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_EQ(offer->candidates.size(), sdp::kMaxCandidates);
  EXPECT_EQ(offer->skipped_candidates, 8u);
  // Foundation i at index i shows the kept candidates are the first ones in offer order.
  for (std::size_t i = 0; i < offer->candidates.size(); ++i) {
    EXPECT_EQ(offer->candidates[i].rfind("candidate:" + std::to_string(i) + " ", 0), 0u) << offer->candidates[i];
  }
}

TEST(SdpTest, AnswerAcceptsTheDataSectionAndRejectsMedia) {
  auto offer = sdp::parse_offer(kChromiumOffer);
  ASSERT_TRUE(offer);
  // Going by the expected answer below, the fields feed the ufrag, the pwd, the fingerprint digest
  // text, the setup role, the o= session id (42), the SCTP port and the max message size.
  sdp::AnswerParams params{"Loca", "0123456789abcdefghijkl", "AA:BB", sdp::Setup::Passive, 42, 5000, 262144};
  // The audio section is answered with port 0 and left out of the BUNDLE group. It keeps its m=
  // line and mid, so the answer lines up with the offer section by section. The final true goes
  // with the a=end-of-candidates line.
  std::string answer = sdp::write_answer(*offer, params, {"candidate:1 1 udp 5 10.201.0.1 4000 typ host"}, true);
  // The rejected section is its m= line and mid; the session's c= line covers it.
  EXPECT_EQ(answer.rfind("v=0\r\no=- 42 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=group:BUNDLE 1\r\n"
                         "m=audio 0 UDP/TLS/RTP/SAVPF 111 63\r\na=mid:0\r\nm=application 9 ",
                         0),
            0u)
      << answer;
  // The data section carries the local credentials, fingerprint, setup:passive and SCTP
  // attributes, then the given candidates. The check after it takes the last 21 bytes, exactly the
  // length of "a=end-of-candidates\r\n".
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                        "a=ice-ufrag:Loca\r\na=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:sha-256 AA:BB\r\n"
                        "a=setup:passive\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
                        "a=candidate:1 1 udp 5 10.201.0.1 4000 typ host\r\na=end-of-candidates\r\n"),
            std::string::npos)
      << answer;
  // The answer's application part is the last thing written.
  EXPECT_EQ(answer.substr(answer.size() - 21), "a=end-of-candidates\r\n");
}

// However many sections an offer has, its answer is no larger than it by more than the
// data section's own lines; an offer of bare LF lines grows by its line breaks alone.
TEST(SdpTest, AnAnswerGrowsNoLargerThanItsOffer) {
  sdp::AnswerParams params{"Loca", "0123456789abcdefghijkl", "AA:BB", sdp::Setup::Passive, 42, 5000, 262144};
  const std::vector<std::string> candidates = {"candidate:1 1 udp 5 10.201.0.1 4000 typ host"};
  // The answer size for the plain sample offer is the allowance for the data section's own lines
  // in the bound below.
  const std::size_t data_only = sdp::write_answer(*sdp::parse_offer(sample_offer()), params, candidates, true).size();
  struct Case {
    const char* name;
    std::string section;  // repeated before and after the data section
    const char* eol;
  } cases[] = {
      {"bare", "m=a 0 b", "\r\n"},
      {"bare, LF", "m=a 0 b", "\n"},
      {"with a mid", "m=a 9 b 0\r\na=mid:x", "\r\n"},
      {"browser audio", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\nc=IN IP4 0.0.0.0\r\na=mid:7", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string many;
    // 3000 copies go before the data section and 3000 after it. Together with the sample offer's
    // one section, that is the 6001 the parser must report.
    for (int i = 0; i < 3000; ++i) many += c.section + c.eol;
    const std::string offer_text = replace(sample_offer(), "m=application", many + "m=application") + many;
    auto offer = sdp::parse_offer(offer_text);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_EQ(offer->sections.size(), 6001u);
    const std::string answer = sdp::write_answer(*offer, params, candidates, true);
    // Rejected sections from a bare-LF offer are written back with CRLF, one extra byte per line.
    // Counting every newline in the offer is therefore an upper bound on that growth.
    const std::size_t lines = static_cast<std::size_t>(std::count(offer_text.begin(), offer_text.end(), '\n'));
    const std::size_t lf_growth = std::string_view(c.eol) == "\n" ? lines : 0;
    EXPECT_LE(answer.size(), offer_text.size() + data_only + lf_growth);
    // A rejected section gets no c= line of its own, so a bare m= line is never followed by one.
    EXPECT_EQ(answer.find("m=a 0 b\r\nc="), std::string::npos);
  }
}

TEST(SdpTest, TheOlderFormIsAnsweredInKind) {
  sdp::AnswerParams params{"Loca", "0123456789abcdefghijkl", "AA:BB", sdp::Setup::Passive, 42, 5000, 262144};
  // Each port is copied into a std::string. For 5001 the parsed port follows the offer, but the
  // answer still writes the 5000 from params in both the m= format and a=sctpmap, with 1024 as the
  // last field. No a=sctp-port appears in this form.
  for (const std::string port : {"5000", "5001"}) {
    auto offer = sdp::parse_offer(sctpmap_offer(port));
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_TRUE(offer->sctpmap);
    EXPECT_EQ(std::to_string(offer->sctp_port), port);
    std::string answer = sdp::write_answer(*offer, params, {}, false);
    EXPECT_NE(answer.find("m=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=sctpmap:5000 webrtc-datachannel 1024\r\na=max-message-size:262144\r\n"), std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("a=sctp-port"), std::string::npos) << answer;
  }
  // And the newer form keeps its own.
  auto offer = sdp::parse_offer(sample_offer());
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->sctpmap);
  // The newer form keeps the UDP/DTLS/SCTP protocol and a=sctp-port, and no sctpmap is written.
  std::string answer = sdp::write_answer(*offer, params, {}, false);
  EXPECT_NE(answer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("sctpmap"), std::string::npos);
}

TEST(SdpTest, SetupOfTheAnswerFollowsTheOffer) {
  struct Case {
    const char* offered;
    sdp::Setup parsed;
  } cases[] = {{"actpass", sdp::Setup::ActPass}, {"active", sdp::Setup::Active}, {"passive", sdp::Setup::Passive}};
  for (auto& c : cases) {
    // Each value replaces actpass in the otherwise unchanged offer, showing that all three roles
    // parse to their own Setup.
    auto offer = sdp::parse_offer(replace(sample_offer(), "a=setup:actpass", std::string("a=setup:") + c.offered));
    ASSERT_TRUE(offer) << c.offered;
    EXPECT_EQ(offer->setup, c.parsed) << c.offered;
  }
}

TEST(SdpTest, BrokenOffersGiveADisplayText) {
  // A fixed seed keeps the 64 KiB of noise the same on every run, so a failure repeats.
  std::mt19937 random(7);
  std::string noise(65536, '\0');
  // The cast to char keeps only the low byte of each 32-bit output, so any byte value, NUL
  // included, can appear.
  for (auto& ch : noise) ch = static_cast<char>(random());
  // Every case below is built from base by replace and remove_line, which throw if their target is
  // missing. The NUL case builds its string with an explicit length of 9, because a C string would
  // end at the embedded NUL and drop it and the x after it.
  std::string base = sample_offer();
  struct Case {
    const char* name;
    std::string sdp;
    const char* text;  // part of the error text
  } cases[] = {
      {"empty", "", "empty"},
      {"blank lines", "\r\n\r\n  \r\n", "empty"},
      {"garbage", "hello world\r\nthis is not sdp", "not SDP"},
      {"noise 64 KiB", noise, "not SDP"},
      {"no version line", remove_line(base, "v=0"), "not SDP"},
      {"no fingerprint", remove_line(base, "a=fingerprint"), "fingerprint"},
      {"fingerprint short", replace(base, "CD:EF\r\na=setup", "CD\r\na=setup"), "fingerprint"},
      {"fingerprint not hex", replace(base, "01:23:45", "0x:23:45"), "fingerprint"},
      {"fingerprint hash unknown", replace(base, "sha-256", "md5"), "md5"},
      {"no ufrag", remove_line(base, "a=ice-ufrag"), "ICE credentials"},
      {"no pwd", remove_line(base, "a=ice-pwd"), "ICE credentials"},
      {"pwd too short", replace(base, "a=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc", "a=ice-pwd:short"), "ICE credentials"},
      {"ufrag bad chars", replace(base, "a=ice-ufrag:Xk3d", "a=ice-ufrag:X k;3d"), "ICE credentials"},
      {"no application section", remove_line(base, "m=application"), "data-channel section"},
      {"audio only",
       replace(base, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "data-channel section"},
      {"application rejected", replace(base, "m=application 9", "m=application 0"), "data-channel section"},
      {"older form without sctpmap", replace(base, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"), "mixes"},
      {"older form, no SCTP attribute at all",
       remove_line(replace(base, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"), "a=sctp-port"),
       "exactly one a=sctpmap"},
      {"older form with a=sctp-port too", sctpmap_offer() + "a=sctp-port:5000\r\n", "mixes"},
      {"newer form with a=sctpmap too", base + "a=sctpmap:5000 webrtc-datachannel 65535\r\n", "mixes"},
      {"sctpmap for another protocol", replace(sctpmap_offer(), "5000 webrtc-datachannel", "5000 t38"),
       "not for webrtc-datachannel"},
      {"older form, port not a number", sctpmap_offer("dc"), "invalid SCTP port"},
      {"older form, port zero", sctpmap_offer("0"), "invalid SCTP port"},
      {"older form, two formats", replace(sctpmap_offer(), "DTLS/SCTP 5000", "DTLS/SCTP 5000 5001"),
       "invalid SCTP port"},
      {"sctpmap for another port", replace(sctpmap_offer(), "a=sctpmap:5000", "a=sctpmap:5001"), "malformed a=sctpmap"},
      {"sctpmap streams not a number", replace(sctpmap_offer(), "65535", "many"), "malformed a=sctpmap"},
      {"two sctpmaps", sctpmap_offer() + "a=sctpmap:5000 webrtc-datachannel 65535\r\n", "exactly one a=sctpmap"},
      {"two data sections", base + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n", "more than one"},
      {"two data sections, both forms",
       base + "m=application 9 DTLS/SCTP 5000\r\na=sctpmap:5000 webrtc-datachannel 65535\r\n", "more than one"},
      {"short m line", replace(base, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"), "m= line"},
      {"setup holdconn", replace(base, "a=setup:actpass", "a=setup:holdconn"), "holdconn"},
      {"sctp port zero", replace(base, "a=sctp-port:5000", "a=sctp-port:0"), "sctp-port"},
      {"sctp port huge", replace(base, "a=sctp-port:5000", "a=sctp-port:70000"), "sctp-port"},
      {"max message size text", replace(base, "a=max-message-size:262144", "a=max-message-size:big"),
       "max-message-size"},
      {"malformed line", replace(base, "s=-", "s-"), "line 3"},
      // Control bytes never reach the answer, whatever line they hide in.
      {"NUL in the mid", replace(base, "a=mid:0", std::string("a=mid:0\0x", 9)), "control character"},
      {"ESC in a media kind", replace(base, "t=0 0\r\n", "t=0 0\r\nm=\x1b[31maudio 9 RTP/AVP 0\r\n"),
       "control character"},
      {"lone CR inside a line", replace(base, "a=mid:0", "a=mid:0\rm=audio 9 RTP/AVP 0"), "control character"},
      {"CR CR at a line end", replace(base, "a=mid:0\r\n", "a=mid:0\r\r\n"), "control character"},
      {"tab in a session line", replace(base, "s=-", "s=a\tb"), "line 3 holds a control character"},
  };
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  // Each bad offer is fed three ways: parse_offer, set_remote_description on a fresh peer
  // connection, and check_offer. All three must fail with one identical text that contains the
  // case's fragment. The peer connection must stay New, so a refused offer leaves its state
  // unchanged.
  for (auto& c : cases) {
    auto parsed = sdp::parse_offer(c.sdp);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().find(c.text), std::string::npos) << c.name << ": " << parsed.error();

    auto pc = (*api)->create_peer_connection({});
    ASSERT_TRUE(pc);
    auto srd = await((*pc)->set_remote_description({rtc::SdpType::Offer, c.sdp}));
    ASSERT_FALSE(srd) << c.name;
    EXPECT_EQ(srd.error(), parsed.error()) << c.name;
    EXPECT_EQ((*pc)->connection_state(), rtc::PeerConnectionState::New) << c.name;
    // The same verdict and text without a peer connection.
    auto checked = (*api)->check_offer(c.sdp);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), parsed.error()) << c.name;
  }
  // As positive controls, both data-channel forms pass check_offer, so the failures above come
  // from the edits and not from the base offer.
  EXPECT_TRUE((*api)->check_offer(sample_offer()));
  EXPECT_TRUE((*api)->check_offer(sctpmap_offer()));
}

TEST(SdpTest, OfferOfTheWrongTypeOrTwiceIsRefused) {
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  auto pc = *(*api)->create_peer_connection({});
  // An answer-typed description is refused even though its text is a valid offer, and the error
  // names the offer.
  auto wrong = await(pc->set_remote_description({rtc::SdpType::Answer, sample_offer()}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("offer"), std::string::npos);
  // create_answer fails while no remote offer has been set.
  auto early = await(pc->create_answer());
  EXPECT_FALSE(early);
  // Only the first remote offer is accepted and a second is refused; after create_answer, the
  // answer's text can't be set locally as an offer.
  ASSERT_TRUE(await(pc->set_remote_description({rtc::SdpType::Offer, sample_offer()})));
  EXPECT_FALSE(await(pc->set_remote_description({rtc::SdpType::Offer, sample_offer()})));
  auto ans = await(pc->create_answer());
  ASSERT_TRUE(ans);
  EXPECT_FALSE(await(pc->set_local_description({rtc::SdpType::Offer, ans->sdp})));
  EXPECT_TRUE(await(pc->close()));
}

TEST(IceServerTest, CreationFailsOnAMalformedUrl) {
  auto api = rtc::make_api({}, {}, {});
  ASSERT_TRUE(api);
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"stun:stun.example.com", true},
      {"stun:192.0.2.1:19302", true},
      {"stun:[2001:db8::1]:3478", true},
      {"STUN:Stun.Example.com", true},
      {"turn:turn.example.com?transport=udp", true},
      {"turns:turn.example.com:5349", true},
      {"stun:", false},
      {"stun:host:", false},
      {"stun:host:0", false},
      {"stun:host:65536", false},
      {"stun:host:12ab", false},
      {"stun:host?transport=udp", false},
      {"stun:ho st", false},
      {"stun:[2001:db8::1", false},
      {"http://stun.example.com", false},
      {"stun.example.com", false},
      {"turn:host?transport=sctp", false},
      {"stun:user@host", false},
  };
  // Each URL is the only server in a fresh configuration, with empty username and credential.
  // Creation must succeed exactly for the good URLs, and a failure's text must quote the URL. The
  // cases accept an upper-case scheme and a bracketed IPv6 host. They refuse an empty, zero,
  // over-65535 or non-numeric port, a transport query on stun:, transport=sctp, a user part, an
  // http scheme and a missing scheme.
  for (auto& c : cases) {
    rtc::Configuration config;
    config.ice_servers.push_back({{c.url}, "", ""});
    auto pc = (*api)->create_peer_connection(config);
    EXPECT_EQ(pc.has_value(), c.ok) << c.url;
    if (!pc) {
      EXPECT_NE(pc.error().find(c.url), std::string::npos) << pc.error();
    }
  }
}
