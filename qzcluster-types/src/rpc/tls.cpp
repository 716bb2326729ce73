/*
 * Checks one side's TLS files before they are used, and reads a peer's name from a call's
 * authentication context. load_tls reads the three files into memory, lets OpenSSL parse and
 * compare them there, and hands the texts over only after the last check, so the caller gets a
 * complete set or an error. Failure texts draw on OpenSSL's error queue, which is emptied between
 * steps so that one step's failure is not reported as another's.
 */
#include "rpc/tls.hpp"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qz::types::rpc {

namespace {

// The free function is a template argument, so the deleter holds no state.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;

// OpenSSL's reason for the last failure, its error queue emptied.
std::string openssl_reason(std::string fallback) {
  // This takes the oldest entry of the queue, so the queue must be empty before the step whose
  // failure is reported.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : fallback;
}

qz::Result<std::string> read_file(const std::string& what, const std::string& path) {
  if (path.empty()) return qz::fail("TLS " + what + " file: no path given");
  std::ifstream in(path, std::ios::binary);
  if (!in) return qz::fail("TLS " + what + " file " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return qz::fail("TLS " + what + " file " + path + ": " + std::strerror(errno));
  return text.str();
}

// The BIO reads the string in place without a copy, so the string must outlive it unchanged.
Bio memory_bio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

}  // namespace

qz::Result<TlsMaterial> load_tls(const TlsFiles& files) {
  TlsMaterial out;
  auto ca = read_file("CA", files.ca_file);
  if (!ca) return std::unexpected(ca.error());
  auto cert = read_file("certificate", files.cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_file("key", files.key_file);
  if (!key) return std::unexpected(key.error());
  ERR_clear_error();

  Store store(X509_STORE_new());
  int cas = 0;
  {
    Bio bio = memory_bio(*ca);
    while (Cert c{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      // The store takes its own reference, so freeing `c` after each round is fine.
      X509_STORE_add_cert(store.get(), c.get());
      ++cas;
    }
    ERR_clear_error();  // the end of the file reads as a failure
  }
  if (cas == 0) return qz::fail("TLS CA file " + files.ca_file + ": no PEM certificate in it");

  Bio cert_bio = memory_bio(*cert);
  Cert own(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!own)
    return qz::fail("TLS certificate file " + files.cert_file + ": no PEM certificate in it (" +
                    openssl_reason("unreadable") + ")");

  Bio key_bio = memory_bio(*key);
  Key pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!pkey)
    return qz::fail("TLS key file " + files.key_file + ": no PEM private key in it (" +
                    openssl_reason("unreadable") + "; a key protected by a pass phrase is not read)");
  // Compares the public key in the certificate with that of the private key.
  if (X509_check_private_key(own.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return qz::fail("TLS key file " + files.key_file + ": not the key of the certificate in " + files.cert_file);
  }

  // No intermediate certificates are passed (the nullptr), so the issuers must be found in the CA
  // file.
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), own.get(), nullptr) != 1)
    return qz::fail("TLS certificate file " + files.cert_file + ": cannot be checked (" +
                    openssl_reason("out of memory") + ")");
  if (X509_verify_cert(ctx.get()) != 1) {
    // Verification leaves its reason in the context, not in the error queue; an expired
    // certificate fails here too.
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return qz::fail("TLS certificate file " + files.cert_file + ": not accepted by the CA in " + files.ca_file +
                    " (" + X509_verify_cert_error_string(err) + ")");
  }
  // Moved only now, because the BIOs above read from these strings.
  out.ca_pem = std::move(*ca);
  out.cert_pem = std::move(*cert);
  out.key_pem = std::move(*key);
  return out;
}

std::optional<std::string> certificate_name(const grpc::AuthContext& auth) {
  // The loop returns in its first round, so only the first URI counts and the common name below is
  // reached only without one.
  for (const grpc::string_ref& uri : auth.FindPropertyValues(GRPC_PEER_URI_PROPERTY_NAME)) {
    std::string name(uri.data(), uri.size());
    constexpr std::string_view kUuidUrn = "urn:uuid:";
    // The strict `>` keeps a name that is nothing but the prefix whole, instead of making it
    // empty.
    if (name.size() > kUuidUrn.size() && name.compare(0, kUuidUrn.size(), kUuidUrn) == 0)
      name.erase(0, kUuidUrn.size());
    return name;
  }
  for (const grpc::string_ref& cn : auth.FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME))
    return std::string(cn.data(), cn.size());
  return std::nullopt;
}

}  // namespace qz::types::rpc
