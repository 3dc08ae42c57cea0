// The signal connection: one WebSocket (ws, or wss with the certificate
// checked) carrying LiveKit signalling messages as binary protobuf frames.
//
// Join and Reconnect dial; Start starts the reader task, which hands every
// further message to the handler and, when the connection ends, reports
// on_close once. Resumes refused because the previous connection still
// holds the participant's slot (403 with "X-VEXA-Retomada: vaga_ocupada")
// are retried on a short fixed schedule.
//
// Threads: every method may be called from any thread. Handler calls run on
// the reader task (and, for a resume's first message, on the thread calling
// Reconnect), never under the transport's lock; a handler may call
// SendRequest but not Close (Close waits for the reader).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "roomclient/proto/livekit_rtc.pb.h"

namespace roomclient {

inline const base::Error ErrUrlNotProvided = base::Error::New("URL was not provided");
// Identity of "server url %q has no host" and other bad parameters.
inline const base::Error ErrInvalidParameter = base::Error::New("invalid parameter");
// Name resolution failed.
inline const base::Error ErrCouldNotDial = base::Error::New("could not dial signal connection");
inline const base::Error ErrNotConnected = base::Error::New("signal transport is not connected");
// Identity of "reconnect received leave, reason: %s".
inline const base::Error ErrReconnectLeave = base::Error::New("reconnect received leave");
// A frame that is not a SignalResponse, or a first message of the wrong kind.
inline const base::Error ErrInvalidMessageType = base::Error::New("invalid message type");
// The server refused the upgrade; the detail has the status and body.
inline const base::Error ErrHandshakeRejected = base::Error::New("signal handshake rejected");
// Validation answers (identities; the texts carry the server's words).
inline const base::Error ErrUnauthorized = base::Error::New("unauthorized");
inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrUnavailable = base::Error::New("unavailable");
inline const base::Error ErrValidation = base::Error::New("validation failed");

// A refused upgrade, read whole: found with Error::As<HandshakeRejection>().
struct HandshakeRejection final : base::ErrorDetail {
  int status = 0;
  // 403 with "X-VEXA-Retomada" equal to "vaga_ocupada" (blanks trimmed,
  // any case).
  bool slot_occupied = false;
  std::string body;
};

// The occupied-slot schedule: the waits before tries 2 to 6 of a resume.
inline constexpr std::array<std::chrono::milliseconds, 5> kOccupiedSlotWaits = {
    std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100),
    std::chrono::milliseconds(150), std::chrono::milliseconds(200)};

// What the connect query says of the client.
struct ConnectParams {
  bool auto_subscribe = true;
  // PEM certificates trusted for wss besides the system's (tests).
  std::string extra_ca_pem;
};

// The client identification sent in the query.
inline constexpr std::string_view kClientVersion = "2.20.0";
inline constexpr int kProtocolVersion = 17;
// The identifier the server knows for a C++ client.
inline constexpr std::string_view kSdk = "cpp";
// "windows" in the Windows build, the platform's own name elsewhere.
std::string_view OsName();

// The signal URL: "http…" turned into "ws…", path + "/rtc" (+ "/validate"
// for validation, scheme back to http(s)), and the query in its order:
// version, protocol, auto_subscribe, [reconnect=1, sid], sdk, os.
// ErrUrlNotProvided; ErrInvalidParameter ("server url %q has no host").
base::Result<std::string> SignalUrl(std::string_view url, const ConnectParams& params,
                                    bool reconnect, std::string_view sid, bool validate);

// GET …/rtc/validate with the join query and the Bearer token, at most
// `limit`: none for 200; ErrUnauthorized ("unauthorized: " + text) for 401,
// ErrNotFound for 404, ErrUnavailable ("unavailable: " + text) for 503,
// ErrValidation with the server's text otherwise; transport errors as they
// come.
base::Error Validate(const base::ContextPtr& ctx, std::string_view url, std::string_view token,
                     const ConnectParams& params,
                     std::chrono::milliseconds limit = std::chrono::seconds(3));

class SignalTransport {
 public:
  struct Handler {
    // Every message after the first, in order (reader task). Also a
    // resume's Leave or ReconnectResponse (the Reconnect caller's thread).
    std::function<void(const livekit::SignalResponse&)> on_message;
    // The reader ended: read error or closed connection. Not after Close.
    std::function<void()> on_close;
  };
  // Waits before the occupied-slot retries; tests record them instead of
  // sleeping. Default: ctx->Sleep(d).
  using Wait = std::function<base::Error(const base::ContextPtr& ctx, std::chrono::milliseconds d)>;

  explicit SignalTransport(Handler handler, Wait wait = nullptr);
  // Closes and waits for the reader.
  ~SignalTransport();
  SignalTransport(const SignalTransport&) = delete;
  SignalTransport& operator=(const SignalTransport&) = delete;

  // Dials once; the first message must be a JoinResponse (a Leave or any
  // other first message is ErrInvalidMessageType wrapped with its kind).
  base::Result<livekit::JoinResponse> Join(const base::ContextPtr& ctx, std::string_view url,
                                           std::string_view token, const ConnectParams& params);
  // Closes the current connection first, then dials a resume (6 tries when
  // sid is known, with the occupied-slot waits; 1 otherwise). A first Leave
  // goes to the handler and fails with ErrReconnectLeave; a
  // ReconnectResponse goes to the handler; anything else is kept for the
  // reader to hand over when it starts.
  base::Error Reconnect(const base::ContextPtr& ctx, std::string_view url, std::string_view token,
                        std::string_view sid, const ConnectParams& params);
  // Starts the reader; a second call does nothing.
  void Start();
  bool IsStarted() const;
  // Closes the connection and, if the reader runs, waits for it to end (not
  // from inside a handler).
  void Close();
  // One frame, under the transport's lock. ErrNotConnected with no
  // connection.
  base::Error SendRequest(const livekit::SignalRequest& message);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace roomclient
