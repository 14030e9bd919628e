// Printer queries: the list of printers and a printer's duplex setting.
#include <windows.h>
#include <winspool.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "common.h"

namespace common {

// Success is a list with an empty first element and a nested one-code list; an unlisted value
// gives one element with an error text. For example, DMDUP_VERTICAL gives "" and (DV), and a
// missing field gives "" and (SU) whatever duplex holds.
std::string DuplexAnswer(bool hasDuplexField, int duplex) {
  if (!hasDuplexField) return ListOut().add("").add(ListOut().add("SU").done()).done();
  const char* code = duplex == DMDUP_SIMPLEX ? "S" : duplex == DMDUP_VERTICAL ? "DV"
                   : duplex == DMDUP_HORIZONTAL ? "DH" : nullptr;
  if (!code) return ListOut().add("unknown dmDuplex").done();
  return ListOut().add("").add(ListOut().add(code).done()).done();
}

namespace {

uint32_t VerbEnumPrinters(Call& c) {
  char device[1024];
  // The profile value reads name,driver,port, so the text before the first comma is the default
  // printer. The fallback ",,," makes def empty when none is set.
  GetProfileStringA("windows", "device", ",,,", device, sizeof device);
  std::string def(device);
  def = def.substr(0, def.find(','));
  DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  std::vector<BYTE> buf;
  // The first call only asks for the size. With printers present it fails with
  // ERROR_INSUFFICIENT_BUFFER, which counts as success here; with none it succeeds and needed
  // stays 0.
  bool ok = EnumPrintersA(flags, nullptr, 4, nullptr, 0, &needed, &count) != 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  if (ok && needed) {
    // The names that the array entries point to lie in this same buffer, so it must live until the
    // loop ends.
    buf.resize(needed);
    ok = EnumPrintersA(flags, nullptr, 4, buf.data(), needed, &needed, &count) != 0;
  }
  // A failed query and an empty printer list give the same answer, a single zero byte.
  if (!ok || !needed || count == 0) return c.Answer("\0", 1);
  const PRINTER_INFO_4A* p = (const PRINTER_INFO_4A*)buf.data();
  ListOut out;
  for (DWORD i = 0; i < count; ++i) {
    std::string name = p[i].pPrinterName ? p[i].pPrinterName : "";
    out.add(ListOut()
                .add(name)
                .add(name == def ? "1" : "")
                .add((p[i].Attributes & PRINTER_ATTRIBUTE_LOCAL) ? "1" : "")
                .done());
  }
  return c.Answer(out.done());
}

std::string One(const char* text) { return ListOut().add(text).done(); }

std::string PrinterConfig(const std::string& name) {
  HANDLE printer = nullptr;
  if (!OpenPrinterA((LPSTR)name.c_str(), &printer, nullptr)) return One("unable to open printer");
  std::string answer;
  DWORD needed = 0;
  // This sizing call is expected to fail, so only needed is looked at. If it stays 0, the malloc
  // message is the answer.
  GetPrinterA(printer, 2, nullptr, 0, &needed);
  BYTE* info = needed ? (BYTE*)malloc(needed) : nullptr;
  if (!info) {
    answer = One("unable to malloc printerinfo");
  } else if (!GetPrinterA(printer, 2, info, needed, &needed)) {
    answer = One("unable to get printer");
  } else {
    const PRINTER_INFO_2A* pi = (const PRINTER_INFO_2A*)info;
    // Settings that are absent count as having no duplex field.
    if (!pi->pDevMode || !(pi->pDevMode->dmFields & DM_DUPLEX)) {
      answer = DuplexAnswer(false, 0);
    } else {
      // Mode 0 returns the full size, including the driver's private data behind DEVMODEA, so
      // sizeof would be too small.
      LONG size = DocumentPropertiesA(nullptr, printer, (LPSTR)name.c_str(), nullptr, nullptr, 0);
      DEVMODEA* dm = size > 0 ? (DEVMODEA*)malloc((size_t)size) : nullptr;
      if (!dm) {
        answer = One("unable to malloc pdevmode");
      } else {
        // If the driver does not deliver its settings, the value in info is used, whose DM_DUPLEX
        // bit was checked above. That is why info is freed only at the end.
        if (DocumentPropertiesA(nullptr, printer, (LPSTR)name.c_str(), dm, nullptr, DM_OUT_BUFFER) == IDOK)
          answer = DuplexAnswer((dm->dmFields & DM_DUPLEX) != 0, dm->dmDuplex);
        else
          answer = DuplexAnswer(true, pi->pDevMode->dmDuplex);
        free(dm);
      }
    }
  }
  free(info);
  ClosePrinter(printer);
  return answer;
}

uint32_t VerbQueryPrinterConfig(Call& c) {
  std::string name;
  try {
    name = c.arg(0).text();
  } catch (const std::bad_alloc&) {
    return c.Answer(One("unable to malloc printername"));
  }
  if (name.empty()) return c.Answer(One("no printer specified"));
  return c.Answer(PrinterConfig(name));
}

}  // namespace

void RegisterPrinterVerbs(NameTable<VerbHandler>& t) {
  t.Put("EnumPrinters", VerbEnumPrinters);
  t.Put("QueryPrinterConfig", VerbQueryPrinterConfig);
}

}  // namespace common
