// A printer of the tests' own in the Wine prefix, without CUPS: a small
// PostScript description for Wine's built-in driver and a port that
// appends every job to a Unix file, read back by the tests (and the
// printing benchmark).
#pragma once
#include <string>
#include <vector>

namespace vtest {

// The printer description every test printer uses unless told otherwise.
extern const char kTestPrinterPpd[];
// The description with a paper of no size: the driver then answers device
// caps of 0.
std::string ZeroPaperPpd();

// The printers the spooler lists.
std::vector<std::string> InstalledPrinters();

// Installed as the default printer for its lifetime.
class TestPrinter {
 public:
  explicit TestPrinter(const std::string& tag, const std::string& description = kTestPrinterPpd);
  ~TestPrinter();
  TestPrinter(const TestPrinter&) = delete;
  TestPrinter& operator=(const TestPrinter&) = delete;
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // What the port wrote, once the spooler's pipe has finished (a PostScript
  // job ends with "%%EOF"; raw jobs are taken as soon as there is output).
  std::string Output() const;
  void expectRaw() { raw_ = true; }
  // Empties the port's file.
  void Clear() const;

 private:
  std::string name_, unixFile_;
  bool ready_ = false;
  bool raw_ = false;
};

}  // namespace vtest
