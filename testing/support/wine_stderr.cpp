/*
 * Reads the file that collects Wine's standard error and picks event-log entries out of it. A test
 * takes WineStderrEnd before it starts a child and passes that offset to WineStderrSince or
 * EventLogEntriesSince afterwards. LogPath finds the file through an environment variable; without
 * it the results are 0 or empty, so WineStderrCaptured tells "nothing captured" from "nothing
 * written".
 */
#include "wine_stderr.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vtest {

// Everything is switched off first, then the three eventlog classes on again. Trace is needed
// because information entries are printed there.
const char kEventLogWineDebug[] = "WINEDEBUG=-all,err+eventlog,warn+eventlog,trace+eventlog";

namespace {

std::string LogPath() {
  char unixPath[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA("VORKA_WINE_STDERR", unixPath, sizeof unixPath);
  // 0 means the variable is not set. A value too long for the buffer returns the size it needs and
  // is treated as not captured.
  if (n == 0 || n >= sizeof unixPath) return "";
  std::string path = "Z:";
  for (const char* p = unixPath; *p; ++p) path += *p == '/' ? '\\' : *p;
  return path;
}

// The text of L"..." as debugstr_w prints it, escapes undone.
bool Unquote(const std::string& line, std::string* text) {
  size_t at = line.find("L\"");
  if (at == std::string::npos) return false;
  text->clear();
  for (size_t i = at + 2; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return true;
    // A backslash that ends the line has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= line.size()) {
      *text += c;
      continue;
    }
    char e = line[++i];
    switch (e) {
      case 'r': *text += '\r'; break;
      case 'n': *text += '\n'; break;
      case 't': *text += '\t'; break;
      case 'x': {
        unsigned v = 0;
        int k = 0;
        // At most four hex digits belong to the escape, and the low 8 bits of the value are kept:
        // \x00e4 gives the byte 0xE4.
        while (k < 4 && i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i + 1]))) {
          v = v * 16 + static_cast<unsigned>(strtoul(std::string(1, line[++i]).c_str(), nullptr, 16));
          ++k;
        }
        *text += static_cast<char>(v);
        break;
      }
      default: *text += e; break;
    }
  }
  return true;  // cut before its closing quote
}

}  // namespace

bool WineStderrCaptured() { return !LogPath().empty(); }

uint64_t WineStderrEnd() {
  std::string path = LogPath();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path.empty() || !GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string WineStderrSince(uint64_t offset) {
  std::string text;
  std::string path = LogPath();
  // Binary mode keeps positions equal to the byte counts that WineStderrEnd returns.
  FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
  if (!f) return text;
  if (_fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0) {
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  }
  fclose(f);
  return text;
}

std::vector<EventLogEntry> EventLogEntriesSince(uint64_t offset) {
  std::vector<EventLogEntry> entries;
  std::string path = LogPath();
  if (path.empty()) return entries;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return entries;
  if (_fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) != 0) {
    fclose(f);
    return entries;
  }
  std::string line;
  // The end of the file is handled like a line break before the loop ends, so a last line without
  // one is still examined.
  for (int c = fgetc(f);; c = fgetc(f)) {
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    {
      static const struct {
        const char* channel;
        char kind;
      } kChannels[] = {{":err:eventlog:ReportEventW ", 'E'},
                       {":warn:eventlog:ReportEventW ", 'W'},
                       {":trace:eventlog:ReportEventW ", 'I'}};
      // One line gives at most one entry. A line with a matching channel but no quoted text gives
      // none.
      for (const auto& ch : kChannels) {
        EventLogEntry e{ch.kind, {}};
        if (line.find(ch.channel) != std::string::npos && Unquote(line, &e.text)) {
          entries.push_back(e);
          break;
        }
      }
    }
    line.clear();
    if (c == EOF) break;
  }
  fclose(f);
  return entries;
}

}  // namespace vtest
