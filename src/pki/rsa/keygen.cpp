#include "pki/rsa/keygen.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pki/ossl/error.h"
#include "pki/rsa/constant_time.h"
#include "pki/rsa/prime_search.h"

namespace pki::rsa {
namespace {

constexpr const char* kKeygenFailed = "rsa: key generation failed";
constexpr const char* kNoUsablePair = "rsa: key generation found no usable prime pair";

// Prime pairs drawn for one key at most. AssembleKey turns a pair down only
// in cases that are all but impossible, so that a second draw already points
// to a fault.
constexpr int kMaxPairs = 4;

__extension__ typedef unsigned __int128 Uint128;

// x mod e for x < 2^64, by the reciprocal floor(2^64 / e): no division, whose
// time would depend on x.
uint64_t ModE(uint64_t x) {
  constexpr uint64_t kReciprocal = ~uint64_t{0} / kPublicExponent;
  const uint64_t q = static_cast<uint64_t>((Uint128{x} * kReciprocal) >> 64);
  uint64_t r = x - q * kPublicExponent;
  r -= kPublicExponent & MaskIf(r >= kPublicExponent);
  return r;
}

// Little-endian words of a secret number, in a buffer wiped when freed.
class SecretWords {
 public:
  explicit SecretWords(size_t size) : words_(size) {}
  ~SecretWords() { OPENSSL_cleanse(words_.data(), words_.size() * sizeof(uint64_t)); }
  SecretWords(const SecretWords&) = delete;
  SecretWords& operator=(const SecretWords&) = delete;
  std::vector<uint64_t>& get() { return words_; }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words_.data()); }
  int byte_size() const { return static_cast<int>(words_.size() * sizeof(uint64_t)); }

 private:
  std::vector<uint64_t> words_;
};

// d = e^-1 mod lambda without Euclid's algorithm, whose steps depend on the
// numbers: with x = lambda^-1 mod e (Fermat's little theorem, e being prime),
// 1 + lambda * (e - x) is a multiple of e, and d = (1 + lambda * (e - x)) / e
// satisfies e * d = 1 mod lambda and d < lambda. The division is exact, so it
// runs from the lowest word up by multiplication with e^-1 mod 2^64.
// Returns false when lambda is a multiple of e (no inverse), true after
// setting `d`; nullopt when OpenSSL failed.
std::optional<bool> InverseOfE(const BIGNUM* lambda, int bits, BIGNUM* d) {
  const size_t words = static_cast<size_t>(bits) / 64 + 2;
  SecretWords l(words), n(words);
  if (BN_bn2lebinpad(lambda, l.bytes(), l.byte_size()) < 0) return std::nullopt;
  // lambda mod e, 32 bits at a time from the top.
  uint64_t r = 0;
  for (size_t i = words; i-- > 0;) {
    r = ModE(r << 32 | l.get()[i] >> 32);
    r = ModE(r << 32 | (l.get()[i] & 0xFFFFFFFF));
  }
  // A multiple of e: the verdict on this pair of primes.
  if (Declassified(r == 0)) return false;
  // x = r^(e - 2) mod e, over the public bits of e - 2.
  uint64_t x = 1;
  for (int bit = 16; bit >= 0; --bit) {
    x = ModE(x * x);
    if ((kPublicExponent - 2) >> bit & 1) x = ModE(x * r);
  }
  // n = lambda * (e - x) + 1.
  uint64_t carry = 1;
  for (size_t i = 0; i < words; ++i) {
    const Uint128 sum = Uint128{l.get()[i]} * (kPublicExponent - x) + carry;
    n.get()[i] = static_cast<uint64_t>(sum);
    carry = static_cast<uint64_t>(sum >> 64);
  }
  // n / e, exactly: each word of the quotient is the word left times e^-1.
  uint64_t inverse = kPublicExponent;  // e * e = 1 mod 8; each step doubles the bits that are right
  for (int step = 0; step < 5; ++step) inverse *= 2 - kPublicExponent * inverse;
  uint64_t borrow = 0;
  for (size_t i = 0; i < words; ++i) {
    const uint64_t word = n.get()[i];
    const uint64_t left = word - borrow;
    borrow = static_cast<uint64_t>(left > word);
    const uint64_t q = left * inverse;
    n.get()[i] = q;
    borrow += static_cast<uint64_t>((Uint128{q} * kPublicExponent) >> 64);
  }
  OPENSSL_cleanse(&x, sizeof x);
  OPENSSL_cleanse(&r, sizeof r);
  if (BN_lebin2bn(n.bytes(), n.byte_size(), d) == nullptr) return std::nullopt;
  return true;
}

// Builds the key from two confirmed primes. Returns no key when the primes
// must be drawn again: e has no inverse modulo lcm(p - 1, q - 1), or d is not
// above 2^(bits/2) (both all but impossible).
base::Result<std::optional<PrivateKey>> AssembleKey(int bits, SecretBignumPtr p, SecretBignumPtr q) {
  // The larger prime first, as is customary; the key format requires no
  // order. Which of the two is larger says nothing about either: they were
  // drawn independently.
  if (Declassified(BN_cmp(p.get(), q.get()) < 0)) std::swap(p, q);
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q.get(), BN_FLG_CONSTTIME);

  BnCtxPtr ctx(BN_CTX_secure_new());
  PrivateKey key;
  key.n.reset(BN_new());
  key.e.reset(BN_new());
  key.d = NewSecretBignum();
  key.dp = NewSecretBignum();
  key.dq = NewSecretBignum();
  key.qinv = NewSecretBignum();
  SecretBignumPtr p1 = NewSecretBignum(), q1 = NewSecretBignum(), p2 = NewSecretBignum(),
                  gcd = NewSecretBignum(), product = NewSecretBignum(), lcm = NewSecretBignum();
  BignumPtr d_floor(BN_new());
  if (!ctx || !key.n || !key.e || !key.d || !key.dp || !key.dq || !key.qinv || !p1 || !q1 || !p2 || !gcd ||
      !product || !lcm || !d_floor || !BN_set_word(key.e.get(), kPublicExponent) ||
      !BN_set_bit(d_floor.get(), bits / 2) || !BN_mul(key.n.get(), p.get(), q.get(), ctx.get())) {
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  // n is the public key: public from here on.
  {
    std::vector<unsigned char> octets((static_cast<size_t>(bits) + 7) / 8);
    if (BN_bn2binpad(key.n.get(), octets.data(), static_cast<int>(octets.size())) < 0) {
      return std::optional<PrivateKey>();  // more than `bits` bits: impossible, see below
    }
    Declassify(octets.data(), octets.size());
    if (BN_bin2bn(octets.data(), static_cast<int>(octets.size()), key.n.get()) == nullptr) {
      return base::MakeError(ossl::ErrorText(kKeygenFailed));
    }
  }
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get())) {
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  // Two primes with their top two bits set always give exactly `bits` bits.
  if (BN_num_bits(key.n.get()) != bits) return std::optional<PrivateKey>();

  // d = e^-1 mod lcm(p - 1, q - 1).
  const std::optional<bool> inverted = InverseOfE(lcm.get(), bits, key.d.get());
  if (!inverted) return base::MakeError(ossl::ErrorText(kKeygenFailed));
  if (!*inverted) return std::optional<PrivateKey>();
  // The verdict on d's size; both ways are all but impossible.
  if (Declassified(BN_cmp(key.d.get(), d_floor.get()) <= 0)) return std::optional<PrivateKey>();

  // qInv = q^(p - 2) mod p, by Fermat's little theorem with the constant-time
  // exponentiation, in place of Euclid's algorithm.
  if (!BN_mod(key.dp.get(), key.d.get(), p1.get(), ctx.get()) ||
      !BN_mod(key.dq.get(), key.d.get(), q1.get(), ctx.get()) ||
      !BN_sub(p2.get(), p1.get(), BN_value_one()) ||
      !BN_mod_exp_mont_consttime(key.qinv.get(), q.get(), p2.get(), p.get(), ctx.get(), nullptr)) {
    return base::MakeError(ossl::ErrorText(kKeygenFailed));
  }
  key.p = std::move(p);
  key.q = std::move(q);
  return std::optional<PrivateKey>(std::move(key));
}

}  // namespace

base::Result<PrivateKey> GenerateKey(int bits) { return GenerateKey(bits, PrimeSearchOptions()); }

base::Result<PrivateKey> GenerateKey(int bits, const PrimeSearchOptions& options) {
  if (bits < 1024 || bits % 2 != 0) {
    return base::MakeError("rsa: unsupported key size " + std::to_string(bits));
  }
  for (int pair = 0; pair < kMaxPairs; ++pair) {
    auto primes = FindPrimePair(bits / 2, options);
    if (!primes.ok()) return std::move(primes).error();
    auto key = AssembleKey(bits, std::move(primes->first), std::move(primes->second));
    if (!key.ok()) return std::move(key).error();
    if (key->has_value()) return std::move(**key);
  }
  return base::MakeError(kNoUsablePair);
}

}  // namespace pki::rsa
