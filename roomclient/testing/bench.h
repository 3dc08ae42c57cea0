// The bench's room server (bancada/sala.mjs) as a child process driven by
// JSON lines, for the client's tests and benchmarks. POSIX only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/interop/partner.h"

#ifndef BANCADA_DIR
#error "BANCADA_DIR names the bench folder"
#endif

namespace roomclient::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Standard Base64 with padding. Three bytes form a 24-bit number that is cut into four 6-bit
// indexes: "Man" is 0x4d616e and gives "TWFu". One leftover byte gives two characters and "==", so
// "M" becomes "TQ=="; two leftover bytes give three characters and one "=".
inline std::string B64(std::string_view s) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The casts keep bytes above 0x7f from being sign-extended, which would spoil the higher bits
    // of v.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) |
                       (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (s.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const unsigned v =
        (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// The room server: commands answered by "ok" lines, events queued by type.
class Bench {
 public:
  Bench() : p_(std::string(BANCADA_DIR) + "/sala.mjs") {
    auto r = p_.Next("ready");
    // If the child does not report ready, url_ stays empty.
    if (r) url_ = (*r)["url"];
  }
  const std::string& url() const { return url_; }

  json Call(json cmd) {
    cmd["id"] = ++id_;
    p_.Send(cmd);
    // Takes the next "ok" line without comparing ids, so calls have to follow one another. After
    // 20 seconds without an answer the result is a null value.
    auto r = p_.Next("ok", 20s);
    return r ? *r : json();
  }
  std::string Token(const std::string& identity, const std::string& room = "sala") {
    return Call({{"t", "token"}, {"identity", identity}, {"room", room}})["token"];
  }
  std::optional<json> Next(const std::string& t, std::chrono::seconds limit = 20s) {
    return p_.Next(t, limit);
  }
  std::optional<json> NextWhere(const std::function<bool(const json&)>& match,
                                std::chrono::seconds limit = 20s) {
    return p_.NextWhere(match, limit);
  }
  // The next event of type t for identity.
  std::optional<json> NextFor(const std::string& t, const std::string& identity) {
    // Events of type t for other identities are consumed and dropped on the way. The time limit
    // applies to each event, not to the whole search.
    for (;;) {
      auto m = p_.Next(t);
      if (!m || (*m)["identity"] == identity) return m;
    }
  }

 private:
  rtc::interop::Partner p_;
  std::string url_;
  int id_ = 0;
};

}  // namespace roomclient::testing
