// SHA-256 on Windows: through the system's own cryptography API (CNG, bcrypt.dll).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <stdexcept>

#include "platform/hashing.h"

namespace klia {

// Holds the CNG algorithm provider and the hash object made from it. The destructor releases the
// hash before its provider, and skips a handle still null when the constructor threw partway.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

namespace {
void Check(NTSTATUS status, const char *what) {
  // Any negative NTSTATUS is an error, so success and informational codes pass.
  if (status < 0) throw std::runtime_error(std::string("SHA-256 (Windows CNG) failed in ") + what);
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  Check(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
        "BCryptOpenAlgorithmProvider");
  Check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0), "BCryptCreateHash");
}

Sha256::~Sha256() = default;

void Sha256::Update(const void *bytes, size_t count) {
  const auto *at = static_cast<const unsigned char *>(bytes);
  while (count > 0) {
    // BCryptHashData takes a ULONG length, so the input goes in pieces of at most 2^30 bytes: 3
    // GiB takes three calls, and a count of zero takes none.
    const ULONG piece = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    Check(BCryptHashData(state_->hash, const_cast<PUCHAR>(at), piece, 0), "BCryptHashData");
    at += piece;
    count -= piece;
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  // The output length passed is the digest's own size, which is 32 bytes for SHA-256.
  Check(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0), "BCryptFinishHash");
  return digest;
}

}  // namespace klia
