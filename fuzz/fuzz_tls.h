// The server end of a TLS connection over a socketpair, for the transports that read over TLS:
// it completes the handshake, writes the fuzz input as application data, closes its side, and
// reads whatever the client writes back until the client is gone.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "net/connect.h"
#include "net/tls.h"

namespace nolv::fuzz {

// One key and self-signed certificate for the whole run: a handshake per input is cost enough.
inline SSL_CTX* tls_server_context() {
  static SSL_CTX* context = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (key == nullptr || made == nullptr || SSL_CTX_use_certificate(made, cert) != 1 ||
        SSL_CTX_use_PrivateKey(made, key) != 1) {
      __builtin_trap();
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return made;
  }();
  return context;
}

class TlsFedStream {
 public:
  explicit TlsFedStream(std::span<const std::uint8_t> input) : input_(input.begin(), input.end()) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    peer_ = fds[1];
    server_ = std::thread([this] { serve(); });
    auto connected = tls_connect(UniqueFd(fds[0]), "localhost:1", true);
    if (!connected) __builtin_trap();  // the handshake with our own server must succeed
    stream = std::move(connected).value();
  }
  ~TlsFedStream() {
    server_.join();
    ::close(peer_);
  }
  TlsFedStream(const TlsFedStream&) = delete;
  TlsFedStream& operator=(const TlsFedStream&) = delete;

  // Dropped by the caller before the destructor runs: its closing is what ends the server.
  std::shared_ptr<TlsStream> stream;

 private:
  void serve() {
    // The client may be gone while this still writes: the write fails instead of ending the run.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(tls_server_context());
    SSL_set_fd(ssl, peer_);
    if (SSL_accept(ssl) == 1) {
      std::size_t sent = 0;
      while (sent < input_.size()) {
        const int n =
            SSL_write(ssl, input_.data() + sent,
                      static_cast<int>(std::min<std::size_t>(input_.size() - sent, 4096)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
      std::uint8_t sink[4096];
      while (SSL_read(ssl, sink, sizeof sink) > 0) {
      }
    }
    SSL_free(ssl);
    ::shutdown(peer_, SHUT_RDWR);
  }

  std::vector<std::uint8_t> input_;
  int peer_ = -1;
  std::thread server_;
};

}  // namespace nolv::fuzz
