/*
 * Finds who signed a file by verifying the detached CMS signature beside it, and writes such
 * signatures. The public queries differ in where the content comes from, a path or the executable
 * of a process, and then share verified_signer, which yields either a verified signer or nothing.
 * An absent or failing signature comes back as an empty value, while an unreadable file or process
 * is an error. Callers must keep those two outcomes apart.
 */
#include "platform/code_signature.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
// after pem.h, which cms.h needs for its PEM declarations
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>

namespace platform::code_signature {
namespace {

// Binds the OpenSSL free function at compile time, so the smart pointers carry no extra state.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Frees the stack alone and leaves its certificates, which is what a get0 result needs.
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_free(s); }

CmsPtr read_signature(const std::string& sig_path) {
  BioPtr in(BIO_new_file(sig_path.c_str(), "rb"));
  if (!in) return nullptr;
  CmsPtr cms(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
  // PEM is tried first. When that fails the file is rewound and read as DER, and the error queue
  // is cleared so that the failed attempt leaves nothing for later OpenSSL calls on this thread.
  if (cms) return cms;
  ERR_clear_error();
  BIO_reset(in.get());
  cms.reset(d2i_CMS_bio(in.get(), nullptr));
  ERR_clear_error();
  return cms;
}

// The signer of `content_path` per the signature at `sig_path` and the
// certificates the signature carries, or null when there is no valid signature.
struct Verified {
  CmsPtr cms;
  // Must not be used after cms is gone or freed separately.
  X509* signer = nullptr;  // owned by cms
};

Verified verified_signer(const std::string& content_path, const std::string& sig_path) {
  auto cms = read_signature(sig_path);
  if (!cms) return {};
  BioPtr data(BIO_new_file(content_path.c_str(), "rb"));
  StorePtr store(X509_STORE_new());
  if (!data || !store) return {};
  // The store stays empty because the signer's chain is not checked. CMS_BINARY turns off text
  // conversion of line endings, so the exact bytes count; sign_file passes the same flag.
  const int ok = CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr,
                            CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  ERR_clear_error();
  if (ok != 1) return {};
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> signers(CMS_get0_signers(cms.get()),
                                                                      free_x509_stack);
  if (!signers || sk_X509_num(signers.get()) < 1) return {};
  // With several signers, the first one stands for the file.
  X509* signer = sk_X509_value(signers.get(), 0);
  // Moving the owning pointer leaves the CMS object where it is, so signer stays valid.
  return Verified{std::move(cms), signer};
}

std::string thumbprint_of_cert(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return {};
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Two digits per byte, high half first: 0x3F gives "3F", and the 20 bytes of a SHA-1 give 40
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

// Thumbprint of the signer of `content_path`, or empty when there is no
// valid signature.
std::string thumbprint_of(const std::string& content_path, const std::string& sig_path) {
  auto v = verified_signer(content_path, sig_path);
  return v.signer ? thumbprint_of_cert(v.signer) : std::string();
}

std::string pem_of(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return {};
  char* p = nullptr;
  const long n = BIO_get_mem_data(out.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

Signer signer_of(const std::string& content_path, const std::string& sig_path) {
  auto v = verified_signer(content_path, sig_path);
  if (!v.signer) return {};
  Signer s;
  s.thumbprint = thumbprint_of_cert(v.signer);
  s.certificates_pem = pem_of(v.signer);
  // A get1 call hands out its own references, so here the certificates are freed along with the
  // stack. The signer is skipped in the loop because its PEM already stands first.
  if (STACK_OF(X509)* all = CMS_get1_certs(v.cms.get())) {
    for (int i = 0; i < sk_X509_num(all); ++i) {
      X509* c = sk_X509_value(all, i);
      if (X509_cmp(c, v.signer) != 0) s.certificates_pem += pem_of(c);
    }
    sk_X509_pop_free(all, X509_free);
  }
  return s;
}

}  // namespace

pid_t current_process_id() { return ::getpid(); }

std::string signature_path(const std::string& file) { return file + ".p7s"; }

Result<std::string> process_thumbprint(pid_t pid, std::string* path_out) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return fail("cannot read the executable of process " + std::to_string(pid));
  // readlink writes no terminating zero, so the length comes from its return value.
  std::string path(buf, static_cast<std::size_t>(n));
  if (path_out) *path_out = path;
  // Linux adds this suffix once the running file has been unlinked. A signature at the old path
  // may then belong to a replacement, so the process counts as unsigned.
  if (path.ends_with(" (deleted)")) return std::string();
  // The content is read through the /proc link, which opens the image that is running, while the
  // signature is looked up beside the path the link names.
  return thumbprint_of(exe, signature_path(path));
}

Result<Signer> process_signer(pid_t pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return fail("cannot read the executable of process " + std::to_string(pid));
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) return Signer{};
  return signer_of(exe, signature_path(path));
}

Result<Signer> file_signer(const std::string& file) {
  if (::access(file.c_str(), R_OK) != 0) return fail("cannot read " + file);
  return signer_of(file, signature_path(file));
}

Result<std::string> file_thumbprint(const std::string& file) {
  if (::access(file.c_str(), R_OK) != 0) return fail("cannot read " + file);
  return thumbprint_of(file, signature_path(file));
}

Result<void> sign_file(const std::string& file, const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  BioPtr data(BIO_new_file(file.c_str(), "rb"));
  if (!cert || !key || !data) return fail("cannot read the certificate, key or file");
  // CMS_DETACHED keeps the content out of the signature, so verification needs the file again.
  CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, data.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) return fail("signing failed");
  BioPtr out(BIO_new_file(signature_path(file).c_str(), "wb"));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return fail("cannot write the signature");
  return {};
}

}  // namespace platform::code_signature
