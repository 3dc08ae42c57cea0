#include "rtc/jsep.h"

namespace rtc {

SessionDescription BuildDataDescription(const Origin& origin, const TransportParameters& t,
                                        const DataSectionParameters& d) {
  SessionDescription s;
  s.origin = origin;
  s.groups.push_back({"BUNDLE", {d.mid}});
  s.msid_semantic = "WMS";
  s.ice_lite = t.ice_lite;

  MediaSection m;
  m.media = "application";
  m.port = 9;
  m.proto = std::string(kProtoDataChannel);
  m.formats = {std::string(kFormatDataChannel)};
  m.connection = Connection{};
  m.mid = d.mid;
  m.ice_ufrag = t.ice_ufrag;
  m.ice_pwd = t.ice_pwd;
  if (t.trickle) m.ice_options.push_back("trickle");
  m.fingerprints = t.fingerprints;
  m.setup = t.setup;
  m.sctp_port = d.sctp_port;
  m.max_message_size = d.max_message_size;
  m.candidates = t.candidates;
  m.end_of_candidates = t.end_of_candidates;
  s.media.push_back(std::move(m));
  return s;
}

base::Result<RemoteData> ReadRemoteData(const SessionDescription& s) {
  for (const MediaSection& m : s.media) {
    if (m.Kind() != MediaKind::kApplication || m.port == 0) continue;
    RemoteData r;
    r.transport.ice_ufrag = s.EffectiveIceUfrag(m);
    r.transport.ice_pwd = s.EffectiveIcePwd(m);
    r.transport.ice_lite = s.ice_lite;
    r.transport.trickle = false;
    for (const std::string& o : s.EffectiveIceOptions(m)) {
      if (o == "trickle") r.transport.trickle = true;
    }
    const auto fps = s.EffectiveFingerprints(m);
    r.transport.fingerprints.assign(fps.begin(), fps.end());
    r.transport.setup = s.EffectiveSetup(m).value_or(Setup::kActpass);
    r.transport.candidates = m.candidates;
    r.transport.end_of_candidates = m.end_of_candidates;
    r.data.mid = m.mid;
    r.data.sctp_port = m.sctp_port.value_or(kDefaultSctpPort);
    r.data.max_message_size = m.max_message_size.value_or(kDefaultMaxMessageSize);
    if (r.transport.ice_ufrag.empty() || r.transport.ice_pwd.empty()) {
      return base::Error::Wrap("%w: no ICE credentials", ErrJsepUnusable);
    }
    if (r.transport.fingerprints.empty()) {
      return base::Error::Wrap("%w: no DTLS fingerprint", ErrJsepUnusable);
    }
    return r;
  }
  return base::Error::Wrap("%w: no application section", ErrJsepUnusable);
}

base::Result<DtlsRole> NegotiateDtlsRole(bool local_is_offerer, Setup remote) {
  if (local_is_offerer) {
    // The remote answer decides.
    if (remote == Setup::kActive) return DtlsRole::kServer;
    if (remote == Setup::kPassive) return DtlsRole::kClient;
    return ErrJsepSetup;
  }
  const auto answer = AnswerSetup(remote);
  if (!answer.ok()) return answer.error();
  return *answer == Setup::kActive ? DtlsRole::kClient : DtlsRole::kServer;
}

base::Result<Setup> AnswerSetup(Setup remote_offer) {
  switch (remote_offer) {
    case Setup::kActpass:
    case Setup::kPassive:
      return Setup::kActive;
    case Setup::kActive:
      return Setup::kPassive;
    case Setup::kHoldconn:
      break;
  }
  return ErrJsepSetup;
}

}  // namespace rtc
