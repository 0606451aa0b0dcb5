// Drops the page cache of the files given, as after a download: a start-up measured
// afterwards reads the program from the disk. Only these files lose their pages, so
// that the rest of a shared machine keeps its cache; pages that another process has
// mapped stay, and the line for each file says how many are left.
//
//   tolvane-bench-evict <file>...
//
// Writes "evicted <file>: <pages resident afterwards> of <pages>" for each file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// Pages of the file at `fd` (of `size` bytes) in the page cache, or -1.
static long ResidentPages(int fd, std::size_t size, std::size_t pages) {
  if (size == 0) return 0;
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  std::vector<unsigned char> resident(pages);
  long count = -1;
  if (mincore(map, size, resident.data()) == 0) {
    count = 0;
    for (unsigned char page : resident) count += page & 1;
  }
  munmap(map, size);
  return count;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file>...\n", argv[0]);
    return 2;
  }
  const std::size_t pageSize = std::size_t(sysconf(_SC_PAGESIZE));
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], std::strerror(errno));
      return 1;
    }
    // Dirty pages cannot be dropped: a file just written goes to the disk first.
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const std::size_t size = std::size_t(st.st_size), pages = (size + pageSize - 1) / pageSize;
    std::printf("evicted %s: %ld of %zu\n", argv[i], ResidentPages(fd, size, pages), pages);
    close(fd);
  }
  return 0;
}
