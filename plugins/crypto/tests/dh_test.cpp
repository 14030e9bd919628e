// Diffie-Hellman agreement through the D letter. Wine 8.0's DH providers
// acquire a context but cannot generate CALG_DH_EPHEM keys, so these tests
// register the test provider (testing/dhprov) as the DH SChannel provider's
// image; the plug-in makes the same provider calls either way.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <memory>

#include "crypto_test_util.h"
#include "kxcrypto2.h"
#include "plughost.h"

using namespace kxc;

namespace {

const char kProviderKey[] =
    "Software\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft DH SChannel Cryptographic Provider";

// Points the DH SChannel provider at the test provider; answers why not.
std::string RegisterTestProvider() {
  std::string image = Folder() + "vorka_dhprov.dll";
  if (GetFileAttributesA(image.c_str()) == INVALID_FILE_ATTRIBUTES) return "test provider not built: " + image;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProviderKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr))
    return "cannot write the provider's registry key";
  DWORD type = 18;  // PROV_DH_SCHANNEL
  LONG r1 = RegSetValueExA(key, "Image Path", 0, REG_SZ, (const BYTE*)image.c_str(), (DWORD)image.size() + 1);
  LONG r2 = RegSetValueExA(key, "Type", 0, REG_DWORD, (const BYTE*)&type, sizeof type);
  RegCloseKey(key);
  return r1 || r2 ? "cannot set the provider's image" : "";
}

// Measured under Wine 8.0: advapi32's CryptSetKeyParam answers
// ERROR_INVALID_PARAMETER for a NULL pbData before any provider sees the call,
// while the documented way to complete a CRYPT_PREGEN key is KP_X with NULL.
// Answers the reason when this platform refuses it.
std::string NullSecretRefusal() {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, "Microsoft DH SChannel Cryptographic Provider", 18,
                            CRYPT_VERIFYCONTEXT))
    return "the DH provider cannot be acquired";
  HCRYPTKEY key = 0;
  std::string why;
  if (CryptGenKey(prov, CALG_DH_EPHEM, (512u << 16) | CRYPT_EXPORTABLE | CRYPT_PREGEN, &key)) {
    SetLastError(0);
    if (!CryptSetKeyParam(key, KP_X, nullptr, 0) && GetLastError() == ERROR_INVALID_PARAMETER)
      why = "this platform's CryptSetKeyParam refuses KP_X with a NULL pbData (ERROR_INVALID_PARAMETER, "
            "measured under Wine 8.0) before the provider sees it, so a key from a given P and G cannot be "
            "completed";
    CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return why;
}

class Peer {
 public:
  Peer() {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE inRead, outWrite;
    CreatePipe(&inRead, &inWrite_, &sa, 0);
    CreatePipe(&outRead_, &outWrite, &sa, 0);
    SetHandleInformation(inWrite_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string cmd = "\"" + Folder() + "kxcrypto2_peer.exe\" \"" + Folder() + "KxCrypto2.dll\"";
    started_ = CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
    CloseHandle(inRead);
    CloseHandle(outWrite);
    ready_ = started_ && ReadLine() == "ready";
  }
  ~Peer() {
    CloseHandle(inWrite_);
    if (started_) {
      if (WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    CloseHandle(outRead_);
  }
  bool ready() const { return ready_; }
  // Runs a command in the peer; answers its result (empty for 0).
  std::string Call(char letter, const std::string& value) {
    std::string line = std::string(1, letter) + " " + Hex(value) + "\n";
    DWORD w = 0;
    WriteFile(inWrite_, line.data(), (DWORD)line.size(), &w, nullptr);
    std::string reply = ReadLine();
    size_t sp = reply.find(' ');
    return sp == std::string::npos ? std::string() : Unhex(reply.substr(sp + 1));
  }

 private:
  std::string ReadLine() {
    std::string s;
    char c;
    DWORD got = 0;
    while (ReadFile(outRead_, &c, 1, &got, nullptr) && got == 1) {
      if (c == '\n') break;
      if (c != '\r') s.push_back(c);
    }
    return s;
  }
  HANDLE inWrite_ = nullptr, outRead_ = nullptr;
  PROCESS_INFORMATION pi_ = {};
  BOOL started_ = FALSE;
  bool ready_ = false;
};

class DiffieHellman : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = RegisterTestProvider();
    if (!why.empty()) GTEST_SKIP() << "Wine 8.0 has no Diffie-Hellman provider and " << why;
    vplug::HostOptions o;
    o.dataAreaSize = 1u << 20;
    host_.reset(new vplug::PluginHost(o));
    std::string error;
    ASSERT_TRUE(host_->Load(Folder() + "KxCrypto2.dll", &error)) << error;
  }
  void TearDown() override { SetEnvironmentVariableA("VORKA_DHPROV_FAIL", nullptr); }
  std::string D(const std::string& v) { return host_->Call('D', v).result; }
  uint32_t Answer(const std::string& v) { return host_->Call('D', v).answer; }
  std::unique_ptr<vplug::PluginHost> host_;
};

TEST_F(DiffieHellman, TheProviderChoosesPrimeAndGenerator) {
  EXPECT_EQ(Answer(Cmd("GP")), 0u);  // nothing stored yet
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  std::string p = D(Cmd("GP")), g = D(Cmd("GG"));
  ASSERT_EQ(p.size(), 64u);
  EXPECT_EQ(p[0] & 1, 1);             // odd, little-endian
  EXPECT_NE(p[63] & 0x80, 0);         // full length
  EXPECT_EQ(g.size(), 64u);
  EXPECT_EQ(g[0], 2);
  // "GP" is told from "GPK" by the byte after the word.
  std::string blob = D(Cmd("GPK"));
  ASSERT_EQ(blob.size(), 16u + 64u);
  EXPECT_EQ(Hex(blob.substr(0, 16)), "0602000002aa0000" "0044483100020000");
  EXPECT_NE(blob, p);
  EXPECT_EQ(Answer(L("{GPX}")), 0u);
}

TEST_F(DiffieHellman, StoredParametersAndTheirLimits) {
  std::string big(512, 'p');
  EXPECT_EQ(Answer(Cmd("IP", big)), 0u);
  EXPECT_EQ(Answer(Cmd("IG", big)), 0u);
  EXPECT_EQ(D(Cmd("IP", big.substr(1))), Cmd("IP", big.substr(1)));
  EXPECT_EQ(D(Cmd("GP")), big.substr(1));
  EXPECT_EQ(Answer(Cmd("IP")), 0u);
  EXPECT_EQ(D(Cmd("GP")), big.substr(1));  // a refused prime keeps the stored one
  // Empty payloads clear both: the provider chooses again.
  EXPECT_EQ(D(Cmd("IP", "")), Cmd("IP", ""));
  EXPECT_EQ(D(Cmd("IG", "")), Cmd("IG", ""));
  EXPECT_EQ(Answer(Cmd("GP")), 0u);
  ASSERT_EQ(D(Cmd("IPK", "1024")), Cmd("IPK", "1024"));
  EXPECT_EQ(D(Cmd("GP")).size(), 128u);
  EXPECT_EQ(Answer(Cmd("IPK")), 0u);
  EXPECT_EQ(Answer(Cmd("IPK", "x")), 0u);
  EXPECT_EQ(Answer(Cmd("IPK", "777")), 0u);  // no such group
}

TEST_F(DiffieHellman, PrimeWithoutGeneratorFails) {
  // Both or neither: with only P the key is made complete and P cannot be set.
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  ASSERT_EQ(D(Cmd("GPK")).size(), 80u);
  D(Cmd("IG", ""));
  ASSERT_EQ(Answer(Cmd("GG")), 0u);
  ASSERT_EQ(D(Cmd("GP")).size(), 64u);
  EXPECT_EQ(Answer(Cmd("IPK", "512")), 0u);
  EXPECT_EQ(Answer(Cmd("GPK")), 0u);  // the old key is gone and the half-made one destroyed
}

TEST_F(DiffieHellman, GivenPrimeAndGeneratorMakeTheKey) {
  std::string why = NullSecretRefusal();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  std::string p = D(Cmd("GP"));
  D(Cmd("IG", std::string("\x05", 1)));
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  EXPECT_EQ(D(Cmd("GP")), p);
  EXPECT_EQ(D(Cmd("GG")), std::string("\x05", 1));
  EXPECT_EQ(D(Cmd("GPK")).size(), 80u);
}

TEST_F(DiffieHellman, FailingSecretLeavesNoKey) {
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));  // stores P and G
  SetEnvironmentVariableA("VORKA_DHPROV_FAIL", "KP_X");
  EXPECT_EQ(Answer(Cmd("IPK", "512")), 0u);
  EXPECT_EQ(Answer(Cmd("GPK")), 0u);
  SetEnvironmentVariableA("VORKA_DHPROV_FAIL", nullptr);
  // Cleared parameters let the provider choose again.
  D(Cmd("IP", ""));
  D(Cmd("IG", ""));
  EXPECT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  EXPECT_EQ(D(Cmd("GPK")).size(), 80u);
}

TEST_F(DiffieHellman, SessionKeyNeedsOwnKeyAndAGoodBlob) {
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  std::string own = D(Cmd("GPK"));
  ASSERT_EQ(own.size(), 80u);
  // A fresh load has no private key: the blob cannot be agreed on.
  host_.reset();
  vplug::HostOptions o;
  o.dataAreaSize = 1u << 20;
  host_.reset(new vplug::PluginHost(o));
  ASSERT_TRUE(host_->Load(Folder() + "KxCrypto2.dll"));
  EXPECT_EQ(Answer(Cmd("ISK", own)), 0u);
  EXPECT_EQ(Answer(Cmd("EBB", "x")), 0u);
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  std::string shortBlob = own.substr(0, 79), longBlob = own + "x";
  std::string wrongMagic = own;
  wrongMagic[9] ^= 1;
  std::string wrongBits = D(Cmd("GPK"));
  for (const std::string& bad : {std::string(), shortBlob, longBlob, wrongMagic, std::string(513, 'b'),
                                 own.substr(0, 15)}) {
    EXPECT_EQ(Answer(Cmd("ISK", bad)), 0u) << Hex(bad);
  }
  EXPECT_EQ(Answer(Cmd("ISK")), 0u);
  EXPECT_EQ(D(Cmd("ISK", own)), Cmd("ISK", own));
  EXPECT_EQ(D(Cmd("EBB", "")), Cmd("EBB", ""));
  std::string c = D(Cmd("EBB", "1234567"));
  EXPECT_EQ(c.size(), 8u);  // 3DES pads to 8-byte blocks
  EXPECT_EQ(D(Cmd("DBB", c)), "1234567");
  EXPECT_EQ(Answer(Cmd("DBB", c.substr(0, 7))), 0u);  // not a whole block
  EXPECT_EQ(D(Cmd("EBB", "12345678")).size(), 16u);
}

// The class's checks, linked into this program (they raise their texts).
TEST_F(DiffieHellman, ClassChecks) {
  ::DiffieHellman d;
  std::string text;
  try {
    d.verifyPrivateKeyLength(512);
  } catch (const char* t) {
    text = t;
  }
  EXPECT_EQ(text, "Private key does not exist");
  std::string v = Cmd("IPK", "512");
  ASSERT_EQ(d.setPrivateKey((uint8_t*)&v[0], (uint32_t)v.size(), 4), v.size());
  EXPECT_TRUE(d.verifyPrivateKeyLength(512));
  EXPECT_FALSE(d.verifyPrivateKeyLength(1024));
  std::string g(64, '\0');
  g[0] = 2;
  EXPECT_TRUE(d.verifyGenerator((const uint8_t*)g.data(), 64));
  EXPECT_FALSE(d.verifyGenerator((const uint8_t*)g.data(), 1));
  EXPECT_FALSE(d.verifyPrime((const uint8_t*)g.data(), 64));
  text.clear();
  try {
    d.verifySessionKeyLength(192);
  } catch (const char* t) {
    text = t;
  }
  EXPECT_EQ(text, "Session key does not exist");
  // A copy owns its own duplicates of the keys.
  ::DiffieHellman* copy = new ::DiffieHellman(d);
  ::DiffieHellman other;
  other = *copy;
  delete copy;
  EXPECT_TRUE(other.verifyPrivateKeyLength(512));
  EXPECT_TRUE(d.verifyPrivateKeyLength(512));
}

// The partner's blob ends against a no-access page: the plug-in and the
// provider read only its bytes.
TEST_F(DiffieHellman, BlobsEndingAtANoAccessPageAreReadWithinTheirBytes) {
  ASSERT_EQ(D(Cmd("IPK", "512")), Cmd("IPK", "512"));
  std::string own = D(Cmd("GPK"));
  auto dh = (VorkaDllCommandFn)(void*)GetProcAddress((HMODULE)host_->module(), MAKEINTRESOURCEA(4));
  ASSERT_NE(dh, nullptr);
  uint8_t* region = (uint8_t*)VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  DWORD old = 0;
  VirtualProtect(region + 2 * 4096, 4096, PAGE_NOACCESS, &old);
  for (size_t cut = 0; cut <= own.size(); ++cut) {
    std::string v = Cmd("ISK", own.substr(0, cut));
    uint8_t* at = region + 2 * 4096 - v.size();
    memcpy(at, v.data(), v.size());
    uint32_t answer = dh(at, (uint32_t)v.size());
    EXPECT_EQ(answer, cut == own.size() ? v.size() : 0u) << cut;
  }
  VirtualFree(region, 0, MEM_RELEASE);
}

// Runs an exchange with a peer process; `shareGroup` sends our P and G to
// the peer first, otherwise both sides let the provider choose.
void Exchange(vplug::PluginHost* host, bool shareGroup) {
  auto D = [&](const std::string& v) { return host->Call('D', v).result; };
  Peer peer;
  ASSERT_TRUE(peer.ready());
  ASSERT_EQ(D(Cmd("IPK", "1024")), Cmd("IPK", "1024"));
  std::string p = D(Cmd("GP")), g = D(Cmd("GG")), ours = D(Cmd("GPK"));
  ASSERT_EQ(ours.size(), 16u + 128u);
  if (shareGroup) {
    ASSERT_EQ(peer.Call('D', Cmd("IP", p)), Cmd("IP", p));
    ASSERT_EQ(peer.Call('D', Cmd("IG", g)), Cmd("IG", g));
  }
  ASSERT_EQ(peer.Call('D', Cmd("IPK", "1024")), Cmd("IPK", "1024"));
  EXPECT_EQ(peer.Call('D', Cmd("GP")), p);
  std::string theirs = peer.Call('D', Cmd("GPK"));
  ASSERT_EQ(theirs.size(), ours.size());
  EXPECT_NE(theirs, ours);
  ASSERT_EQ(peer.Call('D', Cmd("ISK", ours)), Cmd("ISK", ours));
  ASSERT_EQ(D(Cmd("ISK", theirs)), Cmd("ISK", theirs));
  // Each decrypts what the other encrypted.
  std::string toUs = peer.Call('D', Cmd("EBB", "from the peer"));
  ASSERT_EQ(toUs.size(), 16u);
  EXPECT_EQ(D(Cmd("DBB", toUs)), "from the peer");
  std::string toPeer = D(Cmd("EBB", "from the test"));
  EXPECT_EQ(peer.Call('D', Cmd("DBB", toPeer)), "from the test");
  // A new private key keeps the agreed key made with the old one (the
  // stored group cleared, so that the provider chooses it again).
  D(Cmd("IP", ""));
  D(Cmd("IG", ""));
  ASSERT_EQ(D(Cmd("IPK", "1024")), Cmd("IPK", "1024"));
  EXPECT_NE(D(Cmd("GPK")), ours);
  toPeer = D(Cmd("EBB", "still agreed"));
  EXPECT_EQ(peer.Call('D', Cmd("DBB", toPeer)), "still agreed");
  // A changed ciphertext does not decrypt to the message.
  std::string tampered = toPeer;
  tampered[0] ^= 0x40;
  EXPECT_NE(peer.Call('D', Cmd("DBB", tampered)), "still agreed");
}

TEST_F(DiffieHellman, TwoProcessesAgreeAndExchangeMessages) { Exchange(host_.get(), false); }

TEST_F(DiffieHellman, TwoProcessesAgreeOnAGivenGroup) {
  std::string why = NullSecretRefusal();
  if (!why.empty()) GTEST_SKIP() << why;
  Exchange(host_.get(), true);
}

}  // namespace
