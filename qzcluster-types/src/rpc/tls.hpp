#pragma once
// Mutual TLS of the transport: the files a server or a channel is given,
// their check, and the name a peer's certificate gives its holder.
//
// Both sides hold a certificate signed by the same CA. A server with TLS
// asks every caller for its certificate and refuses the handshake without
// one that the CA signed; the handler then learns the name the caller's
// certificate gives it (certificate_name). A channel with TLS shows its own
// certificate and accepts only a server whose certificate the CA signed and
// that names the identity the channel expects at that address.
//
// The name a certificate gives its holder: its first URI subject
// alternative name, a leading "urn:uuid:" taken off; without a URI name,
// its subject's common name (CN).

#include <optional>
#include <string>

#include "common/error.hpp"

namespace grpc {
class AuthContext;
}

namespace qz::types::rpc {

// PEM files: the CA that signs every certificate of the cluster, this
// side's own certificate, and its private key.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

// The contents of TlsFiles, checked.
struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// Reads the three files and checks them: each is readable and holds what
// it should in PEM (one or more CA certificates; a certificate; a private
// key), the key belongs to the certificate, and the CA signed the
// certificate. A failure names the file: "TLS certificate file <path>: ...".
qz::Result<TlsMaterial> load_tls(const TlsFiles& files);

// The name the peer's certificate gives it (see above), from the call's
// authentication context; none without a certificate.
std::optional<std::string> certificate_name(const grpc::AuthContext& auth);

}  // namespace qz::types::rpc
