// A Diffie-Hellman provider for tests, written from the CryptoAPI's documented
// provider interface: ephemeral DH keys of 512, 1024 and 2048 bits with
// default groups or with P and G given (CRYPT_PREGEN, then KP_X), public key
// blobs {BLOBHEADER {6, 2, 0, CALG_DH_EPHEM}, DHPUBKEY {"\0DH1", bits}, Y
// little-endian}, agreement by importing a partner's blob with the private
// key, and KP_ALGID CALG_3DES on the agreed key. The 3DES key is derived from
// the shared secret by a fixed rule (the first 24 bytes of the SHA-256 of the
// secret's little-endian bytes) and handed to the platform's AES provider,
// which does 3DES-CBC with a zero vector and PKCS #5 padding.
//
// It proves a caller's protocol and state rules, not interoperability with
// Windows' own provider. VORKA_DHPROV_FAIL=KP_X in the environment makes
// setting KP_X fail.
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Implements the CryptoAPI provider entry points on top of a small Montgomery big-number core.
// CPGenKey, or CPSetKeyParam with KP_X, leads to Complete, which draws X and computes Y;
// CPExportKey hands Y out, and CPImportKey combines a partner's Y with X into a new agreed key.
// Setting KP_ALGID on that key creates the platform 3DES key, without which CPEncrypt and
// CPDecrypt refuse to work. Handles are plain pointers to Provider and Key, and each Key points at
// its Provider, so keys must go before their context. Numbers used together must have the same
// limb count.
typedef std::vector<uint32_t> Num;  // little-endian 32-bit limbs

// Always returns exactly the given number of limbs: short input is padded with zeros at the top
// and bytes beyond the last limb are dropped. Bytes 01 02 become the limb 0x0201.
Num FromBytes(const uint8_t* le, size_t n, size_t limbs) {
  Num r(limbs, 0);
  for (size_t i = 0; i < n && i / 4 < limbs; ++i) r[i / 4] |= uint32_t(le[i]) << (8 * (i % 4));
  return r;
}

// Fills all n bytes, with zeros above the last limb, so that exported numbers keep a fixed width
// even when their top bytes are zero.
void ToBytes(const Num& a, uint8_t* le, size_t n) {
  for (size_t i = 0; i < n; ++i) le[i] = i / 4 < a.size() ? uint8_t(a[i / 4] >> (8 * (i % 4))) : 0;
}

// Scans from the most significant limb down and decides at the first difference. Both numbers must
// have the same limb count, since only a's size is looked at.
int Cmp(const Num& a, const Num& b) {
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Works modulo 2^(32 n): a borrow out of the top limb is dropped. Mont relies on this when a carry
// bit above the top limb is cancelled by that borrow.
void SubInPlace(Num& a, const Num& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t d = uint64_t(a[i]) - b[i] - borrow;
    a[i] = uint32_t(d);
    // A negative difference wraps in 64 bits and sets the top bit: 0 - 1 leaves the limb
    // 0xFFFFFFFF and a borrow of 1.
    borrow = (d >> 63) & 1;
  }
}

bool IsZero(const Num& a) {
  for (uint32_t v : a)
    if (v) return false;
  return true;
}

// Montgomery arithmetic modulo an odd p.
struct Mont {
  Num p;
  uint32_t n0;  // -p^-1 mod 2^32
  Num r2;       // R^2 mod p, R = 2^(32 n)

  explicit Mont(const Num& modulus) : p(modulus) {
    uint32_t inv = 1;
    // Newton's iteration for the inverse of p[0]. For odd p the start value 1 is right modulo 2,
    // and each round doubles the number of correct bits: 1, 2, 4, 8, 16, 32. An even p has no such
    // inverse.
    for (int i = 0; i < 5; ++i) inv *= 2 - p[0] * inv;
    n0 = 0u - inv;
    size_t n = p.size();
    r2.assign(n, 0);
    r2[0] = 1;
    for (size_t i = 0; i < 64 * n; ++i) {  // doubling 2 * 32 n times gives R^2 mod p
      uint32_t carry = 0;
      for (size_t k = 0; k < n; ++k) {
        uint32_t v = r2[k];
        r2[k] = (v << 1) | carry;
        carry = v >> 31;
      }
      // The value was below p, so its double is below 2p and one subtraction is enough. The carry
      // has to be tested too, because the double may need one bit more than n limbs hold.
      if (carry || Cmp(r2, p) >= 0) SubInPlace(r2, p);
    }
  }

  // Returns a * b / R mod p, interleaving multiplication and reduction one limb of b at a time.
  // With a and b below p the running value stays below 2p, so a single subtraction at the end
  // gives a result below p again.
  Num Mul(const Num& a, const Num& b) const {
    size_t n = p.size();
    std::vector<uint32_t> t(n + 2, 0);
    for (size_t i = 0; i < n; ++i) {
      uint64_t c = 0;
      for (size_t j = 0; j < n; ++j) {
        // Cannot overflow: (2^32 - 1)^2 plus two further values of 2^32 - 1 is exactly 2^64 - 1.
        uint64_t s = uint64_t(t[j]) + uint64_t(a[j]) * b[i] + c;
        t[j] = uint32_t(s);
        c = s >> 32;
      }
      uint64_t s = uint64_t(t[n]) + c;
      t[n] = uint32_t(s);
      t[n + 1] = uint32_t(s >> 32);
      // m is chosen so that adding m * p makes the lowest limb zero. That limb can then be
      // dropped, which is why the loop below stores into t[j - 1].
      uint32_t m = t[0] * n0;
      c = (uint64_t(t[0]) + uint64_t(m) * p[0]) >> 32;
      for (size_t j = 1; j < n; ++j) {
        uint64_t s2 = uint64_t(t[j]) + uint64_t(m) * p[j] + c;
        t[j - 1] = uint32_t(s2);
        c = s2 >> 32;
      }
      s = uint64_t(t[n]) + c;
      t[n - 1] = uint32_t(s);
      t[n] = t[n + 1] + uint32_t(s >> 32);
    }
    Num r(t.begin(), t.begin() + n);
    if (t[n] || Cmp(r, p) >= 0) SubInPlace(r, p);
    return r;
  }

  // Square and multiply from the top bit of exp down. The base must be below p; Mul by r2 brings
  // it and 1 into Montgomery form, and the last Mul by plain 1 takes the result out again. Leading
  // zero bits only square 1, so they do no harm, and an exponent of 0 gives 1.
  Num Pow(const Num& base, const Num& exp) const {
    Num one(p.size(), 0);
    one[0] = 1;
    Num b = Mul(base, r2), r = Mul(one, r2);
    for (size_t i = exp.size() * 32; i-- > 0;) {
      r = Mul(r, r);
      if ((exp[i / 32] >> (i % 32)) & 1) r = Mul(r, b);
    }
    return Mul(r, one);
  }
};

struct Group {
  uint32_t bits;
  const char* primeHex;  // big-endian
};
const Group kGroups[] = {
    {512, "dc111cd74de6b9870bd37bf9bcd69e83a843920854211ddcb8d078bc6cd88e304a625891ed8bb817d6e8fe471a38922b105f11187d0f4342e50a84098df3711f"},
    {1024, "85f679967c1e609d2ce88635fc640c3c6d9038c27fe13820cdbde76b064d203a90bc950bf05a7ffbee1cab3c48ed227d9460d2d6515543eeb8101bbf51a09507079599aa5b339b3405f524ad3707c0449d82928b15f75214f64ee2be9dd91286c52c30b03fce1313af5270f8b64392f924fccdaba1fd08ff66ad4d2ce2c1ad07"},
    {2048, "ffffffffffffffffadf85458a2bb4a9aafdc5620273d3cf1d8b9c583ce2d3695a9e13641146433fbcc939dce249b3ef97d2fe363630c75d8f681b202aec4617ad3df1ed5d5fd65612433f51f5f066ed0856365553ded1af3b557135e7f57c935984f0c70e0e68b77e2a689daf3efe8721df158a136ade73530acca4f483a797abc0ab182b324fb61d108a94bb2c8e3fbb96adab760d7f4681d4f42a3de394df4ae56ede76372bb190b07a7c8ee0a6d709e02fce1cdf7e2ecc03404cd28342f619172fe9ce98583ff8e4f1232eef28183c3fe3b1b4c6fad733bb5fcbc2ec22005c58ef1837d1683b2c6f34a26c1b2effa886b423861285c97ffffffffffffffff"},
};

// Reverses the order while decoding, so the first hex pair becomes the last, most significant
// byte. Takes lower-case digits and an even number of them.
Num FromHexBigEndian(const char* hex, size_t limbs) {
  size_t n = strlen(hex) / 2;
  std::vector<uint8_t> le(n);
  for (size_t i = 0; i < n; ++i) {
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    le[n - 1 - i] = uint8_t(v(hex[2 * i]) << 4 | v(hex[2 * i + 1]));
  }
  return FromBytes(le.data(), n, limbs);
}

const DWORD kMagicDh1 = 0x31484400;

struct Provider {
  HCRYPTPROV platform = 0;  // random bytes and 3DES
};

// One type serves both kinds of key. A DH key gathers p and g, then x and y, and is complete once
// Complete has run; an agreed key has only the secret and, after KP_ALGID, the platform handle
// des. The Key owns des, but not prov.
struct Key {
  Provider* prov = nullptr;
  bool agreed = false;
  uint32_t bits = 0;
  bool haveP = false, haveG = false, complete = false;
  Num p, g, x, y;
  std::vector<uint8_t> secret;  // agreed keys: Y^X mod P, little-endian
  ALG_ID algorithm = CALG_DH_EPHEM;
  HCRYPTKEY des = 0;
  ~Key() {
    if (des) CryptDestroyKey(des);
    // Wipes the private number and the shared secret before their memory goes back to the heap.
    for (auto& v : x) v = 0;
    for (auto& c : secret) c = 0;
  }
};

// Always returns FALSE, so that an entry point can set the error code and fail in one return
// statement.
BOOL Error(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool FailSwitch(const char* what) {
  char v[64] = {};
  DWORD n = GetEnvironmentVariableA("VORKA_DHPROV_FAIL", v, sizeof v);
  // For a value too long for the buffer the call returns the size needed, not less than sizeof v,
  // and the switch counts as off. The match is by substring, so one variable can name several
  // parameters.
  return n > 0 && n < sizeof v && strstr(v, what) != nullptr;
}

size_t Limbs(uint32_t bits) { return (bits + 31) / 32; }

// X random below P (one bit shorter), Y = G^X mod P.
bool Complete(Key* k) {
  size_t n = Limbs(k->bits);
  std::vector<uint8_t> r(k->bits / 8);
  if (!CryptGenRandom(k->prov->platform, (DWORD)r.size(), r.data())) return false;
  // Clearing the top bit puts X below 2^(bits - 1), and so below P, whose top bit is set. Setting
  // the lowest bit below keeps X from being zero.
  r.back() &= 0x7F;
  r[0] |= 1;
  k->x = FromBytes(r.data(), r.size(), n);
  SecureZeroMemory(r.data(), r.size());
  Mont m(k->p);
  k->y = m.Pow(k->g, k->x);
  k->complete = true;
  return true;
}

// Reads a little-endian number from a CRYPT_DATA_BLOB; one shorter than the key is extended with
// zeros, and a longer one, an empty one or zero is refused. P must also be odd, as Mont needs, and
// have its top bit set, as Complete needs to keep X below it.
bool SetNumber(Key* k, const BYTE* data, Num* out, bool isPrime) {
  const CRYPT_DATA_BLOB* b = reinterpret_cast<const CRYPT_DATA_BLOB*>(data);
  if (!b || !b->pbData || b->cbData == 0 || b->cbData > k->bits / 8) return false;
  *out = FromBytes(b->pbData, b->cbData, Limbs(k->bits));
  if (isPrime && (((*out)[0] & 1) == 0 || ((*out)[Limbs(k->bits) - 1] >> 31) == 0)) return false;
  return !IsZero(*out);
}

}  // namespace

extern "C" {

// Accepts only contexts without a key container, since nothing here is stored between sessions.
// The container name is not looked at.
BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR container, DWORD flags, void* vtable) {
  if (!(flags & CRYPT_VERIFYCONTEXT)) return Error(NTE_BAD_FLAGS);
  Provider* p = new Provider;
  if (!CryptAcquireContextA(&p->platform, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
    delete p;
    return Error(NTE_PROVIDER_DLL_FAIL);
  }
  *phProv = (HCRYPTPROV)p;
  return TRUE;
}

// Keys keep a plain pointer to this Provider and use its platform context, so none may be used
// after this call.
BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD flags) {
  Provider* p = (Provider*)hProv;
  if (!p) return Error(NTE_BAD_UID);
  CryptReleaseContext(p->platform, 0);
  delete p;
  return TRUE;
}

// With CRYPT_PREGEN the key comes back without P, G or X, to be filled in through CPSetKeyParam;
// otherwise it is complete on return.
BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID algorithm, DWORD flags, HCRYPTKEY* phKey) {
  if (algorithm != CALG_DH_EPHEM && algorithm != CALG_DH_SF) return Error(NTE_BAD_ALGID);
  // The upper half of flags holds the key length: 0x02000000 asks for 512 bits, and 0 there means
  // 1024.
  uint32_t bits = flags >> 16;
  if (bits == 0) bits = 1024;
  if (bits < 512 || bits > 2048 || bits % 64) return Error(NTE_BAD_FLAGS);
  Key* k = new Key;
  k->prov = (Provider*)hProv;
  k->bits = bits;
  k->algorithm = algorithm;
  if (!(flags & CRYPT_PREGEN)) {
    const Group* group = nullptr;
    for (const Group& g : kGroups)
      if (g.bits == bits) group = &g;
    // Lengths such as 768 pass the range check but have no default group, so they work only with
    // CRYPT_PREGEN.
    if (!group) {
      delete k;
      return Error(NTE_BAD_FLAGS);
    }
    k->p = FromHexBigEndian(group->primeHex, Limbs(bits));
    k->g.assign(Limbs(bits), 0);
    k->g[0] = 2;
    k->haveP = k->haveG = true;
    if (!Complete(k)) {
      delete k;
      return Error(NTE_FAIL);
    }
  }
  *phKey = (HCRYPTKEY)k;
  return TRUE;
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  delete (Key*)hKey;
  return TRUE;
}

BOOL WINAPI CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* reserved, DWORD flags, HCRYPTKEY* phKey) {
  Key* k = (Key*)hKey;
  if (!k) return Error(NTE_BAD_KEY);
  Key* c = new Key(*k);
  // The member-wise copy also took over k's handle. It is cleared before anything can fail, or
  // deleting the copy would destroy the original's 3DES key; a duplicate is then made if there is
  // one.
  c->des = 0;
  if (k->des && !CryptDuplicateKey(k->des, nullptr, 0, &c->des)) {
    delete c;
    return Error(NTE_FAIL);
  }
  *phKey = (HCRYPTKEY)c;
  return TRUE;
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD param, const BYTE* data, DWORD flags) {
  Key* k = (Key*)hKey;
  if (!k) return Error(NTE_BAD_KEY);
  switch (param) {
    case KP_P:
      // P and G are frozen once X and Y exist, because Y was computed from them.
      if (k->agreed || k->complete || !SetNumber(k, data, &k->p, true)) return Error(NTE_BAD_DATA);
      k->haveP = true;
      return TRUE;
    case KP_G:
      if (k->agreed || k->complete || !SetNumber(k, data, &k->g, false)) return Error(NTE_BAD_DATA);
      k->haveG = true;
      return TRUE;
    case KP_X:
      if (FailSwitch("KP_X")) return Error(NTE_FAIL);
      // X is always generated here, so the caller must pass null data, and both P and G must have
      // been set before.
      if (k->agreed || k->complete || !k->haveP || !k->haveG || data) return Error(NTE_BAD_DATA);
      // Pow needs its base below the modulus. P and G may arrive in either order, so this can be
      // checked only now that both are known.
      if (Cmp(k->g, k->p) >= 0) return Error(NTE_BAD_DATA);
      return Complete(k) ? TRUE : Error(NTE_FAIL);
    case KP_ALGID: {
      if (!k->agreed || !data) return Error(NTE_BAD_KEY);
      ALG_ID a;
      memcpy(&a, data, sizeof a);
      if (a != CALG_3DES) return Error(NTE_BAD_ALGID);
      HCRYPTHASH h = 0;
      BYTE digest[32];
      DWORD n = sizeof digest;
      BOOL ok = CryptCreateHash(k->prov->platform, CALG_SHA_256, 0, 0, &h) &&
                CryptHashData(h, k->secret.data(), (DWORD)k->secret.size(), 0) &&
                CryptGetHashParam(h, HP_HASHVAL, digest, &n, 0);
      if (h) CryptDestroyHash(h);
      if (!ok) return Error(NTE_FAIL);
      // The layout of a plaintext key blob: an 8-byte header, the key length and 24 key bytes, 36
      // bytes with no padding between them.
      struct {
        BLOBHEADER header;
        DWORD length;
        BYTE key[24];
      } blob = {{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_3DES}, 24, {}};
      memcpy(blob.key, digest, 24);
      HCRYPTKEY des = 0;
      ok = CryptImportKey(k->prov->platform, (BYTE*)&blob, sizeof blob, 0, 0, &des);
      SecureZeroMemory(&blob, sizeof blob);
      SecureZeroMemory(digest, sizeof digest);
      if (!ok) return Error(NTE_FAIL);
      // The old handle is released only after the import has succeeded, so a failure leaves the
      // previous 3DES key in use.
      if (k->des) CryptDestroyKey(k->des);
      k->des = des;
      k->algorithm = CALG_3DES;
      return TRUE;
    }
    default:
      return Error(NTE_BAD_TYPE);
  }
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  Key* k = (Key*)hKey;
  if (!k || !length) return Error(NTE_BAD_KEY);
  // The usual CryptoAPI size protocol: null data asks for the length, a short buffer fails with
  // ERROR_MORE_DATA and the length needed, and otherwise the bytes are copied and counted.
  auto answer = [&](const void* bytes, DWORD n) -> BOOL {
    if (!data) {
      *length = n;
      return TRUE;
    }
    if (*length < n) {
      *length = n;
      return Error(ERROR_MORE_DATA);
    }
    memcpy(data, bytes, n);
    *length = n;
    return TRUE;
  };
  DWORD v;
  switch (param) {
    case KP_P:
    case KP_G: {
      if (k->agreed || !(param == KP_P ? k->haveP : k->haveG)) return Error(NTE_BAD_KEY);
      std::vector<uint8_t> le(k->bits / 8);
      ToBytes(param == KP_P ? k->p : k->g, le.data(), le.size());
      return answer(le.data(), (DWORD)le.size());
    }
    case KP_KEYLEN:
      // Once 3DES is set the length is that of its 24 key bytes, 192 bits; before that an agreed
      // key still reports the DH length.
      v = k->agreed && k->des ? 192 : k->bits;
      return answer(&v, 4);
    case KP_ALGID:
      v = k->algorithm;
      return answer(&v, 4);
    default:
      return Error(NTE_BAD_TYPE);
  }
}

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD type, DWORD flags, BYTE* data,
                        DWORD* length) {
  Key* k = (Key*)hKey;
  if (!k || !length) return Error(NTE_BAD_KEY);
  if (type != PUBLICKEYBLOB || k->agreed || !k->complete) return Error(NTE_BAD_KEY_STATE);
  // Two 8-byte headers and then Y at full width: 80 bytes for a 512-bit key, 272 for 2048 bits.
  DWORD n = 16 + k->bits / 8;
  if (!data) {
    *length = n;
    return TRUE;
  }
  if (*length < n) {
    *length = n;
    return Error(ERROR_MORE_DATA);
  }
  BLOBHEADER h = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, k->algorithm};
  DHPUBKEY pk = {kMagicDh1, k->bits};
  memcpy(data, &h, 8);
  memcpy(data + 8, &pk, 8);
  ToBytes(k->y, data + 16, k->bits / 8);
  *length = n;
  return TRUE;
}

// hPubKey is our own DH key, not a key that encrypts the blob. The result is a separate agreed
// key, and own is left unchanged, so it can be used for further agreements.
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* data, DWORD length, HCRYPTKEY hPubKey, DWORD flags,
                        HCRYPTKEY* phKey) {
  Key* own = (Key*)hPubKey;
  if (!data || length < 16) return Error(NTE_BAD_DATA);
  BLOBHEADER h;
  DHPUBKEY pk;
  memcpy(&h, data, 8);
  memcpy(&pk, data + 8, 8);
  if (h.bType != PUBLICKEYBLOB || h.bVersion != CUR_BLOB_VERSION ||
      (h.aiKeyAlg != CALG_DH_EPHEM && h.aiKeyAlg != CALG_DH_SF) || pk.magic != kMagicDh1)
    return Error(NTE_BAD_DATA);
  // Only agreement is offered: the importing key is our own complete private key.
  if (!own || own->agreed || !own->complete) return Error(NTE_BAD_KEY);
  // The exact length makes sure that all of Y lies inside the blob before it is read.
  if (pk.bitlen != own->bits || length != 16 + own->bits / 8) return Error(NTE_BAD_DATA);
  Num y = FromBytes(data + 16, own->bits / 8, Limbs(own->bits));
  Num pMinus1 = own->p;
  pMinus1[0] -= 1;  // p is odd
  Num one(y.size(), 0);
  one[0] = 1;
  // Leaves 2 to P - 2. The values 0, 1 and P - 1 would force the secret to 0, 1 or P - 1 whatever
  // X is, and Pow needs a base below P.
  if (Cmp(y, one) <= 0 || Cmp(y, pMinus1) >= 0) return Error(NTE_BAD_DATA);
  Mont m(own->p);
  Num s = m.Pow(y, own->x);
  Key* k = new Key;
  k->prov = own->prov;
  k->agreed = true;
  k->complete = true;
  k->bits = own->bits;
  // No cipher is chosen yet: des stays 0 until the caller sets KP_ALGID, and until then CPEncrypt
  // and CPDecrypt fail with NTE_BAD_KEY.
  k->algorithm = CALG_AGREEDKEY_ANY;
  k->secret.resize(own->bits / 8);
  ToBytes(s, k->secret.data(), k->secret.size());
  for (auto& v : s) v = 0;
  *phKey = (HCRYPTKEY)k;
  return TRUE;
}

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length, DWORD room) {
  Key* k = (Key*)hKey;
  if (!k || !k->des) return Error(NTE_BAD_KEY);
  // The chaining state lives in the platform's key handle, so data may come in several calls as
  // long as the last one sets final. Length and room keep their CryptEncrypt meaning.
  return CryptEncrypt(k->des, 0, final, 0, data, length, room);
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length) {
  Key* k = (Key*)hKey;
  if (!k || !k->des) return Error(NTE_BAD_KEY);
  return CryptDecrypt(k->des, 0, final, 0, data, length);
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD length, BYTE* buffer) {
  Provider* p = (Provider*)hProv;
  return p ? CryptGenRandom(p->platform, length, buffer) : Error(NTE_BAD_UID);
}

// Not offered by this provider.
BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) { return Error(E_NOTIMPL); }
BOOL WINAPI CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) { return Error(E_NOTIMPL); }
BOOL WINAPI CPGetProvParam(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) { return Error(E_NOTIMPL); }
// Contexts have no container, so there is never a stored key pair to return.
BOOL WINAPI CPGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*) { return Error(NTE_NO_KEY); }
// Neither this nor CPDuplicateHash hands out a hash handle, so CPEncrypt and CPDecrypt pass 0 for
// the hash to the platform.
BOOL WINAPI CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) { return Error(E_NOTIMPL); }
BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) { return Error(E_NOTIMPL); }
BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) { return Error(E_NOTIMPL); }
BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) { return Error(E_NOTIMPL); }
BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH) { return Error(E_NOTIMPL); }
BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) { return Error(E_NOTIMPL); }
BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) { return Error(E_NOTIMPL); }
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
  return Error(E_NOTIMPL);
}
BOOL WINAPI CPDuplicateHash(HCRYPTPROV, HCRYPTHASH, DWORD*, DWORD, HCRYPTHASH*) { return Error(E_NOTIMPL); }

}  // extern "C"
