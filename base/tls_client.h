// The set-up every TLS client of this system shares (HTTPS to the portal,
// TURN over TLS, the room's secure WebSocket): the system's trusted roots
// (plus PEM roots a test adds), the server's chain verified, TLS 1.2 or
// newer, and the server's name or IP address checked against its
// certificate, with SNI for names only (RFC 6066 section 3: never for IP
// literals).
//
// It works on OpenSSL handles, so Boost.Asio's ssl::context::native_handle()
// and ssl::stream::native_handle() take it as they are:
//
//   ssl::context ctx(ssl::context::tls_client);
//   if (base::Error e = base::tls::ConfigureClient(ctx.native_handle(), extra)) ...
//   ssl::stream<tcp::socket> s(io, ctx);
//   if (base::Error e = base::tls::SetPeerName(s.native_handle(), host)) ...
#pragma once

#include <openssl/types.h>

#include <string_view>

#include "base/error.h"

namespace base::tls {

// The system's trusted roots could not be loaded.
inline const Error ErrTlsTrustStore = Error::New("tls: system trust store unavailable");
// The extra roots hold no PEM certificate, or a damaged one.
inline const Error ErrTlsExtraRoots = Error::New("tls: invalid extra trusted certificates");
// An empty host, one with a NUL, or one OpenSSL refuses (SNI is at most 255
// bytes).
inline const Error ErrTlsPeerName = Error::New("tls: invalid server name");
// OpenSSL refused a setting (no memory, a null handle).
inline const Error ErrTlsSetup = Error::New("tls: client set-up failed");

// Adds the operating system's trusted roots to store: the one place a
// platform's trust store plugs in. ErrTlsTrustStore.
Error AddSystemRoots(X509_STORE* store);

// Makes ctx a verifying client: peer verification, TLS 1.2 at least, and
// the system's roots plus the PEM certificates in extra_ca_pem. Without
// extra roots every context shares one store loaded once per process
// (loading takes about 20 ms); with them the context gets a store of its
// own. ErrTlsTrustStore, ErrTlsExtraRoots, ErrTlsSetup.
Error ConfigureClient(SSL_CTX* ctx, std::string_view extra_ca_pem = {});

// Before the handshake, the server ssl must prove to be. An IPv4 or IPv6
// literal (without brackets): its certificate must name that address and no
// SNI is sent. Any other host is a DNS name: sent as SNI, and the
// certificate must name it (a wildcard only as a whole left-most label).
// ErrTlsPeerName, ErrTlsSetup.
Error SetPeerName(SSL* ssl, std::string_view host);

}  // namespace base::tls
