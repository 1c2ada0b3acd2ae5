#pragma once
// Driving the real stack from a test body: awaiting its operations on a private
// io_context, and answering an offer that needs no peer behind it.

#include "rtc/peer_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace engine_test {

template <class T>
T await(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

// An offer of one data-channel section; nothing answers behind it.
inline std::string sample_offer() {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Xk3d\r\n"
         "a=ice-pwd:q8bS0rOjd7wPgd1fM2yVZ4Qc\r\n"
         "a=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
         "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
         "a=setup:actpass\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

// Answers `offer` on `pc`, waits for gathering to finish and gives the local SDP.
inline std::string answer_offer(platform::rtc::PeerConnection& pc, const std::string& offer) {
  namespace rtc = platform::rtc;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool complete = false;
  };
  auto done = std::make_shared<Done>();
  pc.on_ice_gathering_state_change([done](rtc::IceGatheringState s) {
    std::lock_guard lock(done->mutex);
    if (s == rtc::IceGatheringState::Complete) done->complete = true;
    done->cv.notify_all();
  });
  if (auto r = await(pc.set_remote_description({rtc::SdpType::Offer, offer})); !r) throw std::runtime_error(r.error());
  auto answer = await(pc.create_answer());
  if (!answer) throw std::runtime_error(answer.error());
  if (auto r = await(pc.set_local_description(*answer)); !r) throw std::runtime_error(r.error());
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, std::chrono::seconds(10), [&] { return done->complete; });
  return pc.local_description()->sdp;
}

}  // namespace engine_test
