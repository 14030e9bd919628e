// Media files the tests write themselves: a silent 8-bit mono WAV and an
// uncompressed 24-bit AVI, named with forward slashes so that a program's
// string literal takes the path unchanged.
#pragma once
#include <cstdint>
#include <string>

#include "vorka_program.h"

namespace vtest {

inline void PutU32(std::string& f, uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); }
inline void PutU16(std::string& f, uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); }

inline std::string ForwardSlashes(std::string path) {
  // A backslash before r or t would start an escape in the program's text.
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

inline std::string WriteWave(const std::string& name, uint32_t ms) {
  std::string path = TempFolder() + name;
  uint32_t rate = 8000, samples = rate * ms / 1000;
  std::string f = "RIFF";
  PutU32(f, 36 + samples);
  f += "WAVEfmt ";
  PutU32(f, 16);
  PutU16(f, 1);
  PutU16(f, 1);
  PutU32(f, rate);
  PutU32(f, rate);
  PutU16(f, 1);
  PutU16(f, 8);
  f += "data";
  PutU32(f, samples);
  f += std::string(samples, '\x80');
  WriteText(path, f);
  return ForwardSlashes(path);
}

// width x height, `frames` frames at 10 per second, each one grey level.
inline std::string WriteAvi(const std::string& name, uint32_t width, uint32_t height, uint32_t frames) {
  std::string path = TempFolder() + name;
  uint32_t frameBytes = ((width * 3 + 3) & ~3u) * height;
  auto chunk = [](const std::string& id, const std::string& body) {
    std::string c = id;
    PutU32(c, static_cast<uint32_t>(body.size()));
    c += body;
    if (body.size() & 1) c += '\0';
    return c;
  };
  auto list = [&](const std::string& type, const std::string& body) { return chunk("LIST", type + body); };
  std::string avih;
  for (uint32_t v : {100000u, frameBytes * 10, 0u, 0x10u, frames, 0u, 1u, frameBytes, width, height, 0u, 0u, 0u, 0u})
    PutU32(avih, v);
  std::string strh = "vids";
  PutU32(strh, 0);  // no handler: uncompressed frames
  for (uint32_t v : {0u, 0u, 0u, 1u, 10u, 0u, frames, frameBytes, 0xFFFFFFFFu, frameBytes}) PutU32(strh, v);
  for (uint16_t v : {uint16_t{0}, uint16_t{0}, static_cast<uint16_t>(width), static_cast<uint16_t>(height)}) PutU16(strh, v);
  std::string strf;
  PutU32(strf, 40);
  PutU32(strf, width);
  PutU32(strf, height);
  PutU16(strf, 1);
  PutU16(strf, 24);
  for (uint32_t v : {0u, frameBytes, 0u, 0u, 0u, 0u}) PutU32(strf, v);
  std::string movi, index;
  for (uint32_t k = 0; k < frames; ++k) {
    index += "00db";
    PutU32(index, 0x10);
    PutU32(index, static_cast<uint32_t>(4 + movi.size()));
    PutU32(index, frameBytes);
    movi += chunk("00db", std::string(frameBytes, static_cast<char>(40 * k + 40)));
  }
  std::string body = "AVI " + list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf))) +
                     list("movi", movi) + chunk("idx1", index);
  std::string f = "RIFF";
  PutU32(f, static_cast<uint32_t>(body.size()));
  WriteText(path, f + body);
  return ForwardSlashes(path);
}

}  // namespace vtest
