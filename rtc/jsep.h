// The data-channel half of JSEP (RFC 8829) over the SDP model: the local
// offer or answer with one BUNDLEd application section, what a remote
// description says about the transport and the data channels, and the DTLS
// role that follows from the two "a=setup" values (RFC 8842).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/candidate.h"
#include "rtc/dtls.h"
#include "rtc/sdp.h"

namespace rtc {

// A remote description this stack cannot use: no application section, a
// rejected one, or missing ICE credentials or fingerprint.
inline const base::Error ErrJsepUnusable = base::Error::New("jsep: unusable remote description");
// Setup values that give no DTLS role (both active, both passive, holdconn,
// an answer with actpass).
inline const base::Error ErrJsepSetup = base::Error::New("jsep: incompatible a=setup values");

inline constexpr std::uint16_t kDefaultSctpPort = 5000;
// RFC 8841: a peer that does not say accepts 64 KiB.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 65536;
// What we announce we accept.
inline constexpr std::uint64_t kLocalMaxMessageSize = 262144;

// One side's ICE and DTLS parameters.
struct TransportParameters {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  bool trickle = true;  // "a=ice-options:trickle"
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::kActpass;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

struct DataSectionParameters {
  std::string mid = "0";
  std::uint16_t sctp_port = kDefaultSctpPort;
  std::uint64_t max_message_size = kLocalMaxMessageSize;
};

// A description with one application section in a BUNDLE group of its own.
SessionDescription BuildDataDescription(const Origin& origin, const TransportParameters& transport,
                                        const DataSectionParameters& data);

struct RemoteData {
  TransportParameters transport;  // credentials, fingerprints, setup, candidates
  DataSectionParameters data;     // mid, sctp-port, max-message-size (0: no limit)
};

// The first application section whose port is not 0 and its effective
// transport parameters (section first, then session level).
base::Result<RemoteData> ReadRemoteData(const SessionDescription& remote);

// The local DTLS role. An offer carries actpass; the answer picks active (the
// DTLS client) or passive. As the answerer this stack picks active whenever
// the offer allows it, as browsers do.
base::Result<DtlsRole> NegotiateDtlsRole(bool local_is_offerer, Setup remote);
// The setup value of a local answer to a remote offer's setup.
base::Result<Setup> AnswerSetup(Setup remote_offer);

}  // namespace rtc
