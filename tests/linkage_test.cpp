// The libraries the program asks the dynamic loader for. Every desktop Linux has
// libGL.so.1 and libGLU.so.1; the vendor-neutral libOpenGL.so.0 and libGLX.so.0 come in
// packages a machine may lack, and then the program would not even start.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads `size` bytes at `offset` of a file; false when the file is shorter.
bool ReadAt(std::ifstream& file, std::uint64_t offset, void* to, std::uint64_t size) {
  file.clear();
  file.seekg(std::streamoff(offset));
  file.read(static_cast<char*>(to), std::streamsize(size));
  return file.good();
}

// The DT_NEEDED entries of a 64-bit ELF file, read through its section headers, or an
// empty list with `error` set when the file is not such a file. Only the headers and
// the dynamic section are read: the program carries its assets behind them.
std::vector<std::string> NeededLibraries(const std::string& path, std::string& error) {
  std::vector<std::string> needed;
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header;
  if (!ReadAt(file, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    error = "not a 64-bit ELF file";
    return needed;
  }
  auto section = [&](unsigned index, Elf64_Shdr& out) {
    return index < header.e_shnum && ReadAt(file, header.e_shoff + std::uint64_t(index) * sizeof out, &out, sizeof out);
  };
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr dynamic, strings;
    if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC) continue;
    if (!section(dynamic.sh_link, strings)) {
      error = "a dynamic section without its string table";
      return needed;
    }
    std::vector<Elf64_Dyn> entries(dynamic.sh_size / sizeof(Elf64_Dyn));
    std::string names(strings.sh_size, '\0');
    if (!ReadAt(file, dynamic.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) ||
        !ReadAt(file, strings.sh_offset, names.data(), names.size())) {
      error = "a dynamic section beyond the end of the file";
      return needed;
    }
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < names.size())
        needed.emplace_back(names.c_str() + entry.d_un.d_val);
    }
    return needed;
  }
  error = "no dynamic section";
  return needed;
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

}  // namespace
