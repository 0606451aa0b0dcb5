// Files: where the running executable lies, reading and writing whole files, and the
// short-lived temporary files that the font and song loaders write beside it (or, where
// its folder cannot be written, into a private folder of the user's).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "scene/uShared.hpp"

// A file that cannot be found, read or written.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The absolute path of the running executable, and its directory with a trailing "/".
// Throw EFileError when the system cannot tell.
std::string ExecutablePath();
std::string ExecutableDirectory();

// Reads until `count` bytes have arrived or the file ends, going on after interrupted
// and partial reads. Returns the bytes read, or -1 when a read fails (errno says why).
ssize_t ReadFully(int fd, void* buffer, std::size_t count);
// Writes all `count` bytes, going on after interrupted and partial writes. False when a
// write fails (errno says why).
bool WriteFully(int fd, const void* buffer, std::size_t count);

// When the limit of open files (ulimit -n) leaves too few free for what the program
// opens next (GL's driver, the sound device and its server), the text "the process may
// have only N files open at once (ulimit -n), and M are open"; otherwise empty. For the
// lines of failures whose own reason points elsewhere.
std::string DescriptorShortage();

// The whole content of the file at `path`; throws EFileError("cannot open|read path: reason").
std::string ReadWholeFile(const std::string& path);
// Writes all of `bytes` to `fd`; throws EFileError("cannot write path: reason").
void WriteAll(int fd, const std::string& bytes, const std::string& path);

// The signals that CreateTemporaryFile holds back while a file has a name: every one
// but the fault signals that a thread raises against itself.
sigset_t SignalsToHoldBack();

// While it lives, the calling thread blocks the signals that CreateTemporaryFile holds
// back; a thread started meanwhile begins with them blocked and, as no thread of the
// program unblocks them, keeps them so. Every thread the program starts is started
// under one, so that a signal sent to the process goes to the main thread alone.
class TSignalsHeldBack {
 public:
  TSignalsHeldBack();
  ~TSignalsHeldBack();
  TSignalsHeldBack(const TSignalsHeldBack&) = delete;
  TSignalsHeldBack& operator=(const TSignalsHeldBack&) = delete;

 private:
  sigset_t FPrevious;
};

// Writes `content` into a new file at `path` and removes the name again, returning the
// descriptor, open for reading at the start, through which the content is read back.
// Whatever stands at `path` beforehand (a leftover, a symbolic or hard link, another
// copy's file) loses only its name and is never written; the new file is its owner's
// alone, and it has a name only while it is written. Signals that would end the
// process meanwhile take effect once the name is gone.
// Where the folder of `path` cannot be written (EACCES, EPERM, EROFS: an installed
// program), the file is made under the same name in a fresh folder of mode 0700 under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, after the line "[uFiles] INFO: cannot write
// beside the program (reason): writing <that path> instead"; the folder goes with the name.
// Throws EStreamError("Unable to create file \"path\": reason") (for the path last tried,
// after "[uFiles] ERROR: cannot make a private folder ..." when no folder could be made),
// or writes "[uFiles] ERROR: cannot write path: reason" and throws EStreamError("Stream write error").
int CreateTemporaryFile(const std::string& path, const TUInt8DynArray& content);
