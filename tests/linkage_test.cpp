// What the program asks the dynamic loader for. Every desktop Linux has libGL.so.1 and
// libGLU.so.1; the vendor-neutral libOpenGL.so.0 and libGLX.so.0 come in packages a
// machine may lack, and then the program would not even start. Nor does it start where
// the C or C++ library is older than a symbol version it needs: the README promises
// glibc 2.34 and GCC 11's libstdc++, and a new call or dependency must not raise that.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.hpp"

namespace {

// Reads `size` bytes at `offset` of a file; false when the file is shorter.
bool ReadAt(std::ifstream& file, std::uint64_t offset, void* to, std::uint64_t size) {
  file.clear();
  file.seekg(std::streamoff(offset));
  file.read(static_cast<char*>(to), std::streamsize(size));
  return file.good();
}

// The first section of `type` in a 64-bit ELF file, its bytes and the string table it
// links to; false with `error` set, naming the section as `what`, when the file is not
// such a file or has no such section. Only the headers and the two sections are read:
// the program carries its assets behind them.
bool ReadSectionWithStrings(const std::string& path, std::uint32_t type, const std::string& what,
                            Elf64_Shdr& section, std::vector<char>& bytes, std::string& strings,
                            std::string& error) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header;
  if (!ReadAt(file, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    error = "not a 64-bit ELF file";
    return false;
  }
  auto sectionAt = [&](unsigned index, Elf64_Shdr& out) {
    return index < header.e_shnum && ReadAt(file, header.e_shoff + std::uint64_t(index) * sizeof out, &out, sizeof out);
  };
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr stringSection;
    if (!sectionAt(i, section) || section.sh_type != type) continue;
    if (!sectionAt(section.sh_link, stringSection)) {
      error = "a " + what + " without its string table";
      return false;
    }
    bytes.resize(section.sh_size);
    strings.assign(stringSection.sh_size, '\0');
    if (!ReadAt(file, section.sh_offset, bytes.data(), bytes.size()) ||
        !ReadAt(file, stringSection.sh_offset, strings.data(), strings.size())) {
      error = "a " + what + " beyond the end of the file";
      return false;
    }
    return true;
  }
  error = "no " + what;
  return false;
}

// The DT_NEEDED entries of a 64-bit ELF file, or an empty list with `error` set when the
// file is not such a file.
std::vector<std::string> NeededLibraries(const std::string& path, std::string& error) {
  std::vector<std::string> needed;
  Elf64_Shdr dynamic;
  std::vector<char> bytes;
  std::string names;
  if (!ReadSectionWithStrings(path, SHT_DYNAMIC, "dynamic section", dynamic, bytes, names, error)) return needed;
  for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= bytes.size(); at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    std::memcpy(&entry, bytes.data() + at, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < names.size())
      needed.emplace_back(names.c_str() + entry.d_un.d_val);
  }
  return needed;
}

// One symbol version the program needs, e.g. GLIBC_2.34 of libc.so.6.
struct TVersionNeed {
  std::string Library;
  std::string Version;
};

// The version needs of a 64-bit ELF file (its GNU version-needs section), or an empty
// list with `error` set when the file is not such a file or has no such section.
std::vector<TVersionNeed> VersionNeeds(const std::string& path, std::string& error) {
  std::vector<TVersionNeed> needs;
  Elf64_Shdr versions;
  std::vector<char> entries;
  std::string names;
  if (!ReadSectionWithStrings(path, SHT_GNU_verneed, "version-needs section", versions, entries, names, error))
    return needs;
  // The entries and their lists of versions are chained by offsets; each offset is
  // checked against the section, so a damaged file cannot lead the reading astray.
  auto name = [&](std::uint64_t offset) { return offset < names.size() ? std::string(names.c_str() + offset) : "?"; };
  std::uint64_t at = 0;
  for (unsigned n = 0; n < versions.sh_info && at + sizeof(Elf64_Verneed) <= entries.size(); ++n) {
    Elf64_Verneed need;
    std::memcpy(&need, entries.data() + at, sizeof need);
    std::uint64_t auxAt = at + need.vn_aux;
    for (unsigned a = 0; a < need.vn_cnt && auxAt + sizeof(Elf64_Vernaux) <= entries.size(); ++a) {
      Elf64_Vernaux aux;
      std::memcpy(&aux, entries.data() + auxAt, sizeof aux);
      needs.push_back({name(need.vn_file), name(aux.vna_name)});
      if (aux.vna_next == 0) break;
      auxAt += aux.vna_next;
    }
    if (need.vn_next == 0) break;
    at += need.vn_next;
  }
  return needs;
}

// The numbers of a version after its name, "GLIBCXX_3.4.29" -> {3, 4, 29}.
std::vector<int> VersionNumbers(const std::string& version) {
  std::vector<int> numbers;
  std::istringstream parts(version.substr(version.find('_') + 1));
  std::string part;
  while (std::getline(parts, part, '.')) numbers.push_back(std::atoi(part.c_str()));
  return numbers;
}

bool IsGLLibrary(const std::string& name) {
  for (const char* prefix : {"libGL", "libOpenGL", "libEGL"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(Linkage, TheProgramNeedsTheSystemGLAndGLUAndNoOtherGLLibrary) {
  // The program as shipped (with its bundle appended) and as linked.
  for (const char* program : {TOLVANE_PROGRAM, TOLVANE_UNBUNDLED_PROGRAM}) {
    std::string error;
    std::vector<std::string> needed = NeededLibraries(program, error);
    ASSERT_TRUE(error.empty()) << program << ": " << error;
    std::vector<std::string> gl;
    for (const std::string& name : needed)
      if (IsGLLibrary(name)) gl.push_back(name);
    std::sort(gl.begin(), gl.end());
    EXPECT_EQ(gl, (std::vector<std::string>{"libGL.so.1", "libGLU.so.1"})) << program;
  }
}

// Every library the program asks for comes with a package of the README's list of
// what it runs with: a new one is a dependency the list must name.
TEST(Linkage, TheProgramNeedsOnlyLibrariesOfThePackagesTheREADMENames) {
  if (BuiltWithSanitizers()) GTEST_SKIP() << "a sanitized build needs its sanitizers' runtimes, which no user installs";
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"libX11.so.6", "libx11-6"},     {"libXfixes.so.3", "libxfixes3"}, {"libGL.so.1", "libgl1"},
      {"libGLU.so.1", "libglu1-mesa"}, {"libfreetype.so.6", "libfreetype6"}, {"libzstd.so.1", "libzstd1"},
      {"libasound.so.2", "libasound2"}, {"libstdc++.so.6", "libstdc++6"},
      {"libgcc_s.so.1", "libgcc-s1"},  {"libm.so.6", "libc6"},          {"libc.so.6", "libc6"},
  };
  std::ifstream readmeFile(TOLVANE_SOURCE_DIR "/README.md");
  std::stringstream readme;
  readme << readmeFile.rdbuf();
  for (const char* program : {TOLVANE_PROGRAM, TOLVANE_UNBUNDLED_PROGRAM}) {
    std::string error;
    std::vector<std::string> needed = NeededLibraries(program, error);
    ASSERT_TRUE(error.empty()) << program << ": " << error;
    for (const std::string& library : needed) {
      auto known = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == library; });
      if (known == packages.end()) {
        ADD_FAILURE() << program << " needs " << library << ", which no package of the README's list gives";
        continue;
      }
      // The C library is there on every system; the others are named in the list.
      if (known->second != "libc6") {
        EXPECT_NE(readme.str().find(" " + known->second + " "), std::string::npos)
            << known->second << " (for " << library << ") is missing in the README's apt-get line";
      }
    }
  }
}

// The highest version of each kind the program may need: glibc 2.34 (Debian 12, Ubuntu
// 22.04, Fedora 35), the libstdc++ and libgcc_s of GCC 11, and what the other
// libraries had long before those systems. A kind not in the table is a new dependency
// whose floor nobody has looked at yet.
TEST(Linkage, TheProgramNeedsNoNewerCOrCPlusPlusLibraryThanTheREADMESays) {
  struct TCeiling {
    const char* Kind;
    std::vector<int> Highest;
  };
  const TCeiling ceilings[] = {
      {"GLIBC_", {2, 34}},
      {"GLIBCXX_", {3, 4, 29}},
      {"CXXABI_", {1, 3, 13}},
      {"GCC_", {7, 0, 0}},
      {"ALSA_", {0, 9, 0}},
  };
  for (const char* program : {TOLVANE_PROGRAM, TOLVANE_UNBUNDLED_PROGRAM}) {
    std::string error;
    std::vector<TVersionNeed> needs = VersionNeeds(program, error);
    ASSERT_TRUE(error.empty()) << program << ": " << error;
    // glibc's and libstdc++'s are always there: an empty list would be a reading fault.
    ASSERT_FALSE(needs.empty()) << program;
    std::vector<int> highestGLIBC;
    for (const TVersionNeed& need : needs) {
      const TCeiling* ceiling = nullptr;
      for (const TCeiling& c : ceilings)
        if (need.Version.rfind(c.Kind, 0) == 0 && need.Version.size() > std::strlen(c.Kind) &&
            std::isdigit(static_cast<unsigned char>(need.Version[std::strlen(c.Kind)])))
          ceiling = &c;
      if (ceiling == nullptr) {
        ADD_FAILURE() << program << " needs " << need.Version << " of " << need.Library
                      << ", a kind of version whose floor the README does not give";
        continue;
      }
      EXPECT_LE(VersionNumbers(need.Version), ceiling->Highest)
          << program << " needs " << need.Version << " of " << need.Library;
      if (std::string(ceiling->Kind) == "GLIBC_") highestGLIBC = std::max(highestGLIBC, VersionNumbers(need.Version));
    }
    // The floor the README gives is the one the program has: glibc 2.34 itself.
    EXPECT_EQ(highestGLIBC, (std::vector<int>{2, 34})) << program;
  }
}

}  // namespace
