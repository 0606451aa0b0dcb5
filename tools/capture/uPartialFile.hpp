// The output file while it is being made: a temporary name beside the output path,
// taken at once (which also shows that the folder can be written), given its final
// name only when the video is complete, and removed on every other way out. A capture
// that was killed cannot remove its own: the next one into the folder does.
#pragma once

#include <string>

class TPartialFile {
 public:
  // Refuses an output path that is neither a regular file, a symbolic link nor a new
  // name; removes the temporary files of captures into this folder that have ended;
  // takes "<output>.<pid>.partial" and holds a lock on it while the capture lives.
  // Throws ECaptureError.
  explicit TPartialFile(const std::string& output);
  // Removes the temporary file unless Commit has renamed it.
  ~TPartialFile();
  TPartialFile(const TPartialFile&) = delete;
  TPartialFile& operator=(const TPartialFile&) = delete;

  const std::string& Path() const { return FPath; }
  // Renames the temporary file to the output path (a symbolic link there is replaced,
  // its target untouched); throws ECaptureError on failure.
  void Commit();

 private:
  std::string FOutput;
  std::string FPath;
  int FLock = -1;
  bool FCommitted = false;
};

// True once a video has been given its final name: whatever fails after that leaves
// a complete video.
bool VideoCommitted();

// Removes this process's temporary file, unless it has its final name: for the ends that
// leave through exit() or a signal handler (it calls only unlink).
void RemovePartialNow();
