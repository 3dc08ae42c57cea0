/*
 * Turns transport, data-channel and video parameters into SDP offers and answers, and reads remote
 * descriptions back into such parameters. BuildOffer and BuildAnswer make one media section at a
 * time, let AddTransport put the shared ICE and DTLS lines on it and enter its mid in a single
 * BUNDLE group. ReadSendAnswer matches a remote video section with our codecs, and BuildAnswer
 * runs the same match on an offer when it may receive video. No state is kept between calls. The
 * a=setup value is written as the caller gives it, so an answerer takes it from AnswerSetup first.
 */
#include "rtc/jsep.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace rtc {

namespace {

SessionDescription Session(const Origin& origin, const TransportParameters& t) {
  SessionDescription s;
  s.origin = origin;
  s.msid_semantic = "WMS";
  s.ice_lite = t.ice_lite;
  return s;
}

// The transport lines every BUNDLEd section repeats; candidates ride on
// the first one only (they belong to the one shared transport).
void AddTransport(MediaSection& m, const TransportParameters& t, bool first) {
  m.connection = Connection{};
  m.ice_ufrag = t.ice_ufrag;
  m.ice_pwd = t.ice_pwd;
  if (t.trickle) m.ice_options.push_back("trickle");
  m.fingerprints = t.fingerprints;
  m.setup = t.setup;
  if (first) {
    m.candidates = t.candidates;
    m.end_of_candidates = t.end_of_candidates;
  }
}

MediaSection DataSection(const DataSectionParameters& d) {
  MediaSection m;
  m.media = "application";
  // 9 is the discard port, a placeholder until ICE picks an address. It must not be 0, which would
  // mark the section as rejected.
  m.port = 9;
  m.mid = d.mid;
  // Here the m-line's format is the port itself: port 5000 gives "DTLS/SCTP 5000" plus
  // "a=sctpmap:5000 webrtc-datachannel 1024".
  if (d.form == SctpSdpForm::kSctpMap) {
    m.proto = std::string(kProtoDataChannelSctpMap);
    m.formats = {std::to_string(d.sctp_port)};
    m.sctpmap = SctpMap{d.sctp_port, std::string(kFormatDataChannel), d.streams};
    return m;
  }
  m.proto = std::string(kProtoDataChannel);
  m.formats = {std::string(kFormatDataChannel)};
  m.sctp_port = d.sctp_port;
  m.max_message_size = d.max_message_size;
  return m;
}

// The form of a data-channel section, or nothing for any other section.
std::optional<SctpSdpForm> DataForm(const MediaSection& m) {
  if (m.Kind() != MediaKind::kApplication) return std::nullopt;
  if (m.proto == kProtoDataChannel) return SctpSdpForm::kSctpPort;
  // The older protocol name can carry other applications, so the sctpmap has to name
  // webrtc-datachannel; "a=sctpmap:5001 bfcp 1" gives no form.
  if (m.proto == kProtoDataChannelSctpMap && m.sctpmap && m.sctpmap->app == kFormatDataChannel) {
    return SctpSdpForm::kSctpMap;
  }
  return std::nullopt;
}

MediaSection SendSection(const SendSectionParameters& v) {
  MediaSection m;
  m.media = "video";
  m.port = 9;
  m.proto = std::string(kProtoRtp);
  m.mid = v.mid;
  m.direction = v.direction;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;
  m.extmaps.push_back({v.mid_extension_id, std::nullopt, std::string(kMidExtensionUri), ""});
  for (const VideoCodec& c : v.codecs) {
    m.formats.push_back(std::to_string(c.payload_type));
    m.rtpmaps.push_back({c.payload_type, c.name, c.clock_rate, std::nullopt});
    if (!c.fmtp.empty()) m.fmtps.push_back({c.payload_type, c.fmtp});
    // Taken by value: the codec's payload type is stamped on a copy, and the caller's feedback
    // list stays as it was.
    for (RtcpFeedback f : c.feedback) {
      f.payload_type = c.payload_type;
      m.rtcp_feedback.push_back(std::move(f));
    }
  }
  // Stream, track and SSRC are announced just for a direction that sends. An inactive section
  // keeps its codecs and MID extension but names no source.
  if (v.direction == Direction::kSendOnly || v.direction == Direction::kSendRecv) {
    m.msids.push_back({v.stream_id.empty() ? "-" : v.stream_id, v.track_id});
    m.ssrcs.push_back({v.ssrc, "cname", v.cname});
    m.ssrcs.push_back({v.ssrc, "msid", (v.stream_id.empty() ? "-" : v.stream_id) + " " + v.track_id});
  }
  return m;
}

// Same codec for sending: name and clock rate, and for H.264 the
// packetization mode (absent means 0) and the profile (profile_idc and
// constraint flags; the level may differ).
bool SameCodec(const VideoCodec& ours, const RtpMap& map, const Fmtp* fmtp) {
  if (!base::EqualFold(ours.name, map.encoding) || ours.clock_rate != map.clock_rate) return false;
  if (!base::EqualFold(ours.name, "H264")) return true;
  // Our fmtp string is wrapped so that both sides go through the same parameter lookup.
  Fmtp mine{ours.payload_type, ours.fmtp};
  // A missing fmtp line and a missing key both give "". Lower case lets 42E01F and 42e01f compare
  // equal.
  auto param = [](const Fmtp* f, std::string_view key) {
    return f ? base::ToLowerAscii(f->Param(key).value_or("")) : std::string();
  };
  const std::string mode_a = param(&mine, "packetization-mode");
  const std::string mode_b = param(fmtp, "packetization-mode");
  if ((mode_a.empty() ? "0" : mode_a) != (mode_b.empty() ? "0" : mode_b)) return false;
  // The first four hex digits hold the profile and its constraint flags, the last two the level.
  // Cutting 42e01f and 42e034 to 42e0 makes them match. A value that is not six characters long
  // counts as absent.
  const std::string pl_a = param(&mine, "profile-level-id");
  const std::string pl_b = param(fmtp, "profile-level-id");
  // Without profile-level-id the default is 42000a, Baseline.
  const std::string a = pl_a.size() == 6 ? pl_a.substr(0, 4) : "4200";
  const std::string b = pl_b.size() == 6 ? pl_b.substr(0, 4) : "4200";
  if (a == b) return true;
  // Constrained Baseline is spelled 42e0 or 4240 (constraint_set1 marks it)
  // and is decoded by every Baseline decoder.
  auto constrained_baseline = [](const std::string& p) {
    // constraint_set1 is the second highest bit of the flags byte: 4, c and e are 0100, 1100 and
    // 1110 in binary, so it is set in each.
    return p == "42e0" || p == "4240" || p == "42c0";
  };
  // The test is one-sided because we are the sender: our 42e0 may go to a 4200 decoder, but our
  // 4200 is not offered to one that says 42e0.
  return constrained_baseline(a) && (constrained_baseline(b) || b == "4200");
}

}  // namespace

VideoCodec H264ConstrainedBaseline(std::uint8_t payload_type) {
  VideoCodec c;
  c.payload_type = payload_type;
  c.name = "H264";
  c.clock_rate = 90000;
  // In 42e01f, 42 is the Baseline profile, e0 the constraint flags and 1f the level: 31 in
  // decimal, meaning 3.1.
  c.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  c.feedback = {{std::nullopt, "nack", ""}, {std::nullopt, "nack", "pli"},
                {std::nullopt, "ccm", "fir"}};
  return c;
}

SessionDescription BuildOffer(const Origin& origin, const TransportParameters& t,
                              std::span<const LocalSection> sections) {
  SessionDescription s = Session(origin, t);
  Group bundle{"BUNDLE", {}};
  for (const LocalSection& l : sections) {
    MediaSection m = std::holds_alternative<DataSectionParameters>(l)
                         ? DataSection(std::get<DataSectionParameters>(l))
                         : SendSection(std::get<SendSectionParameters>(l));
    // Evaluated before the push below, so it is true for the first section and false afterwards.
    AddTransport(m, t, s.media.empty());
    bundle.mids.push_back(m.mid);
    s.media.push_back(std::move(m));
  }
  s.groups.push_back(std::move(bundle));
  return s;
}

NegotiatedSend ReadSendAnswer(const SessionDescription& answer,
                              const SendSectionParameters& ours) {
  // Starts out as rejected, so each early return below reports a rejection without further work.
  NegotiatedSend n;
  const MediaSection* m = answer.FindMedia(ours.mid);
  if (m == nullptr || m->port == 0 || m->Kind() != MediaKind::kVideo) return n;
  // The remote's formats form the outer loop, so its order of preference outranks the order of our
  // codecs.
  for (const std::string& f : m->formats) {
    std::uint8_t pt = 0;
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
    // The whole string must be a number that fits RTP's seven-bit payload type. "300" overflows
    // the byte, "96x" leaves a rest and "200" is above 127; such a format is skipped and the next
    // one tried.
    if (ec != std::errc() || end != f.data() + f.size() || pt > 127) continue;
    const RtpMap* map = m->FindRtpMap(pt);
    if (map == nullptr) continue;
    for (const VideoCodec& c : ours.codecs) {
      if (!SameCodec(c, *map, m->FindFmtp(pt))) continue;
      n.rejected = false;
      n.codec = c;
      // The answer may number the codec differently from our offer, and its number and feedback
      // replace ours.
      n.codec.payload_type = pt;
      n.codec.feedback = m->FeedbackFor(pt);
      break;
    }
    // The break above leaves just the codec loop; this one ends the search through the formats.
    if (!n.rejected) break;
  }
  if (n.rejected) return n;
  n.remote_direction = m->EffectiveDirection();
  for (const ExtMap& e : m->extmaps) {
    // The range check keeps the cast to one byte from changing the id.
    if (e.uri == kMidExtensionUri && e.id >= 1 && e.id <= 255) {
      n.mid_extension_id = static_cast<std::uint8_t>(e.id);
    }
  }
  for (const RtcpFeedback& f : n.codec.feedback) {
    // Plain "nack" asks for retransmission and "nack pli" for a new picture, so one does not imply
    // the other.
    if (f.type == "nack" && f.parameter.empty()) n.nack = true;
    if (f.type == "nack" && f.parameter == "pli") n.pli = true;
    if (f.type == "ccm" && f.parameter == "fir") n.fir = true;
  }
  return n;
}

base::Result<SessionDescription> BuildAnswer(const Origin& origin, const TransportParameters& t,
                                             const SessionDescription& offer,
                                             const DataSectionParameters& data,
                                             bool receive_video) {
  SessionDescription s = Session(origin, t);
  Group bundle{"BUNDLE", {}};
  bool have_data = false;
  for (const MediaSection& o : offer.media) {
    MediaSection m;
    const MediaKind kind = o.Kind();
    const std::optional<SctpSdpForm> form = DataForm(o);
    // have_data lets one data section through. A second one, one with port 0 or one without a
    // known form ends up in the rejecting branch.
    if (form && o.port != 0 && !have_data) {
      // The mid and form come from the offer; port, message size and stream count stay ours.
      DataSectionParameters d = data;
      d.mid = o.mid;
      d.form = *form;
      m = DataSection(d);
      have_data = true;
    } else if ((kind == MediaKind::kAudio || kind == MediaKind::kVideo) && o.port != 0 &&
               !o.formats.empty()) {
      m.media = o.media;
      m.port = 9;
      m.proto = o.proto;
      m.mid = o.mid;
      m.direction = Direction::kInactive;
      m.rtcp_mux = true;
      std::string f = o.formats.front();
      if (receive_video && kind == MediaKind::kVideo) {
        SendSectionParameters h264;
        h264.mid = o.mid;
        h264.codecs = {H264ConstrainedBaseline()};
        // The roles are swapped here: the offer is read as if it answered an H.264 section of ours
        // with the same mid, which yields the offer's payload type, feedback and extension id.
        const NegotiatedSend n = ReadSendAnswer(offer, h264);
        const Direction d = o.EffectiveDirection();
        if (!n.rejected && (d == Direction::kSendOnly || d == Direction::kSendRecv)) {
          f = std::to_string(n.codec.payload_type);
          m.direction = Direction::kRecvOnly;
          m.rtcp_rsize = o.rtcp_rsize;
          for (RtcpFeedback fb : n.codec.feedback) {
            // Feedback offered for all formats is thereby answered for the chosen payload type.
            fb.payload_type = n.codec.payload_type;
            m.rtcp_feedback.push_back(std::move(fb));
          }
          if (n.mid_extension_id) {
            m.extmaps.push_back({*n.mid_extension_id, std::nullopt, std::string(kMidExtensionUri), ""});
          }
        }
      }
      m.formats = {f};
      // f is by now either the first offered format or the H.264 pick, and the rtpmap and fmtp
      // lines must describe that one. A format that is no payload type goes without them.
      std::uint8_t pt = 0;
      const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), pt);
      if (ec == std::errc() && end == f.data() + f.size() && pt <= 127) {
        if (const RtpMap* r = o.FindRtpMap(pt)) m.rtpmaps.push_back(*r);
        if (const Fmtp* p = o.FindFmtp(pt)) m.fmtps.push_back(*p);
      }
    } else {
      // Rejected: port 0, the offered formats, and the mid so the answer's
      // sections still line up with the offer's.
      m.media = o.media;
      m.port = 0;
      m.proto = o.proto;
      // An m-line needs at least one format, so an empty list becomes a lone "0".
      m.formats = o.formats.empty() ? std::vector<std::string>{"0"} : o.formats;
      m.mid = o.mid;
      m.connection = Connection{};
      s.media.push_back(std::move(m));
      // Skips AddTransport and the group, since a rejected section takes no part in the bundle.
      continue;
    }
    // Asks the group, not s.media: if the offer starts with a rejected section, the candidates
    // must go on the first accepted one.
    AddTransport(m, t, bundle.mids.empty());
    bundle.mids.push_back(m.mid);
    s.media.push_back(std::move(m));
  }
  if (!have_data) return base::Error::Wrap("%w: no application section", ErrJsepUnusable);
  s.groups.push_back(std::move(bundle));
  return s;
}

base::Result<RemoteData> ReadRemoteData(const SessionDescription& s) {
  for (const MediaSection& m : s.media) {
    // The first section to pass this check settles the result. If it lacks credentials or a
    // fingerprint, later sections are not tried.
    if (m.Kind() != MediaKind::kApplication || m.port == 0) continue;
    RemoteData r;
    r.transport.ice_ufrag = s.EffectiveIceUfrag(m);
    r.transport.ice_pwd = s.EffectiveIcePwd(m);
    r.transport.ice_lite = s.ice_lite;
    // The struct defaults to true, so this must be cleared for a remote that does not list the
    // option.
    r.transport.trickle = false;
    for (const std::string& o : s.EffectiveIceOptions(m)) {
      if (o == "trickle") r.transport.trickle = true;
    }
    const auto fps = s.EffectiveFingerprints(m);
    r.transport.fingerprints.assign(fps.begin(), fps.end());
    // Absent setup reads as actpass, which NegotiateDtlsRole accepts from an offer but refuses
    // from an answer.
    r.transport.setup = s.EffectiveSetup(m).value_or(Setup::kActpass);
    r.transport.candidates = m.candidates;
    r.transport.end_of_candidates = m.end_of_candidates;
    r.data.mid = m.mid;
    r.data.form = DataForm(m).value_or(SctpSdpForm::kSctpPort);
    // The older form gives the port in a=sctpmap only.
    r.data.sctp_port = m.sctp_port.value_or(m.sctpmap ? m.sctpmap->port : kDefaultSctpPort);
    // An explicit 0, meaning no limit, is kept; just a missing attribute becomes 65536.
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
  // The role is derived from the same function that gives the answer's setup value, so the SDP and
  // the handshake agree.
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
    // holdconn asks for no connection yet, so it leaves the switch for the error below.
    case Setup::kHoldconn:
      break;
  }
  return ErrJsepSetup;
}

}  // namespace rtc
