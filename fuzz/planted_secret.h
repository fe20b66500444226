// A password the fuzz targets plant themselves, so that finding it in an
// output never depends on the code under test saying what is secret.
//
// An input is up to four fields separated by NUL bytes: what stands before
// the key, the user name (a cipher, say), what stands between the two halves
// of the planted password, and what follows its "@" (the server and the
// rest). The key is always written with the password between the user
// name's ":" and a "@" of its own, so the password's every character lies
// before that "@"; a reading that takes any piece of it for a server, a
// label or a quotable text is wrong, whatever the fields hold.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace embrix::fuzz {

inline constexpr std::string_view kPlantedHalves[] = {"Pw7Qz9Vt", "Kx4Rm2Ln"};
inline constexpr std::size_t kShortestPiece = 4;

struct PlantedKey {
  std::string head, user, middle, tail;
  std::string password() const {
    return std::string(kPlantedHalves[0]) + middle + std::string(kPlantedHalves[1]);
  }
  // user ":" password "@" tail, as a key's authority and what follows it.
  std::string body() const { return user + ":" + password() + "@" + tail; }
};

inline PlantedKey plantedKeyOf(std::string_view input) {
  std::array<std::string, 4> fields;
  std::size_t i = 0;
  for (char c : input) {
    if (c == '\0' && i + 1 < fields.size()) {
      ++i;
    } else {
      fields[i].push_back(c);
    }
  }
  return {fields[0], fields[1], fields[2], fields[3]};
}

// The first piece of either half, 4 characters or longer, that `text` holds.
inline std::string_view plantedPieceIn(std::string_view text) {
  for (std::string_view half : kPlantedHalves) {
    for (std::size_t at = 0; at + kShortestPiece <= half.size(); ++at) {
      std::string_view piece = half.substr(at, kShortestPiece);
      if (text.find(piece) != std::string_view::npos) return piece;
    }
  }
  return {};
}

// `text` with every "%" and two hexadecimal digits read as the byte they give.
inline std::string percentDecoded(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// True when the fields the fuzzer wrote spell a piece themselves, as written
// or percent-decoded: such text is not the password, and may show. A text
// before the key that holds a scheme of its own may be read as a key in
// place of the planted one, which says nothing about the planted password.
inline bool fieldsSpellAPiece(const PlantedKey& key) {
  if (key.head.find("ss:") != std::string::npos) return true;
  for (const std::string* field : {&key.head, &key.user, &key.middle, &key.tail}) {
    if (!plantedPieceIn(*field).empty() || !plantedPieceIn(percentDecoded(*field)).empty())
      return true;
  }
  return false;
}

}  // namespace embrix::fuzz
