// KxCrypto2 in a real runtime process: Vorka.exe runs a program that loads
// the cryptography plug-in into slot c (and KxEncode into slot k to print
// binary results as base64), encrypts, decrypts and hashes on the evaluator
// thread, and reads RSA keys from key and certificate files.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "process.h"

namespace {

std::string Record(char kind, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string r{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                static_cast<char>(n >> 24), kind};
  return r + body;
}

std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

vtest::ProcessResult RunProgram(const std::string& name, const std::string& member0) {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  std::string path = std::string(t) + "vorka_crypto_" + name + ".vks";
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  std::string bytes = Record('C', member0);
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  vtest::ProcessOptions o;
  o.commandLine = vtest::QuoteArgument(vtest::ExecutableFolder() + "Vorka.exe") + " " + vtest::QuoteArgument(path);
  o.timeoutMs = 30000;
  return vtest::RunProcess(o);
}

void ExpectCleanRun(const vtest::ProcessResult& r) {
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0u) << r.err << r.out;
  for (const vtest::MessageBoxSeen& b : r.boxes) ADD_FAILURE() << b.title << ": " << b.text;
}

// (value)@kE: the value's base64 text through KxEncode.
std::string Base64Of(const std::string& statement) {
  return "(\"\x01" "base64\x03\"," + statement + ",\"\x02\")@kE@Px";
}

TEST(RuntimeCryptoPlugin, AesAndHashesThroughSlotC) {
  // SP 800-38A F.1.1: AES-128-ECB, key 2b7e1516..., first block 3ad77bb4...
  const std::string key = "\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c";
  const std::string plain = "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a";
  std::string encrypt = "\"\x01" "EBB\x03" + plain + "\x02\"@cA";
  std::string program = Quoted(WinPath(VORKA_KXCRYPTO2_DLL)) + "@Xc," + Quoted(WinPath(VORKA_KXENCODE_DLL)) +
                        "@Xk,\"\x01" "IC\x03" "0\x02\"@cA,\"\x01" "IK\x03\x03" + key + "\x02\"@cA," +
                        Base64Of(encrypt) + ",\"|\"@Px," +
                        Base64Of("(\"\x01" "DBB\x03\"," + encrypt + ",\"\x02\")@cA") + ",\"|\"@Px," +
                        Base64Of("\"\x01" "SHA2-256\x03" "abc\x02\"@cH") + ",\"|\"@Px," +
                        Base64Of("\"\x01" "MD5\x03" "abc\x02\"@cH") + ",\"|\"@Px," +
                        // A failing command is the empty value (printed as a line end), not an error.
                        "\"\x01" "SHA2-128\x03" "abc\x02\"@cH@Px,\"end\"@Px;";
  vtest::ProcessResult r = RunProgram("aes_hash", program);
  ExpectCleanRun(r);
  EXPECT_EQ(r.out,
            "Otd7tA16NmConsrzJGbvl6JUvojgN93Z15+2QRw/nfg=|a8G+4i5An5bpPX4Rc5MXKg==|"
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=|kAFQmDzST7DWlj99KOF/cg==|\r\nend");
}

TEST(RuntimeCryptoPlugin, RsaKeysFromFilesThroughSlotC) {
  std::string fixtures = WinPath(VORKA_KXCRYPTO2_FIXTURES) + "\\";
  std::string encrypt = "\"\x01" "EBB\x03" "a secret for the key's owner\x02\"@cR";
  std::string program = Quoted(WinPath(VORKA_KXCRYPTO2_DLL)) + "@Xc,\"\x01" "IEKF\x03" + fixtures +
                        "rsa2048_cert.pem\x02\"@cR,\"\x01" "IDKF\x03" + fixtures + "rsa2048_private.pem\x02\"@cR," +
                        "(\"\x01" "DBB\x03\"," + encrypt + ",\"\x02\")@cR@Px,\"|\"@Px," +
                        "\"\x01" "IEKF\x03" + fixtures + "rsa4096_public.pem\x02\"@cR@Px,\"end\"@Px;";
  vtest::ProcessResult r = RunProgram("rsa", program);
  ExpectCleanRun(r);
  // The 4096-bit key answers the empty value, which Px prints as a line end.
  EXPECT_EQ(r.out, "a secret for the key's owner|\r\nend");
}

}  // namespace
