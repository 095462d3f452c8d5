// Stands in for a newly installed application image: appends the folder it was started in and its
// arguments, one per line, to the file named by QUORVIN_START_RECORD.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QUORVIN_START_RECORD");
  if (!record) return 2;
  char folder[4096];
  if (!getcwd(folder, sizeof folder)) return 3;
  std::string start = std::string(folder) + '\n';
  for (int i = 1; i < argc; ++i) start += std::string(argv[i]) + '\n';
  // One write to a file opened for appending: starts side by side never mix their lines.
  const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 4;
  const bool written = write(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size());
  return close(fd) == 0 && written ? 0 : 5;
}
