// The peer connection: JSEP offers and answers for one BUNDLEd application
// section, and the transports under it — UDP sockets, the ICE agent, DTLS
// and the SCTP association with its data channels — driven on one network
// thread of its own.
//
// Threads: every method may be called from any thread, also from inside a
// callback; none waits on the network. The JSEP methods wait for the network
// thread to apply them (briefly), so a callback of one connection must not
// call them on another connection whose callback does the same;
// AddRemoteCandidate never waits. Callbacks run on the network thread,
// one at a time, never under a lock of the peer connection, and may call
// back in. After Close (or the destructor) no callback starts.
//
// RTCP for a bound track is not handled on the network thread: the track's
// own reader thread parses it and calls the track's handler (rtc/track.h),
// so a handler that blocks never stalls ICE, DTLS or the data channels.
// NACKs are still answered on the network thread, from the sent history.
// RemoveTrack and Close wait for a running track handler to return.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rtc/address.h"
#include "rtc/data_channel.h"
#include "rtc/ice_agent.h"
#include "rtc/track.h"

namespace rtc {

// An operation out of JSEP order (an answer without an offer, a second
// local offer before the answer), or on a closed connection.
inline const base::Error ErrPcState = base::Error::New("pc: invalid state for this operation");
inline const base::Error ErrPcClosed = base::Error::New("pc: closed");
// No usable local address to gather on.
inline const base::Error ErrPcNoAddress = base::Error::New("pc: no local address");
// A TURN URL without user name and credential.
inline const base::Error ErrPcIceServer =
    base::Error::New("pc: turn server without user name and credential");
inline const base::Error ErrPcNoTrack = base::Error::New("pc: track not added");
// No SRTP yet: DTLS is not up, or it negotiated no SRTP profile.
inline const base::Error ErrPcNotConnected = base::Error::New("pc: media transport not ready");

enum class SdpType { kOffer, kAnswer };

// What the room server hands out: "turn:" and "turns:" URLs (RFC 7065) with
// the long-term credentials for them, and "stun:" URLs (used when they give
// an IP address).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// kRelay: only relayed candidates, so the peer never learns our addresses.
enum class IceTransportPolicy { kAll, kRelay };

struct PeerConnectionConfig {
  // STUN servers, already resolved.
  std::vector<Address> stun_servers;
  // Each turn:/turns: URL gives one allocation, hence a relayed candidate.
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
  // PEM certificates trusted for turns: besides the system's (tests).
  std::string turn_extra_ca_pem;
  // Gather on loopback addresses only (tests: traffic never leaves the
  // machine's loopback).
  bool loopback_only = false;
  // Advanced: the ICE agent's timings (credentials, role and servers are
  // set by the peer connection).
  IceOptions ice;
  // The local a=sctp-port.
  std::uint16_t sctp_port = 5000;
  // Answer remote H.264 video recvonly and hand its packets to on_rtp
  // (a test receiver, the bench's phone); otherwise remote media is
  // answered inactive.
  bool receive_video = false;
  // Diagnostics ("could not unmarshal rtcp", from a track's reader thread);
  // may be empty, must be safe to call from several threads.
  std::function<void(std::string_view)> log;
};

class PeerConnection {
 public:
  struct Callbacks {
    // A local candidate ("candidate:..." text) of the section with this mid;
    // an empty candidate is the end of candidates.
    std::function<void(std::string candidate, std::string mid)> on_local_candidate;
    std::function<void(IceState)> on_ice_connection_state;
    // A channel the remote opened, already open.
    std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
    // The DTLS transport failed (fingerprint mismatch, handshake time-out)
    // or the SCTP association ended.
    std::function<void(base::Error)> on_transport_error;
    // An incoming RTP packet, decrypted (only with receive_video).
    std::function<void(base::ByteView packet)> on_rtp;
    // An incoming RTCP compound, decrypted and well-formed (on the network
    // thread, as every callback here; tracks get theirs on their readers).
    std::function<void(const std::vector<RtcpPacket>&)> on_rtcp;
  };

  // ErrTurnUrl (a "stun:" URL that names its host is only logged),
  // ErrPcIceServer.
  static base::Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config,
                                                              Callbacks callbacks);

  // New ICE servers and transport policy, checked as Create checks them (an
  // error keeps the current ones). Before gathering starts they are simply
  // the configuration; afterwards they take effect at the next ICE restart
  // (CreateOffer(true), or a remote offer that restarts): the new generation
  // gathers on new TURN allocations and under the new policy, while the old
  // selected pair keeps its socket or allocation until the new generation
  // selects a pair. ErrPcClosed.
  base::Error SetIceServers(std::vector<IceServer> servers, IceTransportPolicy policy);
  // Closes and joins the network thread (unless called on it).
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // An offer with the application section; ice_restart gives new local ICE
  // credentials. Applied with SetLocalDescription.
  base::Result<std::string> CreateOffer(bool ice_restart = false);
  // The answer to the remote offer.
  base::Result<std::string> CreateAnswer();
  base::Error SetLocalDescription(SdpType type, std::string_view sdp);
  base::Error SetRemoteDescription(SdpType type, std::string_view sdp);
  // "candidate:..." (or with "a="), empty for the end of candidates. Only a
  // malformed candidate is an error; the rest happens on the network thread
  // (a candidate the agent cannot use is dropped there).
  base::Error AddRemoteCandidate(std::string_view candidate, std::string_view mid);

  // A data channel; it opens once the transports are up. Channels made
  // before the DTLS role is known get their stream ids then.
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const DataChannelInit& init, DataChannel::Callbacks callbacks = {});

  // A video track to send: a sendonly section in the next offer; bound once
  // the answer accepts it and DTLS is up. ErrPcClosed.
  base::Error AddTrack(std::shared_ptr<LocalVideoTrack> track);
  // Unbinds the track; its section goes inactive in the next offer.
  // ErrPcNoTrack when it was not added.
  base::Error RemoveTrack(const std::shared_ptr<LocalVideoTrack>& track);
  // An RTCP compound (plain) to the peer, protected with SRTCP: what a
  // receiver sends (reports, NACK, PLI). ErrPcNotConnected before DTLS.
  base::Error SendRtcp(base::ByteView compound);

  IceState ice_connection_state() const;
  // The current local description text ("" when none).
  std::string local_description() const;

  void Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc
