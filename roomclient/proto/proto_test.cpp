// The expected bytes are written from the protobuf wire format by hand: a tag
// is (field number << 3 | wire type), 0 = varint and 2 = length-delimited.
#include "roomclient/proto/livekit_models.pb.h"
#include "roomclient/proto/livekit_rtc.pb.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace livekit {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Wire(std::vector<unsigned char> b) { return std::string(b.begin(), b.end()); }

std::unique_ptr<Message> Ping() {
  auto m = std::make_unique<SignalRequest>();
  m->set_ping(1'700'000'000'000);
  return m;
}

std::unique_ptr<Message> UserData() {
  auto m = std::make_unique<DataPacket>();
  auto* u = m->mutable_user();
  u->set_payload("hi");
  u->set_topic("tela");
  u->add_destination_identities("fone");
  m->add_destination_identities("fone");
  m->set_sequence(1);
  return m;
}

std::unique_ptr<Message> ServerLeave() {
  auto m = std::make_unique<SignalResponse>();
  auto* l = m->mutable_leave();
  l->set_action(LeaveRequest::RECONNECT);
  l->set_reason(SIGNAL_CLOSE);
  l->set_can_reconnect(true);
  return m;
}

std::unique_ptr<Message> Trickle() {
  auto m = std::make_unique<SignalRequest>();
  m->mutable_trickle()->set_candidateinit("cand");
  m->mutable_trickle()->set_target(SUBSCRIBER);
  return m;
}

std::unique_ptr<Message> OnlyOneSubscriber() {
  auto m = std::make_unique<SignalRequest>();
  auto* tp = m->mutable_subscription_permission()->add_track_permissions();
  tp->set_participant_identity("fone");
  tp->set_all_tracks(true);
  return m;
}

std::unique_ptr<Message> ScreenTrack() {
  auto m = std::make_unique<SignalRequest>();
  auto* t = m->mutable_add_track();
  t->set_cid("TR_a");
  t->set_name("tela-do-pc");
  t->set_type(VIDEO);
  t->set_width(1920);
  t->set_height(1080);
  t->set_source(SCREEN_SHARE);
  auto* layer = t->add_layers();
  layer->set_quality(HIGH);
  layer->set_width(1920);
  layer->set_height(1080);
  auto* codec = t->add_simulcast_codecs();
  codec->set_codec("video/H264");
  codec->set_cid("TR_a");
  t->set_encryption(Encryption::GCM);
  return m;
}

TEST(LivekitProto, BinaryFormMatchesHandWrittenBytes) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Message>()> make;
    std::string wire;
  } cases[] = {
      // ping (14, varint) = 1 700 000 000 000
      {"ping", Ping, Wire({0x70, 0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31})},
      {"user data packet", UserData,
       Wire({0x12, 0x10}) +               // user (2), 16 bytes:
           Wire({0x12, 0x02}) + "hi" +    //   payload (2)
           Wire({0x22, 0x04}) + "tela" +  //   topic (4)
           Wire({0x32, 0x04}) + "fone" +  //   destination_identities (6)
           Wire({0x2a, 0x04}) + "fone" +  // destination_identities (5)
           Wire({0x80, 0x01, 0x01})},     // sequence (16) = 1; kind RELIABLE is the default
      {"leave", ServerLeave,
       Wire({
           0x42, 0x06,  // leave (8), 6 bytes:
           0x08, 0x01,  //   can_reconnect (1)
           0x10, 0x09,  //   reason (2) = SIGNAL_CLOSE
           0x18, 0x02,  //   action (3) = RECONNECT
       })},
      {"trickle", Trickle,
       Wire({0x1a, 0x08}) +               // trickle (3), 8 bytes:
           Wire({0x0a, 0x04}) + "cand" +  //   candidateInit (1)
           Wire({0x10, 0x01})},           //   target (2) = SUBSCRIBER
      {"subscription permission", OnlyOneSubscriber,
       Wire({0x5a, 0x0a}) +               // subscription_permission (11), 10 bytes:
           Wire({0x12, 0x08}) +           //   track_permissions (2), 8 bytes:
           Wire({0x10, 0x01}) +           //     all_tracks (2)
           Wire({0x22, 0x04}) + "fone"},  //     participant_identity (4)
      {"add track", ScreenTrack,
       Wire({0x22, 0x3c}) +                     // add_track (4), 60 bytes:
           Wire({0x0a, 0x04}) + "TR_a" +        //   cid (1)
           Wire({0x12, 0x0a}) + "tela-do-pc" +  //   name (2)
           Wire({0x18, 0x01}) +                 //   type (3) = VIDEO
           Wire({0x20, 0x80, 0x0f}) +           //   width (4) = 1920
           Wire({0x28, 0xb8, 0x08}) +           //   height (5) = 1080
           Wire({0x40, 0x03}) +                 //   source (8) = SCREEN_SHARE
           Wire({0x4a, 0x08}) +                 //   layers (9), 8 bytes:
           Wire({0x08, 0x02}) +                 //     quality (1) = HIGH
           Wire({0x10, 0x80, 0x0f}) +           //     width (2)
           Wire({0x18, 0xb8, 0x08}) +           //     height (3)
           Wire({0x52, 0x12}) +                 //   simulcast_codecs (10), 18 bytes:
           Wire({0x0a, 0x0a}) + "video/H264" +  //     codec (1)
           Wire({0x12, 0x04}) + "TR_a" +        //     cid (2)
           Wire({0x70, 0x01})},                 //   encryption (14) = GCM
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = c.make();
    EXPECT_EQ(want->SerializeAsString(), c.wire);
    std::unique_ptr<Message> got(want->New());
    ASSERT_TRUE(got->ParseFromString(c.wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *want)) << got->DebugString();
  }
}

TEST(LivekitProto, ServerLeaveParsesToItsAction) {
  SignalResponse r;
  ASSERT_TRUE(r.ParseFromString(Wire({0x42, 0x06, 0x08, 0x01, 0x10, 0x09, 0x18, 0x02})));
  ASSERT_EQ(r.message_case(), SignalResponse::kLeave);
  EXPECT_EQ(r.leave().action(), LeaveRequest::RECONNECT);
  EXPECT_EQ(r.leave().reason(), SIGNAL_CLOSE);
  EXPECT_TRUE(r.leave().can_reconnect());
  // The reason's name goes into error texts.
  EXPECT_EQ(DisconnectReason_Name(r.leave().reason()), "SIGNAL_CLOSE");
}

TEST(LivekitProto, UnknownMembersAreSkipped) {
  // A speaker update (3) is a oneof member left out of our definitions.
  DataPacket p;
  ASSERT_TRUE(p.ParseFromString(Wire({0x1a, 0x02, 0x0a, 0x00, 0x22, 0x01, 'x'})));
  EXPECT_EQ(p.value_case(), DataPacket::VALUE_NOT_SET);
  EXPECT_EQ(p.participant_identity(), "x");
}

TEST(LivekitProto, DataPacketFromJsonText) {
  DataPacket p;
  auto st = google::protobuf::util::JsonStringToMessage(
      R"({"user":{"payload":"aGk=","topic":"tela"},"participantIdentity":"x"})", &p);
  ASSERT_TRUE(st.ok()) << st.ToString();
  ASSERT_EQ(p.value_case(), DataPacket::kUser);
  EXPECT_EQ(p.user().payload(), "hi");
  ASSERT_TRUE(p.user().has_topic());
  EXPECT_EQ(p.user().topic(), "tela");
  EXPECT_EQ(p.participant_identity(), "x");
  EXPECT_EQ(p.kind(), DataPacket::RELIABLE);

  // Newer senders may add members we do not define.
  google::protobuf::util::JsonParseOptions lenient;
  lenient.ignore_unknown_fields = true;
  DataPacket q;
  st = google::protobuf::util::JsonStringToMessage(
      R"({"kind":"LOSSY","speaker":{"speakers":[]},"participantIdentity":"y"})", &q, lenient);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(q.kind(), DataPacket::LOSSY);
  EXPECT_EQ(q.participant_identity(), "y");
}

TEST(LivekitProto, JsonNamesKeepThePublishedSpelling) {
  TrickleRequest t;
  t.set_candidateinit("cand");
  t.set_target(SUBSCRIBER);
  std::string out;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(t, &out).ok());
  EXPECT_EQ(out, R"({"candidateInit":"cand","target":"SUBSCRIBER"})");
}

}  // namespace
}  // namespace livekit
