// coturn with a TLS listener on 127.0.0.1 and a self-signed certificate made
// for the run, for the turns: tests. POSIX only, like partner.h.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "rtc/interop/partner.h"

namespace rtc::interop {

// A self-signed EC P-256 certificate for 127.0.0.1, written as PEM files.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCert() = default;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  ~TestCert() {
    // Both calls accept null, so an object whose Make was never called or stopped early is still
    // freed correctly.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  bool Make(const std::string& cert_file, const std::string& key_file) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return false;
    // The field counts from zero, so 2 means X.509 v3, the version that may carry the extension
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so a small clock difference does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match an IP address against the IP entries of this extension, so the common name
    // alone would not do. The context above names cert as both issuer and subject.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    if (san == nullptr) return false;
    // X509_add_ext stores a copy (-1 appends it), so our own extension is freed right after.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above. The result is the
    // signature's length, or 0 on failure.
    if (X509_sign(cert, key, EVP_sha256()) == 0) return false;
    FILE* c = fopen(cert_file.c_str(), "w");
    FILE* k = fopen(key_file.c_str(), "w");
    // The key is written without a cipher, so the server can load it without a passphrase. If
    // either file failed to open, nothing is written and the one that did open is still closed
    // below.
    const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
                    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) fclose(c);
    if (k != nullptr) fclose(k);
    return ok;
  }
};

// coturn with a TLS listener, the same user and realm as TurnServer.
class TlsTurnServer {
 public:
  TlsTurnServer() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/rtc-turn-tls-XXXXXX";
    // Each early return leaves ready_ false and pid_ at -1; here dir_ also stays empty, so the
    // destructor removes nothing.
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    if (!cert.Make(dir_ + "/cert.pem", dir_ + "/key.pem")) return;
    const int probe = LoopbackUdpSocket();
    port_ = PortOf(probe);
    close(probe);
    // The TLS listener runs over TCP, whose ports are separate from UDP's, so it gets its own
    // probe. Binding port 0 lets the kernel choose, getsockname reads the choice back into a, and
    // closing frees the number for the server.
    const int tprobe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(tprobe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(tprobe, reinterpret_cast<sockaddr*>(&a), &n);
    tls_port_ = ntohs(a.sin_port);
    close(tprobe);
    std::uint16_t low = 0;
    // Looks for ten free UDP ports in a row for the relay. The start depends on port_ and lies in
    // 20000..48999: port_ 45000 gives 20000 + 16000 = 36000, and the next try is 36097. low stays
    // 0 until a whole block is free.
    for (std::uint16_t base = static_cast<std::uint16_t>(20000 + port_ % 29000);
         low == 0 && base < 60000; base += 97) {
      bool free = true;
      // Tests base to base + 9, the same ten ports passed as min-port and max-port, and stops at
      // the first one taken.
      for (std::uint16_t p = base; p < base + 10 && free; ++p) {
        const int s = LoopbackUdpSocket(p);
        free = s >= 0;
        if (s >= 0) close(s);
      }
      if (free) low = base;
    }
    pid_ = Spawn({"turnserver",
                  "-n",
                  "--listening-ip=127.0.0.1",
                  "--relay-ip=127.0.0.1",
                  "--listening-port=" + std::to_string(port_),
                  "--tls-listening-port=" + std::to_string(tls_port_),
                  "--allow-loopback-peers",
                  "--lt-cred-mech",
                  std::string("--user=") + TurnServer::kUser + ":" + TurnServer::kPass,
                  "--realm=ruvo.teste",
                  "--no-cli",
                  "--no-dtls",
                  "--cert=" + dir_ + "/cert.pem",
                  "--pkey=" + dir_ + "/key.pem",
                  "--min-port=" + std::to_string(low),
                  "--max-port=" + std::to_string(low + 9),
                  "--userdb=" + dir_ + "/turndb",
                  "--pidfile=" + dir_ + "/pid",
                  "--log-file=stdout",
                  "--simple-log"},
                 {}, -1, -1, nullptr);
    ready_ = pid_ > 0 && WaitListening();
  }
  ~TlsTurnServer() {
    // The server is stopped first, since its certificate, key, database and pid file live in the
    // directory removed next.
    Stop(pid_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string url() const { return "turns:127.0.0.1:" + std::to_string(tls_port_); }
  // The certificate signed itself, so this same text serves as the CA a client has to be given.
  // Reads the file anew on each call.
  std::string cert_pem() const {
    std::ifstream in(dir_ + "/cert.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestCert cert;

 private:
  // The TLS listener accepts TCP connections.
  bool WaitListening() const {
    // Up to 100 tries with 50 ms between them, about 5 s of waiting. Each try uses a new socket
    // and only connects; no TLS handshake is made.
    for (int i = 0; i < 100; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = Loopback(tls_port_);
      const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string dir_;
  std::uint16_t port_ = 0, tls_port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace rtc::interop
