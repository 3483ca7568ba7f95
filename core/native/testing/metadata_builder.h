// Test support: valid native metadata documents for any protocol and any
// consistent set of feature words, laid out from an independent description
// of the binary contract, to be broken one rule at a time by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pexo::native::testing {

using Json = nlohmann::ordered_json;

struct BuildOptions {
  int64_t pages = 3;
  int64_t widgets = 8;
  int64_t toolbar = 2;
  int64_t connections = 2;
};

// A valid document at `protocol` listing `features` (the numeric word is
// added at protocol 33 and 34). Every listed feature gets the inventory it
// needs.
Json Build(int protocol, const std::vector<std::string>& features = {}, const BuildOptions& options = {});

// The document's bytes.
std::string Text(const Json& doc);

// Members of ABI structures.
Json& Structure(Json& doc, const std::string& name);
void SetWidth(Json& doc, const std::string& structure, const std::string& member, int64_t bytes);
void SetMember(Json& doc, const std::string& structure, const std::string& member, int64_t offset, int64_t bytes);
void RemoveMember(Json& doc, const std::string& structure, const std::string& member);
int64_t Width(const Json& doc, const std::string& structure, const std::string& member);
int64_t Offset(const Json& doc, const std::string& structure, const std::string& member);
int64_t Size(const Json& doc, const std::string& structure);

// Every known feature word that protocol 34 accepts together.
std::vector<std::string> AllCompatibleFeatures();

// The largest document the bounds allow: every inventory at its limit and
// the variable-tree candidates filling the rest of the 4 MiB input bound.
std::string LargestDocument();

// 64 lower-case hex digits derived from `seed`.
std::string Hex64(char seed);

}  // namespace pexo::native::testing
