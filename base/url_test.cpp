/*
 * Runs ParseUrl over one table of accepted and refused texts. An accepted row compares the whole
 * Url, so a slip in one field fails it. A refused row needs only an error that Is ErrUrl, whatever
 * the reason in it.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, ParseTable) {
  // want is filled by position and so depends on the field order of Url: scheme, host, ipv6, port,
  // authority, target. Refused rows leave it empty.
  const struct {
    std::string_view text;
    bool ok;
    Url want;
  } cases[] = {
      {"WSS://Motor.Exemplo:7880/rtc?a=1#f",
       true,
       {"wss", "motor.exemplo", false, 7880, "motor.exemplo:7880", "/rtc?a=1"}},
      {"https://zunto.exemplo/api/x",
       true,
       {"https", "zunto.exemplo", false, 0, "zunto.exemplo", "/api/x"}},
      {"http://127.0.0.1:8080?b=c",
       true,
       {"http", "127.0.0.1", false, 8080, "127.0.0.1:8080", "?b=c"}},
      {"http://[::1]:81", true, {"http", "::1", true, 81, "[::1]:81", ""}},
      {"ws://[2001:DB8::1]/x", true, {"ws", "2001:db8::1", true, 0, "[2001:db8::1]", "/x"}},
      {"ws://h:0080#frag", true, {"ws", "h", false, 80, "h:0080", ""}},
      {"ws://", true, {"ws", "", false, 0, "", ""}},
      {"ws://h:", true, {"ws", "h", false, 0, "h", ""}},
      {"ws:host", false, {}},
      {"host/rtc", false, {}},
      {"://host", false, {}},
      {"1ws://host", false, {}},
      {"w s://host", false, {}},
      {"ws://u@host", false, {}},
      {"ws://u:p@host/x", false, {}},
      {"ws://host:0", false, {}},
      {"ws://host:65536", false, {}},
      {"ws://host:8a", false, {}},
      {"ws://host:1:2", false, {}},
      {"ws://[::1", false, {}},
      {"ws://[::1]x", false, {}},
      {"ws://[zz]/", false, {}},
      {"ws://h\xC3\xA1", false, {}},
      {"ws://a b", false, {}},
  };
  for (const auto& c : cases) {
    const Result<Url> u = ParseUrl(c.text);
    // ASSERT ends the test here on a mismatch, so a text accepted by mistake is not compared with
    // an empty want.
    ASSERT_EQ(u.ok(), c.ok) << c.text;
    if (u.ok()) {
      EXPECT_EQ(*u, c.want) << c.text;
    } else {
      EXPECT_TRUE(u.error().Is(ErrUrl)) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
