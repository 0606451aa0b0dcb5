#include "TestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/uBundle.hpp"

extern char** environ;

TProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, double timeoutSeconds) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& mine : environment)
      if (mine.substr(0, mine.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& mine : environment)
    if (mine.find('=') != std::string::npos) env.push_back(mine);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipeFds[1]);
  TProgramResult result;
  if (spawned != 0) {
    close(pipeFds[0]);
    result.Output = "spawn failed: " + std::string(std::strerror(spawned));
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, int(std::min<long>(left.count(), 1000))) <= 0) continue;
    ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    result.Output.append(buffer, std::size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string MakeTestDirectory(const std::string& label) {
  static int counter = 0;
  std::string base = std::string(TOLVANE_ASSET_DIR) + "/../test-scratch";
  mkdir(base.c_str(), 0755);
  std::string path = base + "/" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) return path;
  mkdir(path.c_str(), 0755);
  return path;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> RealResources() {
  std::vector<std::pair<std::string, std::string>> resources;
  std::ifstream manifest(std::string(TOLVANE_ASSET_DIR) + "/manifest.txt");
  for (std::string line; std::getline(manifest, line);) {
    std::size_t equals = line.find('=');
    if (equals != std::string::npos) resources.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return resources;
}

std::string MakeProgramWithResources(const std::string& directory,
                                     const std::vector<std::pair<std::string, std::string>>& resources) {
  std::string path = directory + "/tolvane";
  WriteBundledProgram(TOLVANE_UNBUNDLED_PROGRAM, path, resources);
  return path;
}

bool HaveServer(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

bool ServersRequired() { return HaveServer("TOLVANE_REQUIRE_SERVERS"); }
