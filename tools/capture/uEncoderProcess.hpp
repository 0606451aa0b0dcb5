// ffmpeg as a child process: found through PATH, started with the capture's environment
// and memory settings of its own, in a process group of its own that dies with the
// capture however the capture ends, and waited for.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The path of the ffmpeg that PATH names, as a shell finds it: the first regular file
// called ffmpeg that may be executed, in PATH's order. "" when there is none.
std::string FindEncoder();

class TEncoderProcess {
 public:
  TEncoderProcess() = default;
  // Stop.
  ~TEncoderProcess();
  TEncoderProcess(const TEncoderProcess&) = delete;
  TEncoderProcess& operator=(const TEncoderProcess&) = delete;

  // Starts ffmpeg with `arguments`, reading the video from `video` (its standard input)
  // and the sound from `sound` (its descriptor 3), writing its messages to `log`.
  // Throws ECaptureError when it cannot be started.
  void Start(const std::vector<std::string>& arguments, int video, int sound, int log);
  // Waits for ffmpeg's end and returns its wait status; kills it after `patience`
  // seconds unless that is negative. Throws ECaptureError when Ctrl-C comes meanwhile.
  int Wait(double patience = -1);
  // Waits for ffmpeg's end while `moving` (asked now and then) says that it still does
  // something, and `patience` seconds more: true with its wait status in `status` when it
  // ended, false when the time ran out, with ffmpeg still running. Throws ECaptureError
  // when Ctrl-C comes meanwhile.
  bool WaitWhileMoving(int& status, double patience, const std::function<bool()>& moving);
  // Kills ffmpeg's process group, unless it has ended, and waits for its end.
  void Stop();

 private:
  pid_t FPid = -1;
};
