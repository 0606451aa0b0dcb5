// The output file while it is being made: a temporary name beside the output path,
// taken at once (which also shows that the folder can be written), given its final
// name only when the video is complete, and removed on every other way out.
#pragma once

#include <string>

class TPartialFile {
 public:
  // Takes "<output>.<pid>.partial". Throws ECaptureError when the folder cannot be
  // written or the output path is a folder.
  explicit TPartialFile(const std::string& output);
  // Removes the temporary file unless Commit has renamed it.
  ~TPartialFile();
  TPartialFile(const TPartialFile&) = delete;
  TPartialFile& operator=(const TPartialFile&) = delete;

  const std::string& Path() const { return FPath; }
  // Renames the temporary file to the output path; throws ECaptureError on failure.
  void Commit();

 private:
  std::string FOutput;
  std::string FPath;
  bool FCommitted = false;
};
